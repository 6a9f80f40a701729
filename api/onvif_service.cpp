/*
 * Routes ONVIF requests by path and then by operation name. The three member handlers differ only
 * in the dispatchers they pass to one shared function, which takes the request text from the xml
 * parameter, turns the local address into text and collects the reply. A dispatcher searches the
 * request for known names, calls the matching writer and returns true, or returns false with the
 * reply untouched. That lets the device paths try the media operations next, and lets a fault be
 * appended when nothing matched.
 */
#include "api/onvif_service.h"

#include <stdio.h>

#include <functional>

#include "api/onvif_device.h"
#include "api/onvif_media.h"
#include "api/onvif_soap.h"
#include "core/config_records.h"
#include "device/ethernet.h"
#include "net/onvif_operations.h"

namespace {

// Looks for the name anywhere in the request, not just in an element name, so the order of the
// tests below decides between names that contain one another.
bool has(const std::string& body, const char* name) { return body.find(name) != std::string::npos; }

using dispatcher = bool (*)(std::string&, const std::string&, const std::string&);

// The steps every ONVIF path shares; `fallback` is tried when `first` finds
// no operation (the device paths also answer every media operation).
bool handle(request_params& params, http_reply& reply, uint32_t local_ip, dispatcher first, dispatcher fallback) {
    // With ONVIF off the request still counts as handled, but reply is left as the caller passed
    // it.
    if (!config_system().onvif_enable) return true;
    std::string text = onvif_xml_declaration;
    std::string body;
    // Without an xml parameter no dispatcher runs, and the reply is the XML declaration alone.
    if (find_param(params, "xml", body)) {
        ipv4_host host;
        host.value = local_ip;
        const std::string address = ipv4_to_string(host);
        bool answered = first(text, body, address);
        // Both dispatchers append to the same text; this works because the first returns false
        // only when it has written nothing.
        if (!answered && fallback) answered = fallback(text, body, address);
        // A client tells a refused request from a broken device only by a Fault.
        if (!answered) onvif_fault(text);
    }
    reply.first = "application/soap+xml; charset=utf-8";
    reply.second = text;
    return true;
}

}  // namespace

void onvif_service::register_uris() {
    using namespace std::placeholders;
    // The handlers hold a bare this, so the service must outlive their use by the router.
    url_handler device = std::bind(&onvif_service::on_device_service, this, _1, _2, _3, _4, _5, _6, _7, _8);
    url_handler media = std::bind(&onvif_service::on_media, this, _1, _2, _3, _4, _5, _6, _7, _8);
    url_handler other = std::bind(&onvif_service::on_other, this, _1, _2, _3, _4, _5, _6, _7, _8);
    router_->add_handler("/onvif/services", device);
    router_->add_handler("/onvif/device_service", device);
    router_->add_handler("/onvif/Media", media);
    router_->add_handler("/onvif/imaging", other);
    router_->add_handler("/onvif/events", other);
    router_->add_handler("/onvif/ptz", other);
}

bool onvif_service::on_device_service(const std::string&, request_params params, http_reply& reply,
                                      const std::string&, const std::string&, uint64_t, int, uint32_t local_ip) {
    return handle(params, reply, local_ip, onvif_device_service, onvif_media);
}

bool onvif_service::on_media(const std::string&, request_params params, http_reply& reply, const std::string&,
                             const std::string&, uint64_t, int, uint32_t local_ip) {
    return handle(params, reply, local_ip, onvif_media, nullptr);
}

bool onvif_service::on_other(const std::string&, request_params params, http_reply& reply, const std::string&,
                             const std::string&, uint64_t, int, uint32_t local_ip) {
    return handle(params, reply, local_ip, onvif_other, nullptr);
}

// Names are matched in this order; where one name contains another the
// longer one comes first.
bool onvif_device_service(std::string& reply, const std::string& body, const std::string& address) {
    if (has(body, "GetCapabilities")) onvif_get_capabilities(reply, address);
    else if (has(body, "GetDeviceInformation")) onvif_get_device_information(reply);
    else if (has(body, "GetNetworkProtocols")) onvif_get_network_protocols(reply);
    else if (has(body, "GetHostname")) onvif_get_hostname(reply);
    else if (has(body, "GetNetworkInterfaces")) onvif_get_network_interfaces(reply, address);
    else if (has(body, "GetSystemDateAndTime")) onvif_get_system_date_and_time(reply);
    else if (has(body, onvif_op_set_system_date_and_time)) onvif_set_system_date_and_time(reply, body);
    else if (has(body, "GetServices")) onvif_get_services(reply, address);
    else if (has(body, "GetScopes")) onvif_get_scopes(reply);
    else if (has(body, onvif_op_set_scopes)) onvif_set_scopes(reply, body);
    else if (has(body, onvif_op_system_reboot)) onvif_system_reboot(reply);
    else if (has(body, "GetDNS")) onvif_get_dns(reply);
    else if (has(body, onvif_op_set_hostname)) {
        onvif_set_hostname(reply, body);
        puts("onvif_device_service");
    } else {
        puts("onvif_device_service");
        // Nothing was appended, so handle can still try onvif_media on the same reply.
        return false;
    }
    return true;
}

bool onvif_media(std::string& reply, const std::string& body, const std::string& address) {
    // GetProfile is part of GetProfiles, so the plural must be tested first; tested second it
    // would never be reached. The same holds for the encoder options and the plural
    // configurations, which contain the singular name. A request for
    // GetVideoEncoderConfigurations, for example, fails the options test, matches the plural and
    // never gets to the singular.
    if (has(body, "GetProfiles")) onvif_get_profiles(reply);
    else if (has(body, "GetProfile")) onvif_get_profile(reply, body);
    else if (has(body, "GetStreamUri")) onvif_get_stream_uri(reply, body, address);
    else if (has(body, "GetAudioEncoderConfigurationOptions")) onvif_get_audio_encoder_configuration_options(reply);
    else if (has(body, "GetVideoEncoderConfigurationOptions")) onvif_get_video_encoder_configuration_options(reply);
    else if (has(body, "GetAudioEncoderConfigurations")) onvif_get_audio_encoder_configurations(reply);
    else if (has(body, "GetVideoEncoderConfigurations")) onvif_get_video_encoder_configurations(reply);
    else if (has(body, "GetAudioEncoderConfiguration")) onvif_get_audio_encoder_configuration(reply);
    else if (has(body, "GetVideoEncoderConfiguration")) onvif_get_video_encoder_configuration(reply, body);
    else if (has(body, "GetAudioSourceConfigurations")) onvif_get_audio_source_configurations(reply);
    else if (has(body, "GetVideoSourceConfigurations")) onvif_get_video_source_configurations(reply);
    else if (has(body, "GetVideoSourceConfiguration")) onvif_get_video_source_configuration(reply);
    else if (has(body, "GetVideoSources")) onvif_get_video_sources(reply);
    else if (has(body, "GetOSDOptions")) onvif_get_osd_options(reply);
    else if (has(body, "GetOSDs")) onvif_get_osds(reply);
    else if (has(body, onvif_op_set_osd)) {
        onvif_set_osd(reply, body);
        puts("onvif_media");
    } else {
        puts("onvif_media");
        return false;
    }
    return true;
}

// The imaging, events and ptz paths share this dispatcher and have no fallback, so a request
// without GetMoveOptions in it ends in a fault from handle. The answer itself is an empty set of
// move options.
bool onvif_other(std::string& reply, const std::string& body, const std::string&) {
    if (!has(body, "GetMoveOptions")) {
        puts("onvif_other");
        return false;
    }
    onvif_append_envelope(reply,
                          "<SOAP-ENV:Body><timg:GetMoveOptionsResponse><timg:MoveOptions></timg:MoveOptions>"
                          "</timg:GetMoveOptionsResponse></SOAP-ENV:Body>");
    return true;
}
