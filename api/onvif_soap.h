// The ONVIF replies' SOAP framing and the small text tools of the ONVIF
// operations: an operation is found by its name in the request body and
// answers with a constant template with a few values filled in. Nothing of a
// request is parsed as an XML document (no DTD, no entity expansion).
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// "<?xml version="1.0" encoding="UTF-8"?>" and CR LF: every reply starts so.
extern const char onvif_xml_declaration[];
// "<SOAP-ENV:Envelope" with its 34 namespace declarations, and the tail.
extern const char onvif_envelope_head[];
extern const char onvif_envelope_tail[];

// Appends the envelope head, the body ("<SOAP-ENV:Body>...</SOAP-ENV:Body>")
// and the tail.
void onvif_append_envelope(std::string& out, const std::string& body);

// Replaces every occurrence of `key` (left to right, replaced text is not
// scanned again). The value goes in as it is: callers escape texts.
void replace_key(std::string& text, const std::string& key, const std::string& value);
void replace_key(std::string& text, const std::string& key, int64_t value);
// The template with its "%s" slots filled in order (no printf: values are
// never read as a format).
std::string fill_slots(const char* tmpl, std::initializer_list<std::string> values);

// One element found in a request body by its local name, with or without a
// namespace prefix and with or without attributes; comments, CDATA
// sections, processing instructions and declarations are skipped.
struct xml_element {
    bool found = false;   // the start tag
    bool closed = false;  // its end tag too (or "<x/>")
    size_t tag = 0;       // position of the start tag's '<'
    size_t begin = 0;     // the text between start and end tag
    size_t end = 0;
};
xml_element find_xml_element(const std::string& body, size_t start, const std::string& local_name);

// The raw text of the first element named `tag` (a prefix in `tag` is
// ignored: "tds:Name" finds "Name", "tds:Name" and "tt:Name") at or after
// `start`; empty when it or its end tag is missing.
std::string xml_tag_value(const std::string& body, size_t start, const std::string& tag);
// The element's text read as a decimal number (blanks, an optional sign,
// the digits up to the first other character); 0 when the element or its
// text is missing. False when the number does not fit 32 bits.
bool xml_tag_number(const std::string& body, size_t start, const std::string& tag, int32_t& value);

// Element text to plain text: the five predefined entities and numeric
// character references (to UTF-8). False for markup inside the text, an
// unknown or malformed reference, or a character XML does not allow.
bool xml_decode_text(const std::string& raw, std::string& out);
// Without leading and trailing XML white space (blank, tab, CR, LF).
std::string xml_trim(const std::string& text);

// The stream index in the text after the first `prefix` ("VuskProfile",
// "VuskVEncoderToken"): the next one or two characters (a '"' second one
// dropped) read as a decimal number; -1 unless that is 0 or 1 (or when the
// prefix is missing).
int onvif_stream_index(const std::string& body, const char* prefix);

// Appends an envelope with a SOAP Fault: the code ("env:Sender",
// "env:Receiver"), its nested subcodes and the reason text.
void onvif_fault(std::string& out, const std::string& code, const std::vector<std::string>& subcodes,
                 const std::string& reason);
// The fault for an operation this device does not offer: env:Receiver,
// ter:ActionNotSupported, ter:InvalidOperation.
void onvif_fault(std::string& out);
// A refused argument: env:Sender, ter:InvalidArgVal and, unless empty, `detail`.
void onvif_invalid_arg_fault(std::string& out, const std::string& detail, const std::string& reason);
