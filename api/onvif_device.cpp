/*
 * Builds the SOAP answers of the ONVIF device service. The reading handlers fill a text template
 * from settings, arguments and constants; the setting handlers cut their values out of the request
 * text, check them, act, and then answer with an empty response or a fault. Templates come in two
 * kinds: "%s" slots filled in order by fill_slots, and named keys between double percent signs,
 * exchanged by replace_key. Both SetScopes and SetHostname end in store_hostname, so they share
 * one stored name and one fault.
 */
#include "api/onvif_device.h"

#include <stdio.h>

#include <string>

#include "api/onvif_identity.h"
#include "api/onvif_soap.h"
#include "core/config_records.h"
#include "core/xml_writer.h"
#include "device/shell_commands.h"
#include "platform/command_runner.h"

namespace {

// Null selects the system time. There is no lock around the pointer, so it has to be exchanged
// while no handler is running.
onvif_clock current_clock = nullptr;

time_t onvif_now() { return current_clock ? current_clock() : time(nullptr); }

// Successful answers pass through here to get their envelope; faults are written by
// onvif_invalid_arg_fault instead.
void answer(std::string& out, const std::string& body) { onvif_append_envelope(out, body); }

// Has three slots, all for the same address. A slot added here needs another value in the list
// that onvif_get_capabilities passes.
const char capabilities_template[] =
    "<SOAP-ENV:Body><tds:GetCapabilitiesResponse><tds:Capabilities>"
    "<tt:Device><tt:XAddr>http://%s/onvif/services</tt:XAddr>"
    "<tt:Network><tt:IPFilter>false</tt:IPFilter><tt:ZeroConfiguration>false</tt:ZeroConfiguration>"
    "<tt:IPVersion6>false</tt:IPVersion6><tt:DynDNS>false</tt:DynDNS>"
    "<tt:Extension><tt:Dot11Configuration>false</tt:Dot11Configuration></tt:Extension></tt:Network>"
    "<tt:System><tt:DiscoveryResolve>false</tt:DiscoveryResolve><tt:DiscoveryBye>true</tt:DiscoveryBye>"
    "<tt:RemoteDiscovery>true</tt:RemoteDiscovery><tt:SystemBackup>false</tt:SystemBackup>"
    "<tt:SystemLogging>false</tt:SystemLogging><tt:FirmwareUpgrade>false</tt:FirmwareUpgrade>"
    "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>20</tt:Minor></tt:SupportedVersions>"
    "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tt:SupportedVersions>"
    "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>0</tt:Minor></tt:SupportedVersions>"
    "<tt:Extension><tt:HttpFirmwareUpgrade>false</tt:HttpFirmwareUpgrade>"
    "<tt:HttpSystemBackup>false</tt:HttpSystemBackup><tt:HttpSystemLogging>false</tt:HttpSystemLogging>"
    "<tt:HttpSupportInformation>false</tt:HttpSupportInformation></tt:Extension></tt:System></tt:Device>"
    "<tt:Media><tt:XAddr>http://%s/onvif/Media</tt:XAddr><tt:StreamingCapabilities>"
    "<tt:RTPMulticast>true</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP>"
    "</tt:StreamingCapabilities></tt:Media>"
    "<tt:Extension><tt:DeviceIO><tt:XAddr>http://%s/onvif/DeviceIO</tt:XAddr>"
    "<tt:VideoSources>1</tt:VideoSources><tt:VideoOutputs>0</tt:VideoOutputs>"
    "<tt:AudioSources>1</tt:AudioSources><tt:AudioOutputs>0</tt:AudioOutputs>"
    "<tt:RelayOutputs>0</tt:RelayOutputs></tt:DeviceIO></tt:Extension>"
    "</tds:Capabilities></tds:GetCapabilitiesResponse></SOAP-ENV:Body>";

// The slots are the maker and then the serial number; model, firmware version and hardware id are
// part of the text.
const char device_information_template[] =
    "<SOAP-ENV:Body><tds:GetDeviceInformationResponse><tds:Manufacturer>%s</tds:Manufacturer>"
    "<tds:Model>H.26x Encoder</tds:Model><tds:FirmwareVersion>1.07</tds:FirmwareVersion>"
    "<tds:SerialNumber>%s</tds:SerialNumber><tds:HardwareId>20</tds:HardwareId>"
    "</tds:GetDeviceInformationResponse></SOAP-ENV:Body>";

const char network_protocols_body[] =
    "<SOAP-ENV:Body><tds:GetNetworkProtocolsResponse>"
    "<tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>80</tt:Port>"
    "</tds:NetworkProtocols>"
    "<tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>554</tt:Port>"
    "</tds:NetworkProtocols>"
    "</tds:GetNetworkProtocolsResponse></SOAP-ENV:Body>";

// The double percent signs are literal characters of the key, not printf escapes: this text is no
// format string, and replace_key must be given the key with them.
const char hostname_template[] =
    "<SOAP-ENV:Body><tds:GetHostnameResponse><tds:HostnameInformation><tt:FromDHCP>false</tt:FromDHCP>"
    "<tt:Name>%%hostname%%</tt:Name></tds:HostnameInformation></tds:GetHostnameResponse></SOAP-ENV:Body>";

// The first slot takes the MAC address and the second the IP address; both are strings, so
// swapping them would go unnoticed by the compiler.
const char network_interfaces_template[] =
    "<SOAP-ENV:Body><tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"eth0\">"
    "<tt:Enabled>true</tt:Enabled><tt:Info><tt:Name>eth0</tt:Name><tt:HwAddress>%s</tt:HwAddress>"
    "<tt:MTU>1500</tt:MTU></tt:Info><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config><tt:Manual>"
    "<tt:Address>%s</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP>"
    "</tt:Config></tt:IPv4></tds:NetworkInterfaces></tds:GetNetworkInterfacesResponse></SOAP-ENV:Body>";

// The local and UTC halves use separate keys, because each half is filled from its own conversion
// and one may succeed without the other.
const char date_and_time_template[] =
    "<SOAP-ENV:Body><tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
    "<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
    "<tt:TimeZone><tt:TZ>%%tz%%</tt:TZ></tt:TimeZone>"
    "<tt:UTCDateTime><tt:Time><tt:Hour>%%utc_hour%%</tt:Hour><tt:Minute>%%utc_min%%</tt:Minute>"
    "<tt:Second>%%utc_sec%%</tt:Second></tt:Time><tt:Date><tt:Year>%%utc_year%%</tt:Year>"
    "<tt:Month>%%utc_mon%%</tt:Month><tt:Day>%%utc_day%%</tt:Day></tt:Date></tt:UTCDateTime>"
    "<tt:LocalDateTime><tt:Time><tt:Hour>%%local_hour%%</tt:Hour><tt:Minute>%%local_min%%</tt:Minute>"
    "<tt:Second>%%local_sec%%</tt:Second></tt:Time><tt:Date><tt:Year>%%local_year%%</tt:Year>"
    "<tt:Month>%%local_mon%%</tt:Month><tt:Day>%%local_day%%</tt:Day></tt:Date></tt:LocalDateTime>"
    "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse></SOAP-ENV:Body>";

const char set_date_and_time_body[] =
    "<SOAP-ENV:Body><tds:SetSystemDateAndTimeResponse></tds:SetSystemDateAndTimeResponse></SOAP-ENV:Body>";

// The address key occurs three times, once per service, and onvif_get_services makes a single
// replace_key call for it.
const char services_template[] =
    "<SOAP-ENV:Body><tds:GetServicesResponse>"
    "<tds:Service><tds:Namespace>http://www.onvif.org/ver10/device/wsdl</tds:Namespace>"
    "<tds:XAddr>http://%%ip%%/onvif/services</tds:XAddr>"
    "<tds:Version><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tds:Version></tds:Service>"
    "<tds:Service><tds:Namespace>http://www.onvif.org/ver10/media/wsdl</tds:Namespace>"
    "<tds:XAddr>http://%%ip%%/onvif/Media</tds:XAddr>"
    "<tds:Version><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tds:Version></tds:Service>"
    "<tds:Service><tds:Namespace>http://www.onvif.org/ver20/imaging/wsdl</tds:Namespace>"
    "<tds:XAddr>http://%%ip%%/onvif/DeviceIO</tds:XAddr>"
    "<tds:Version><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tds:Version></tds:Service>"
    "</tds:GetServicesResponse></SOAP-ENV:Body>";

// The name scope has the same prefix that scope_name looks for, so a client can send this entry
// back through SetScopes with a changed name.
const char scopes_template[] =
    "<SOAP-ENV:Body><tds:GetScopesResponse>"
    "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef>"
    "<tt:ScopeItem>onvif://www.onvif.org/type/video_encoder</tt:ScopeItem></tds:Scopes>"
    "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef>"
    "<tt:ScopeItem>onvif://www.onvif.org/type/audio_encoder</tt:ScopeItem></tds:Scopes>"
    "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef>"
    "<tt:ScopeItem>onvif://www.onvif.org/hardware/VuskEncoder</tt:ScopeItem></tds:Scopes>"
    "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef>"
    "<tt:ScopeItem>onvif://www.onvif.org/name/%%hostname%%</tt:ScopeItem></tds:Scopes>"
    "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef>"
    "<tt:ScopeItem>onvif://www.onvif.org/location/city/%%city%%</tt:ScopeItem></tds:Scopes>"
    "</tds:GetScopesResponse></SOAP-ENV:Body>";

const char set_scopes_body[] = "<SOAP-ENV:Body><tds:SetScopesResponse></tds:SetScopesResponse></SOAP-ENV:Body>";

const char reboot_body[] =
    "<SOAP-ENV:Body><tds:SystemRebootResponse><tds:Message>Rebooting in 10 seconds</tds:Message>"
    "</tds:SystemRebootResponse></SOAP-ENV:Body>";

const char dns_body[] =
    "<SOAP-ENV:Body><tds:GetDNSResponse><tds:DNSInformation><tt:FromDHCP>false</tt:FromDHCP>"
    "<tt:DNSManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>8.8.8.8</tt:IPv4Address></tt:DNSManual>"
    "</tds:DNSInformation></tds:GetDNSResponse></SOAP-ENV:Body>";

const char set_hostname_body[] =
    "<SOAP-ENV:Body><tds:SetHostnameResponse></tds:SetHostnameResponse></SOAP-ENV:Body>";

// The operation name goes to the log only; the client gets the same fault from both operations.
void hostname_fault(std::string& out, const char* operation) {
    printf("onvif: %s refused\n", operation);
    onvif_invalid_arg_fault(out, "ter:InvalidHostname", "The host name is not valid");
}

// Stores a new host name through the key's check; false when it is refused.
// An equal name changes and saves nothing.
bool store_hostname(const std::string& name) {
    system_config& sys = config_system();
    if (sys.hostname == name) return true;
    if (!sys.hostname.set(name)) return false;
    config_save();
    return true;
}

// The host name a scope URI carries; empty when it carries none.
std::string scope_name(const std::string& scope) {
    static const std::string standard = "onvif://www.onvif.org/name/";
    size_t at = scope.find(standard);
    if (at != std::string::npos) return scope.substr(at + standard.size());
    at = scope.find("name:");
    if (at != std::string::npos) return scope.substr(at + 5);
    return "";
}

// Century years count only when divisible by 400: 2000 is a leap year, 2100 is not.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table. The caller's condition tests the month
// first, and its short-circuit order keeps a bad one from getting here.
int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

}  // namespace

// Returning the previous clock lets a caller put it back afterwards; passing null goes back to the
// system time.
onvif_clock set_onvif_clock(onvif_clock clock) {
    onvif_clock previous = current_clock;
    current_clock = clock;
    return previous;
}

std::string onvif_time_zone_text(int zone) {
    std::string tz = "CST";
    // POSIX zone text counts the hours west of UTC, so the sign is turned round: 8 gives
    // "CST-8:00:00" and -5 gives "CST+5:00:00". The negative value is widened before negation
    // because the smallest int has no positive counterpart.
    tz += zone >= 0 ? "-" + std::to_string(zone) : "+" + std::to_string(-static_cast<int64_t>(zone));
    return tz + ":00:00";
}

void onvif_get_capabilities(std::string& out, const std::string& address) {
    // Escaped before it enters the template, since fill_slots is given finished XML text here.
    std::string a = xml_escape(address);
    answer(out, fill_slots(capabilities_template, {a, a, a}));
}

void onvif_get_device_information(std::string& out) {
    std::string serial = config_system().mac.get();
    // The serial number is the MAC without its colons: "00:11:22:33:44:55" becomes "001122334455".
    std::string digits;
    for (char c : serial)
        if (c != ':') digits += c;
    answer(out, fill_slots(device_information_template, {xml_escape(onvif_maker), xml_escape(digits)}));
}

void onvif_get_network_protocols(std::string& out) { answer(out, network_protocols_body); }

void onvif_get_hostname(std::string& out) {
    std::string body = hostname_template;
    // The stored name is plain text, so it is escaped here on the way out; the setting handlers
    // decode entities on the way in.
    replace_key(body, "%%hostname%%", xml_escape(config_system().hostname.get()));
    answer(out, body);
}

void onvif_get_network_interfaces(std::string& out, const std::string& address) {
    answer(out, fill_slots(network_interfaces_template, {xml_escape(config_system().mac.get()), xml_escape(address)}));
}

void onvif_get_system_date_and_time(std::string& out) {
    // One reading serves both conversions, so the local and UTC times cannot fall on either side
    // of a second's change.
    const time_t now = onvif_now();
    std::string body = date_and_time_template;
    struct tm local {}, utc {};
    // A failed conversion leaves its keys in the text.
    if (localtime_r(&now, &local)) {
        replace_key(body, "%%local_hour%%", local.tm_hour);
        replace_key(body, "%%local_min%%", local.tm_min);
        replace_key(body, "%%local_sec%%", local.tm_sec);
        // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 stand for January 2025.
        replace_key(body, "%%local_year%%", local.tm_year + 1900);
        replace_key(body, "%%local_mon%%", local.tm_mon + 1);
        replace_key(body, "%%local_day%%", local.tm_mday);
    }
    if (gmtime_r(&now, &utc)) {
        replace_key(body, "%%utc_hour%%", utc.tm_hour);
        replace_key(body, "%%utc_min%%", utc.tm_min);
        replace_key(body, "%%utc_sec%%", utc.tm_sec);
        replace_key(body, "%%utc_year%%", utc.tm_year + 1900);
        replace_key(body, "%%utc_mon%%", utc.tm_mon + 1);
        replace_key(body, "%%utc_day%%", utc.tm_mday);
    }
    // This text comes from the time_zone setting, while the local fields above follow the zone of
    // the process; they describe the same zone only while the two agree.
    replace_key(body, "%%tz%%", onvif_time_zone_text(config_system().time_zone));
    answer(out, body);
}

void onvif_set_system_date_and_time(std::string& out, const std::string& body) {
    // The positions in the element are used only after `found` and `closed` have been tested, as
    // the condition below does before it cuts out the text.
    xml_element type = find_xml_element(body, 0, "DateTimeType");
    // NTP, or no type: nothing to set.
    if (!type.found || !type.closed || xml_trim(body.substr(type.begin, type.end - type.begin)) != "Manual") {
        answer(out, set_date_and_time_body);
        return;
    }
    int32_t hour, minute, second, year, month, day;
    // Searching from the type's own tag passes over equally named elements earlier in the
    // envelope.
    const size_t from = type.tag;
    if (!xml_tag_number(body, from, "Hour", hour) || !xml_tag_number(body, from, "Minute", minute) ||
        !xml_tag_number(body, from, "Second", second) || !xml_tag_number(body, from, "Year", year) ||
        !xml_tag_number(body, from, "Month", month) || !xml_tag_number(body, from, "Day", day)) {
        // One missing or unreadable number refuses the whole request, so the clock is not set from
        // part of a date.
        puts("onvif: SetSystemDateAndTime refused");
        onvif_invalid_arg_fault(out, "ter:InvalidDateTime", "The date or time is not valid");
        return;
    }
    // A year up to 2017 gets the normal answer but leaves the clock alone. This comes before the
    // range check, so 2017 with a month of 13 is answered the same way and not with a fault.
    if (year <= 2017) {
        answer(out, set_date_and_time_body);
        return;
    }
    // "date" would roll a month 13 or a February 30 over into another date.
    if (year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
        puts("onvif: SetSystemDateAndTime refused");
        onvif_invalid_arg_fault(out, "ter:InvalidDateTime", "The date or time is not valid");
        return;
    }
    // After the range check each field has a fixed width, so the command is 30 characters long and
    // fits well. It is built from checked numbers alone; no text of the request reaches the
    // command line.
    char command[64];
    // With -u the fields are taken as UTC, so the time zone setting plays no part in setting the
    // clock.
    snprintf(command, sizeof command, "date -u -s %04d.%02d.%02d-%02d:%02d:%02d", year, month, day, hour, minute,
             second);
    puts(command);
    commands()->run(command);
    answer(out, set_date_and_time_body);
}

void onvif_get_services(std::string& out, const std::string& address) {
    std::string body = services_template;
    // The address is the caller's argument, not the stored setting, so the links name whatever
    // address the caller chose to pass.
    replace_key(body, "%%ip%%", xml_escape(address));
    answer(out, body);
}

void onvif_get_scopes(std::string& out) {
    std::string body = scopes_template;
    replace_key(body, "%%hostname%%", xml_escape(config_system().hostname.get()));
    // The city is a constant, unlike the host name above, and SetScopes does not change it.
    replace_key(body, "%%city%%", xml_escape(onvif_city));
    answer(out, body);
}

void onvif_set_scopes(std::string& out, const std::string& body) {
    // Starting at the operation's name keeps elements in front of it, such as those of a SOAP
    // header, out of the search.
    size_t at = body.find("SetScopes");
    std::string first, name;
    bool have_first = false, ok = true;
    // Takes the first scope that carries a name and ignores the rest; each round resumes at the
    // end of the previous element. With a location scope followed by ".../name/cam1", the second
    // round finds "cam1" and stops.
    for (xml_element e = find_xml_element(body, at, "Scopes"); e.found && e.closed;
         e = find_xml_element(body, e.end, "Scopes")) {
        std::string value;
        if (!xml_decode_text(body.substr(e.begin, e.end - e.begin), value)) {
            // Text that cannot be decoded refuses the request, even if an earlier scope could have
            // served as the fallback.
            ok = false;
            break;
        }
        value = xml_trim(value);
        if (!have_first) {
            first = value;
            have_first = true;
        }
        name = scope_name(value);
        if (!name.empty()) break;
    }
    // When no scope has a name prefix, the whole text of the first one is used, so a lone "cam1"
    // works as a host name. Without any scope both strings are empty and the next test refuses the
    // request.
    if (name.empty()) name = first;
    // store_hostname stands last because it is the one test with an effect: it runs only when the
    // others have passed.
    if (!ok || name.empty() || !store_hostname(name)) {
        hostname_fault(out, "SetScopes");
        return;
    }
    answer(out, set_scopes_body);
}

void onvif_system_reboot(std::string& out) {
    // The answer is only text in `out` until the caller sends it, so a client sees it only if
    // restart_device returns before the unit goes down.
    answer(out, reboot_body);
    restart_device();
}

void onvif_get_dns(std::string& out) { answer(out, dns_body); }

void onvif_set_hostname(std::string& out, const std::string& body) {
    size_t at = body.find("SetHostname");
    xml_element e = find_xml_element(body, at, "Name");
    std::string name;
    // The order matters: the element is tested before its positions are used, the text is decoded
    // before it is trimmed, and the name is stored only once it is known not to be empty. Unlike
    // SetScopes, this looks at one element and has no fallback.
    if (!e.found || !e.closed || !xml_decode_text(body.substr(e.begin, e.end - e.begin), name) ||
        (name = xml_trim(name)).empty() || !store_hostname(name)) {
        hostname_fault(out, "SetHostname");
        return;
    }
    answer(out, set_hostname_body);
}
