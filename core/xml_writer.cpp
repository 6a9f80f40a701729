/*
 * Writes single XML elements, each followed by CR LF. Text values pass through the escaper before
 * they reach the shared template, while numbers go to it directly because their digits need no
 * escaping.
 */
#include "core/xml_writer.h"

std::string xml_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, pass the 0x20 test below; as
    // negative chars they would be dropped.
    for (unsigned char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            case '\t':
            case '\r':
            case '\n': out += static_cast<char>(c); break;
            default:
                // Other control bytes are not allowed in XML 1.0.
                if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

// Writes the value as it is; text must be escaped by the caller.
template <typename T>
void element(std::ostream& out, const char* tag, const T& value) {
    out << '<' << tag << '>' << value << "</" << tag << ">\r\n";
}

}  // namespace

void xml_write_element(std::ostream& out, const char* tag, const std::string& value) {
    element(out, tag, xml_escape(value));
}

void xml_write_element(std::ostream& out, const char* tag, const char* value) {
    // A null pointer yields an empty element.
    element(out, tag, xml_escape(value ? value : ""));
}

void xml_write_element(std::ostream& out, const char* tag, int32_t value) { element(out, tag, value); }

void xml_write_element(std::ostream& out, const char* tag, uint32_t value) { element(out, tag, value); }

void xml_write_element(std::ostream& out, const char* tag, const std::atomic<uint32_t>& value) {
    element(out, tag, value.load());
}
