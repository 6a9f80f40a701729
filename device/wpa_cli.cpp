/*
 * Asks wpa_cli for the station's state and scan results and turns the printed text into values and
 * XML. A query is run by wpa_cli_output and picked apart by wpa_cli_value or split_at; a failed
 * run yields empty text, in which no key is found. wifi_scan merely requests a scan, so
 * wifi_scan_results has to be called some time later to read and publish it. Published documents
 * sit in one store behind a mutex.
 */
#include "device/wpa_cli.h"

#include <stdio.h>

#include <cctype>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/config_records.h"
#include "core/xml_writer.h"
#include "device/wifi.h"
#include "platform/command_runner.h"

namespace {

const char* const wpa_cli_path = "/usr/sbin/wpa_cli";
const char* const empty_document = "<wifi>\r\n</wifi>\r\n";
constexpr size_t kept_documents = 6;

struct scan_store {
    std::mutex lock;
    std::deque<std::string> documents;  // newest first
};

scan_store& store() {
    static scan_store s;
    return s;
}

// The arguments enter the command line unquoted, so a value from outside must be checked first, as
// wifi_status does with the BSSID.
std::string wpa_cli_command(const std::string& arguments) {
    return std::string(wpa_cli_path) + " -i" + wifi_interface_name() + " " + arguments;
}

std::string wpa_cli_output(const std::string& arguments) {
    std::string out;
    if (commands()->capture(wpa_cli_command(arguments), out) < 0) out.clear();
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty parts are kept, so there is one part more than there are separators, and empty text gives
// one empty part. unescape_ssid relies on this when it takes the first piece.
std::vector<std::string> split_at(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

bool wifi_on() {
    const system_config& s = config_system();
    return s.wifi_dev_exist != 0u && s.wifi_enable != 0u;
}

std::string wifi_interface_name() {
    std::string name = config_system().wifi_interface.get();
    return name.empty() ? "wlan0" : name;
}

// The first match may stand inside a longer key: "ssid=" would hit the end of "bssid=", so callers
// put a line feed in front. A key given that way cannot match on the first line.
bool wpa_cli_value(const std::string& output, const std::string& key, std::string& value) {
    size_t at = output.find(key);
    if (at == std::string::npos) return false;
    at += key.size();
    size_t end = output.find('\n', at);
    if (end == std::string::npos) return false;
    value = output.substr(at, end - at);
    return true;
}

// "caf\xc3\xa9" splits into "caf", "xc3" and "xa9", and the last two become the bytes C3 and A9.
void unescape_ssid(std::string& ssid) {
    std::vector<std::string> pieces = split_at(ssid, '\\');
    std::string result = pieces[0];
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::string& p = pieces[i];
        if (p.size() >= 3 && p[0] == 'x') {
            int value = 0;
            for (size_t k = 1; k <= 2; ++k) {
                int d = hex_digit(p[k]);
                if (d < 0) break;
                value = value * 16 + d;
            }
            // Zero bytes are dropped, so an SSID of nothing but "\x00" ends up empty and gets the
            // substitute name.
            if (value != 0) result += static_cast<char>(value);
            result.append(p, 3, std::string::npos);
        } else {
            result += p;
        }
    }
    ssid = result.empty() ? "Hidden Network" : result;
}

bool is_bssid_text(const std::string& text) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Positions 2, 5, 8, 11 and 14 hold the colons, the other twelve hexadecimal digits.
        bool ok = i % 3 == 2 ? text[i] == ':' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
        if (!ok) return false;
    }
    return true;
}

bool wifi_connected_ssid(std::string& ssid) {
    if (!wifi_on()) return false;
    const std::string out = wpa_cli_output("status");
    std::string state;
    wpa_cli_value(out, "wpa_state=", state);
    // Left in wpa_cli's escaped form, unlike in wifi_status, and filled whatever the state is: the
    // caller must look at the return value.
    wpa_cli_value(out, "\nssid=", ssid);
    printf("wifi state=%s\n", state.c_str());
    return state == "COMPLETED";
}

void wifi_status(std::string& state, std::string& ssid, std::string& ip, std::string& freq, std::string& level,
                 std::string& generation, std::string& ieee80211ac) {
    if (!wifi_on()) return;
    const std::string out = wpa_cli_output("status");
    wpa_cli_value(out, "wpa_state=", state);
    std::string raw_ssid;
    if (wpa_cli_value(out, "\nssid=", raw_ssid)) {
        unescape_ssid(raw_ssid);
        ssid = raw_ssid;
    }
    wpa_cli_value(out, "\nip_address=", ip);
    wpa_cli_value(out, "\nwifi_generation=", generation);
    wpa_cli_value(out, "\nieee80211ac=", ieee80211ac);
    std::string bssid;
    wpa_cli_value(out, "bssid=", bssid);
    // Only a well-formed BSSID reaches the next command line.
    if (!is_bssid_text(bssid)) return;
    const std::string bss = wpa_cli_output("bss " + bssid);
    wpa_cli_value(bss, "\nfreq=", freq);
    wpa_cli_value(bss, "\nlevel=", level);
}

void wifi_scan() {
    if (!wifi_on()) return;
    wpa_cli_output("scan");
}

bool build_wifi_scan_xml(const std::string& output, std::string& document) {
    size_t first_end = output.find('\n');
    if (first_end == std::string::npos) return false;
    std::vector<std::string> lines = split_at(output.substr(first_end + 1), '\n');
    std::ostringstream xml;
    xml << "<wifi>\r\n";
    unsigned id = 0;
    for (const std::string& line : lines) {
        // Ends the list at the empty piece after the last line feed; a BSSID alone takes 17
        // characters.
        if (line.size() < 20) break;
        std::vector<std::string> fields = split_at(line, '\t');
        // A line needs five fields, of which the fourth is not passed on. An odd line is skipped
        // and takes no id, so the ids run 0, 1, 2 without gaps.
        if (fields.size() != 5 || !is_bssid_text(fields[0]) || fields[4].empty()) continue;
        std::string ssid = fields[4];
        unescape_ssid(ssid);
        xml << "<ap id=\"" << id++ << "\">\r\n";
        xml_write_element(xml, "mac", fields[0]);
        xml_write_element(xml, "frequency", fields[1]);
        xml_write_element(xml, "level", fields[2]);
        xml_write_element(xml, "ssid", ssid);
        xml << "</ap>\r\n";
    }
    xml << "</wifi>\r\n";
    document = xml.str();
    return true;
}

void wifi_scan_results() {
    if (!wifi_on()) return;
    std::string document;
    // A failed command gives no line feed, so the last published document stays; a first line with
    // no networks below it publishes an empty list.
    if (build_wifi_scan_xml(wpa_cli_output("scan_r"), document)) publish_wifi_scan_xml(document);
}

void publish_wifi_scan_xml(const std::string& document) {
    scan_store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    s.documents.push_front(document);
    while (s.documents.size() > kept_documents) s.documents.pop_back();
}

std::string write_wifi_scan_xml() {
    scan_store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    // Before the first scan readers get an empty but well-formed document.
    return s.documents.empty() ? std::string(empty_document) : s.documents.front();
}

std::vector<std::string> wifi_scan_documents() {
    scan_store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    return std::vector<std::string>(s.documents.begin(), s.documents.end());
}

void clear_wifi_scan_store() {
    scan_store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    s.documents.clear();
}
