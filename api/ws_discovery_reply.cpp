/*
 * Turns one received discovery datagram into the datagrams to send back. discovery_replies drives
 * the work: it filters out anything but a probe, takes the probe's message id, and builds one
 * answer for the wired address and one for Wi-Fi if that has an address. The XML is scanned and
 * written as plain text, without a parser, so the id is held to a small set of characters before
 * it is copied into an answer. No sockets are touched, and the source of new message ids is passed
 * in by the caller.
 */
#include "api/ws_discovery_reply.h"

#include <cctype>
#include <cstdio>
#include <random>

#include "api/mac_bytes.h"
#include "api/onvif_identity.h"

namespace {

// None of these characters has a meaning in XML, so an id made of them can be put into the answer
// without escaping.
bool id_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '.'; }

// The slash ends a name so that an empty element such as <Probe/> is read as Probe.
bool name_end(char c) { return c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c)); }

}  // namespace

// The wired and Wi-Fi identities differ in their fourth group, b8ea against b89a, so they stay
// distinct even for equal MAC digits.
std::string discover_uuid_wired(const std::string& mac) {
    return "urn:uuid:99e68065-39b6-cd88-b8ea-" + mac_hex_digits(mac);
}

std::string discover_uuid_wifi(const std::string& mac) {
    return "urn:uuid:99e68065-39b6-cd88-b89a-" + mac_hex_digits(mac);
}

// Looks at each opening bracket in turn and compares the local name after it. With <d:Probe> the
// name is d:Probe and the part after the colon matches. A closing tag gives an empty name, because
// its slash ends the name at once, and ProbeMatches fails because the whole name has to be equal.
bool probe_matches_text(const std::string& d) {
    for (size_t lt = d.find('<'); lt != std::string::npos; lt = d.find('<', lt + 1)) {
        size_t start = lt + 1;
        size_t end = start;
        while (end < d.size() && !name_end(d[end])) ++end;
        // The scan reached the end without finding the end of a name, so no later bracket can
        // start a complete name either.
        if (end >= d.size()) break;
        std::string name = d.substr(start, end - start);
        size_t colon = name.rfind(':');
        if (colon != std::string::npos) name = name.substr(colon + 1);
        if (name == "Probe") return true;
    }
    return false;
}

std::string probe_message_id(const std::string& d) {
    size_t at = d.find("uuid:");
    if (at == std::string::npos) return "";
    // Skips the five characters of "uuid:", so "urn:uuid:12ab" gives "12ab". probe_matches_message
    // puts the "uuid:" back in front.
    at += 5;
    size_t end = d.find("</", at);
    if (end == std::string::npos) return "";
    std::string id = d.substr(at, end - at);
    // An id that is too long is refused whole, not cut, since a shortened id would no longer name
    // the probe it answers.
    if (id.empty() || id.size() > 64) return "";
    for (char c : id)
        if (!id_char(c)) return "";
    return id;
}

std::string probe_matches_message(const std::string& message_id, const std::string& relates_to_id,
                                  const std::string& identity, const std::string& address) {
    std::string m;
    m.reserve(1600);
    m += "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<SOAP-ENV:Envelope"
         " xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\""
         " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
         " xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
         " xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\">"
         "<SOAP-ENV:Header>"
         "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
         "<wsa:MessageID>";
    // This id brings its own "uuid:" prefix, unlike relates_to_id, which gets it from the fixed
    // text here.
    m += message_id;
    m += "</wsa:MessageID><wsa:RelatesTo>uuid:";
    m += relates_to_id;
    m += "</wsa:RelatesTo>"
         "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
         "</SOAP-ENV:Header>"
         "<SOAP-ENV:Body><wsdd:ProbeMatches><wsdd:ProbeMatch>"
         "<wsa:EndpointReference><wsa:Address>";
    m += identity;
    m += "</wsa:Address></wsa:EndpointReference>"
         "<wsdd:Types>tdn:NetworkVideoTransmitter</wsdd:Types>"
         "<wsdd:Scopes>onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/type/audio_encoder "
         "onvif://www.onvif.org/location/city/";
    m += onvif_city;
    m += " onvif://www.onvif.org/hardware/VuskEncoder onvif://www.onvif.org/name/VuskEncoder</wsdd:Scopes>"
         "<wsdd:XAddrs>http://";
    m += address;
    m += "/onvif/device_service</wsdd:XAddrs>"
         "<wsdd:MetadataVersion>10</wsdd:MetadataVersion>"
         "</wsdd:ProbeMatch></wsdd:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    // The reply buffer holds at most 4095 characters.
    if (m.size() > 4095) m.resize(4095);
    return m;
}

std::vector<std::string> discovery_replies(const std::string& datagram, const discovery_state& s,
                                           const std::function<std::string()>& new_message_id) {
    std::vector<std::string> out;
    if (datagram.empty() || !s.onvif_enable) return out;
    // Only probes: answering every datagram with a message id would make two
    // responders (or one spoofed ProbeMatches) answer each other for ever.
    if (!probe_matches_text(datagram)) return out;
    // Without a usable id the answer could not say which probe it relates to, so none is sent.
    std::string id = probe_message_id(datagram);
    if (id.empty()) return out;
    std::string wired = probe_matches_message(new_message_id(), id, s.wired_identity, s.wired_address);
    // The three copies are identical, message id included, so a receiver can recognise the
    // repeats.
    out.assign(3, wired);
    if (!s.wifi_address.empty() && s.wifi_address != "0.0.0.0") {
        std::string wifi = probe_matches_message(new_message_id(), id, s.wifi_identity, s.wifi_address);
        out.insert(out.end(), 3, wifi);
    }
    return out;
}

std::string random_message_id() {
    // Each thread seeds and keeps its own generator, so calls from several threads need no lock.
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    uint64_t a = gen(), b = gen();
    // Only the top four bits of the low 16 are replaced: 0xabcd becomes 0x4bcd. In b the top two
    // bits become 10, so the fourth group begins with 8, 9, a or b.
    a = (a & 0xffffffffffff0fffULL) | 0x4000ULL;          // version 4
    b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
    char text[64];
    // The first value fills the groups of 8, 4 and 4 digits, the second those of 4 and 12. With
    // hyphens and prefix that makes 41 characters, which fits the buffer.
    snprintf(text, sizeof text, "uuid:%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
             static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
             static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return text;
}
