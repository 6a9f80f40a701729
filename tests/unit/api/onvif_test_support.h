// Shared pieces of the ONVIF handler tests: calling the three handlers
// without the network, and reading replies with xmllint and Python's
// ElementTree (a real XML parser, unlike the service itself).
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/onvif_service.h"
#include "core/file_utils.h"
#include "unit/test_tools.h"

namespace onvif_test {

constexpr uint32_t address_168 = 0xC0A801A8;  // 192.168.1.168

inline http_reply call(const std::string& path, const std::string& body, uint32_t ip = address_168) {
    onvif_service service(nullptr, nullptr);
    http_reply reply;
    request_params params{{"xml", body}};
    bool handled;
    if (path == "/onvif/services" || path == "/onvif/device_service")
        handled = service.on_device_service(path, params, reply, "", "", 1, 80, ip);
    else if (path == "/onvif/Media")
        handled = service.on_media(path, params, reply, "", "", 1, 80, ip);
    else
        handled = service.on_other(path, params, reply, "", "", 1, 80, ip);
    EXPECT_TRUE(handled) << path;
    return reply;
}

// A request body as clients send it: the operation in the device or media
// namespace inside a SOAP 1.2 envelope.
inline std::string envelope(const std::string& inner) {
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>" + inner +
           "</s:Body></s:Envelope>";
}

// The qualified name of the body's first element, "Fault" and its subcodes
// for a Fault, "" for a reply without an envelope.
inline std::string answer_of(const std::string& reply) {
    size_t at = reply.find("<SOAP-ENV:Body><");
    if (at == std::string::npos) return "";
    at += 16;
    size_t end = reply.find_first_of(" >", at);
    std::string name = reply.substr(at, end - at);
    if (name != "SOAP-ENV:Fault") return name;
    std::string out = "Fault";
    for (size_t v = reply.find("<SOAP-ENV:Value>"); v != std::string::npos; v = reply.find("<SOAP-ENV:Value>", v + 1)) {
        size_t b = v + 16, e = reply.find('<', b);
        out += " " + reply.substr(b, e - b);
    }
    return out;
}

inline std::string temp_file(const std::string& text) {
    char name[] = "/tmp/onvif_reply_XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    write_file(name, text);
    return name;
}

// One line per query: the texts (or with "@attr" the attribute values) of
// every element the ElementTree path finds, joined by '|'. A reply that does
// not parse gives {"<not well-formed>"}.
inline std::vector<std::string> values(const std::string& reply, const std::vector<std::string>& paths) {
    static const char script[] =
        "import sys, xml.etree.ElementTree as E\n"
        "ns = {'s': 'http://www.w3.org/2003/05/soap-envelope', 'tt': 'http://www.onvif.org/ver10/schema',\n"
        "      'tds': 'http://www.onvif.org/ver10/device/wsdl', 'trt': 'http://www.onvif.org/ver10/media/wsdl',\n"
        "      'timg': 'http://www.onvif.org/ver20/imaging/wsdl'}\n"
        "root = E.parse(sys.argv[1]).getroot()\n"
        "for p in sys.argv[2:]:\n"
        "    path, _, attr = p.partition('@')\n"
        "    print('|'.join((e.get(attr) or '') if attr else (e.text or '') for e in root.findall(path, ns)))\n";
    std::string file = temp_file(reply), code = temp_file(script);
    std::string command = "python3 " + code + " " + file;
    for (const std::string& p : paths) command += " '" + p + "'";
    int status = 0;
    std::string out = test_command_output(command + " 2>/dev/null", &status);
    unlink(file.c_str());
    unlink(code.c_str());
    if (status != 0) return {"<not well-formed>"};
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
        lines.push_back(out.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

inline std::string value(const std::string& reply, const std::string& path) {
    std::vector<std::string> v = values(reply, {path});
    return v.empty() ? "<none>" : v[0];
}

}  // namespace onvif_test
