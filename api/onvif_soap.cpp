/*
 * Finds elements in a SOAP request by scanning its text, and builds replies by joining constant
 * strings. A lookup runs from find_xml_element through xml_tag_value to xml_tag_number and yields
 * raw text, so character references are resolved only when xml_decode_text is called on the
 * result. In the other direction, fill_slots and replace_key put values into templates unescaped,
 * while the fault builders escape their own texts and wrap themselves in the envelope. The
 * functions share no mutable state. The envelope and fault functions append, keeping what `out`
 * already holds, and none of them writes the XML declaration.
 */
#include "api/onvif_soap.h"

#include <cctype>
#include <climits>
#include <cstdlib>

#include "core/xml_writer.h"

const char onvif_xml_declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

const char onvif_envelope_head[] =
    "<SOAP-ENV:Envelope"
    " xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
    " xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
    " xmlns:chan=\"http://schemas.microsoft.com/ws/2005/02/duplex\""
    " xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\""
    " xmlns:xmime=\"http://www.w3.org/2005/05/xmlmime\""
    " xmlns:xop=\"http://www.w3.org/2004/08/xop/include\""
    " xmlns:wsrfbf=\"http://docs.oasis-open.org/wsrf/bf-2\""
    " xmlns:ns3=\"http://www.onvif.org/ver10/pacs\""
    " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
    " xmlns:wstop=\"http://docs.oasis-open.org/wsn/t-1\""
    " xmlns:wsrfr=\"http://docs.oasis-open.org/wsrf/r-2\""
    " xmlns:ns1=\"http://www.onvif.org/ver10/actionengine/wsdl\""
    " xmlns:ns2=\"http://www.onvif.org/ver10/accesscontrol/wsdl\""
    " xmlns:ns4=\"http://www.onvif.org/ver10/doorcontrol/wsdl\""
    " xmlns:ns5=\"http://www.onvif.org/ver10/advancedsecurity/wsdl\""
    " xmlns:tad=\"http://www.onvif.org/ver10/analyticsdevice/wsdl\""
    " xmlns:tan=\"http://www.onvif.org/ver20/analytics/wsdl\""
    " xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\""
    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
    " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\""
    " xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\""
    " xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\""
    " xmlns:tls=\"http://www.onvif.org/ver10/display/wsdl\""
    " xmlns:tmd=\"http://www.onvif.org/ver10/deviceIO/wsdl\""
    " xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\""
    " xmlns:trc=\"http://www.onvif.org/ver10/recording/wsdl\""
    " xmlns:trp=\"http://www.onvif.org/ver10/replay/wsdl\""
    " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
    " xmlns:trv=\"http://www.onvif.org/ver10/receiver/wsdl\""
    " xmlns:tse=\"http://www.onvif.org/ver10/search/wsdl\""
    ">";

const char onvif_envelope_tail[] = "</SOAP-ENV:Envelope>";

void onvif_append_envelope(std::string& out, const std::string& body) {
    out += onvif_envelope_head;
    out += body;
    out += onvif_envelope_tail;
}

void replace_key(std::string& text, const std::string& key, const std::string& value) {
    // An empty key matches at every position, so the loop below would never end.
    if (key.empty()) return;
    // The search resumes behind the inserted value, so a value that contains the key is not
    // expanded again: "a" replaced by "aa" turns "aba" into "aabaa" and stops.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
}

void replace_key(std::string& text, const std::string& key, int64_t value) {
    replace_key(text, key, std::to_string(value));
}

std::string fill_slots(const char* tmpl, std::initializer_list<std::string> values) {
    std::string out;
    auto next = values.begin();
    for (const char* p = tmpl; *p; ++p) {
        // Once the values run out, a further "%s" is copied as it stands, and surplus values are
        // ignored: "%s-%s" with the single value "a" gives "a-%s". Reading p[1] stays in bounds
        // because p[0] is not the terminator.
        if (p[0] == '%' && p[1] == 's' && next != values.end()) {
            out += *next++;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

namespace {

// The cast matters because isspace is undefined for negative values, which bytes above 0x7F become
// where char is signed.
bool name_end(char c) { return c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c)); }

// Past a construct that is no element ("<!--", "<![CDATA[", "<?", "<!...>"),
// or npos when it is not closed.
size_t skip_special(const std::string& b, size_t lt) {
    // compare() cuts its range at the end of the text, so a truncated opener simply does not
    // match. The search for the end starts behind the opener, so the dashes of "<!-->" are not
    // counted twice.
    if (b.compare(lt, 4, "<!--") == 0) {
        size_t e = b.find("-->", lt + 4);
        return e == std::string::npos ? e : e + 3;
    }
    // Tags inside a CDATA section are plain text, so the scan has to jump over the whole section
    // or it would report them as elements.
    if (b.compare(lt, 9, "<![CDATA[") == 0) {
        size_t e = b.find("]]>", lt + 9);
        return e == std::string::npos ? e : e + 3;
    }
    if (b.compare(lt, 2, "<?") == 0) {
        size_t e = b.find("?>", lt + 2);
        return e == std::string::npos ? e : e + 2;
    }
    // "<!DOCTYPE ...>", possibly with an internal subset in brackets: text.
    size_t bracket = 0;
    // A '>' inside brackets belongs to a declaration of the internal subset: in "<!DOCTYPE a
    // [<!ELEMENT b ANY>]>" only the last '>' ends the construct.
    for (size_t i = lt + 2; i < b.size(); ++i) {
        if (b[i] == '[') ++bracket;
        else if (b[i] == ']' && bracket) --bracket;
        else if (b[i] == '>' && !bracket) return i + 1;
    }
    return std::string::npos;
}

// The '>' closing the start tag whose name ends at `i` (quoted attribute
// values may hold '>'); npos when missing.
size_t tag_close(const std::string& b, size_t i) {
    // Holds the quote character that opened the current attribute value, or 0 outside one. Only
    // the same character closes it, so a '>' or an apostrophe within double quotes is passed over.
    char quote = 0;
    for (; i < b.size(); ++i) {
        char c = b[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        } else if (c == '<') {
            // A '<' outside quotes cannot belong to a start tag, so the tag counts as unclosed and
            // the caller goes on with the next '<'.
            return std::string::npos;
        }
    }
    return std::string::npos;
}

std::string local_part(const std::string& name) {
    size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

}  // namespace

// The result has three forms: nothing found leaves every field at its default, a start tag without
// an end tag sets `found` alone, and a complete element sets `closed` too. `begin` and `end` are
// offsets into `b` and hold only while that text is unchanged.
xml_element find_xml_element(const std::string& b, size_t start, const std::string& local_name) {
    xml_element e;
    for (size_t lt = b.find('<', start); lt != std::string::npos && lt < b.size(); lt = b.find('<', lt + 1)) {
        if (lt + 1 < b.size() && (b[lt + 1] == '!' || b[lt + 1] == '?')) {
            size_t past = skip_special(b, lt);
            if (past == std::string::npos) return e;
            // The loop header searches from lt + 1, so stopping on the construct's last character
            // still lets a '<' directly behind it be seen.
            lt = past - 1;
            continue;
        }
        size_t name_begin = lt + 1, name_stop = name_begin;
        while (name_stop < b.size() && !name_end(b[name_stop])) ++name_stop;
        // The rest of the text holds no '>' at all, so no later tag could be complete either.
        if (name_stop >= b.size()) return e;
        std::string name = b.substr(name_begin, name_stop - name_begin);
        // For an end tag the '/' stops the name at once, which leaves it empty and skips it here.
        // The comparison is case-sensitive.
        if (name.empty() || name[0] == '/' || local_part(name) != local_name) continue;
        size_t gt = tag_close(b, name_stop);
        if (gt == std::string::npos) continue;
        e.found = true;
        e.tag = lt;
        e.begin = gt + 1;
        // The name is not empty, so gt - 1 is still inside the tag. Equal `begin` and `end` make
        // the content empty.
        if (b[gt - 1] == '/') {  // "<x/>"
            e.closed = true;
            e.end = e.begin;
            return e;
        }
        // The end tag must repeat the prefix of the start tag: "<tds:Name>" is closed by
        // "</tds:Name>", not by "</Name>".
        const std::string end_tag = "</" + name;
        for (size_t at = b.find(end_tag, e.begin); at != std::string::npos; at = b.find(end_tag, at + 1)) {
            size_t i = at + end_tag.size();
            while (i < b.size() && std::isspace(static_cast<unsigned char>(b[i]))) ++i;
            // White space may stand before the '>'. Requiring the '>' keeps "</NameList>" from
            // closing "Name".
            if (i < b.size() && b[i] == '>') {
                e.closed = true;
                e.end = at;
                return e;
            }
        }
        e.end = b.size();
        return e;
    }
    return e;
}

std::string xml_tag_value(const std::string& body, size_t start, const std::string& tag) {
    xml_element e = find_xml_element(body, start, local_part(tag));
    // A missing, an unclosed and an empty element all give "". A caller that must tell them apart
    // needs find_xml_element.
    if (!e.found || !e.closed) return "";
    return body.substr(e.begin, e.end - e.begin);
}

bool xml_tag_number(const std::string& body, size_t start, const std::string& tag, int32_t& value) {
    // Set first, so that a missing element and a refused number both leave 0 behind.
    value = 0;
    std::string text = xml_tag_value(body, start, tag);
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // Either sign is consumed, but only '-' sets the flag.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t n = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        n = n * 10 + (text[i] - '0');
        // The limit is 2147483648, the magnitude of INT32_MIN, so that "-2147483648" passes; the
        // same digits without the sign are refused after the loop. Leaving early also keeps a long
        // run of digits from overflowing `n`.
        if (n > static_cast<int64_t>(INT32_MAX) + 1) return false;
    }
    if (negative) n = -n;
    if (n > INT32_MAX || n < INT32_MIN) return false;
    value = static_cast<int32_t>(n);
    return true;
}

namespace {

// Cuts the code point into groups of six bits, highest first, behind a lead byte that tells the
// length. It does not check the range: the caller passes only values that xml_char accepted.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // Example: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool xml_char(uint32_t cp) {
    if (cp == 0x9 || cp == 0xA || cp == 0xD) return true;
    if (cp < 0x20) return false;
    // Surrogate halves are not characters, and encoding them would give invalid UTF-8.
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp == 0xFFFE || cp == 0xFFFF) return false;
    return cp <= 0x10FFFF;
}

bool numeric_reference(const std::string& ref, uint32_t& cp) {
    // ref is what lies between "&#" and ';'
    bool hex = !ref.empty() && ref[0] == 'x';
    size_t i = hex ? 1 : 0;
    // Refuses "&#;" and "&#x;", which have no digits, and more than eight digits, leading zeros
    // included.
    if (i >= ref.size() || ref.size() - i > 8) return false;
    cp = 0;
    for (; i < ref.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(ref[i]);
        if (hex ? !std::isxdigit(c) : !std::isdigit(c)) return false;
        uint32_t d = std::isdigit(c) ? c - '0' : (std::tolower(c) - 'a' + 10);
        cp = cp * (hex ? 16 : 10) + d;
        // Checked after each digit, so the next step reaches at most 0x10FFFF * 16 + 15, which
        // fits 32 bits.
        if (cp > 0x10FFFF) return false;
    }
    return xml_char(cp);
}

}  // namespace

// On false, `out` keeps the part decoded before the error, so it may be used only after true.
bool xml_decode_text(const std::string& raw, std::string& out) {
    out.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '<') return false;
        if (c != '&') {
            out += c;
            continue;
        }
        size_t semi = raw.find(';', i + 1);
        // Allows at most eleven characters between '&' and ';'. The longest numeric form accepted,
        // "#x" with eight digits, takes ten.
        if (semi == std::string::npos || semi - i > 12) return false;
        std::string name = raw.substr(i + 1, semi - i - 1);
        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (!name.empty() && name[0] == '#') {
            uint32_t cp;
            if (!numeric_reference(name.substr(1), cp)) return false;
            append_utf8(out, cp);
        } else {
            return false;
        }
        // Continues behind the ';', so decoded characters are not read again: "&amp;lt;" becomes
        // "&lt;", not "<".
        i = semi;
    }
    return true;
}

std::string xml_trim(const std::string& text) {
    // Only the four XML blanks; isspace would also strip vertical tab and form feed.
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

int onvif_stream_index(const std::string& body, const char* prefix) {
    const std::string p(prefix);
    size_t at = body.find(p);
    if (at == std::string::npos) return -1;
    // With nothing behind the prefix this is empty, which also reads as 0. A following 1 and '"'
    // gives 1, while "12" gives -1.
    std::string digits = body.substr(at + p.size(), 2);
    if (digits.size() == 2 && digits[1] == '"') digits.erase(1);
    // A non-digit start reads as 0.
    long n = std::strtol(digits.c_str(), nullptr, 10);
    return n == 0 || n == 1 ? static_cast<int>(n) : -1;
}

void onvif_fault(std::string& out, const std::string& code, const std::vector<std::string>& subcodes,
                 const std::string& reason) {
    // The code values are qualified names: the Fault declares their prefixes.
    std::string body =
        "<SOAP-ENV:Body><SOAP-ENV:Fault xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
        " xmlns:ter=\"http://www.onvif.org/ver10/error\"><SOAP-ENV:Code><SOAP-ENV:Value>";
    body += xml_escape(code);
    body += "</SOAP-ENV:Value>";
    // Each Subcode stays open so that the next one nests inside it, as SOAP 1.2 requires; the loop
    // after this one closes as many as were opened.
    for (const std::string& s : subcodes)
        body += "<SOAP-ENV:Subcode><SOAP-ENV:Value>" + xml_escape(s) + "</SOAP-ENV:Value>";
    for (size_t i = 0; i < subcodes.size(); ++i) body += "</SOAP-ENV:Subcode>";
    body += "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">";
    body += xml_escape(reason);
    body += "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault></SOAP-ENV:Body>";
    onvif_append_envelope(out, body);
}

void onvif_fault(std::string& out) {
    onvif_fault(out, "env:Receiver", {"ter:ActionNotSupported", "ter:InvalidOperation"},
                "Optional Action Not Implemented");
}

void onvif_invalid_arg_fault(std::string& out, const std::string& detail, const std::string& reason) {
    std::vector<std::string> subcodes{"ter:InvalidArgVal"};
    // Becomes the inner subcode, nested in ter:InvalidArgVal.
    if (!detail.empty()) subcodes.push_back(detail);
    onvif_fault(out, "env:Sender", subcodes, reason);
}
