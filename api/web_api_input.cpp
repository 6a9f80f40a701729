// "/set_input", "/get_input", "/set_osd", "/get_osd", and "/set_time" with
// "/set_misc" (one handler): capture settings, OSD areas, the clock, and the
// recording, disk and serial-command requests.
#include <stdio.h>

#include <sstream>

#include "api/web_manager.h"
#include "api/web_params.h"
#include "api/web_text_rules.h"
#include "core/config_records.h"
#include "core/config_xml.h"
#include "core/pipeline.h"
#include "device/serial_ports.h"
#include "device/time_clock.h"
#include "media/osd_devices.h"
#include "outputs/recorder.h"

using namespace web_params;

namespace {

const char xml_declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// "enc_chn" and "osd_chn": below 0 gives 0, above `top` gives `top`.
int clamped_index(const request_params& p, const char* name, int top) {
    int32_t v = 0;
    find_param_int(p, name, v);
    // With a `top` of 1, 5 gives 1 and -3 gives 0; a missing parameter gives 0. set_osd uses the
    // result as an array index, so `top` has to be the last valid one.
    return v < 0 ? 0 : v > top ? top : v;
}

// Refuses only a slash and the exact name "..", so "..a" still counts as a plain name.
bool plain_file_name(std::string& v) { return v.find('/') == std::string::npos && v != ".."; }

}  // namespace

// Writes the capture settings of one input into the live configuration, then normalizes, saves and
// asks for a pipeline restart. The order lets both the file and the restarted pipeline get the
// normalized values.
bool web_manager::set_input(const std::string&, request_params params, http_reply& reply, const std::string&,
                            const std::string&, uint64_t, int, uint32_t) {
    // There is one input group, whatever "input" says.
    group_config& group = config_group(0);
    int_param(params, "ai_samplerate", group.ai_samplerate, in<8000, 48000>);
    int32_t venc_input = 0;
    find_param_int(params, "venc_input", venc_input);
    // Any venc_input other than 0 selects capture 1; a missing one selects capture 0.
    // ai_samplerate above belongs to the group and does not depend on this choice.
    capture_config& cap = group.capture(venc_input != 0 ? 1 : 0);
    int_param(params, "vi_cap_width", cap.cap_width, in<320, 1920>);
    int_param(params, "vi_cap_height", cap.cap_height, in<240, 1200>);
    int_param(params, "vi_cap_framerate", cap.cap_framerate, in<1, 60>);
    int_param(params, "vi_cap_interlaced", cap.cap_interlaced, on_off);
    uint_param(params, "rotate", cap.rotate, in<0, 3>);
    uint_param(params, "flip_mirror", cap.flip_mirror, in<0, 3>);
    uint_param(params, "crop_enable", cap.crop_enable, on_off);
    uint_param(params, "crop_x", cap.crop_x, in<0, 4096>);
    uint_param(params, "crop_y", cap.crop_y, in<0, 4096>);
    uint_param(params, "crop_width", cap.crop_width, in<0, 4096>);
    uint_param(params, "crop_height", cap.crop_height, in<0, 4096>);
    uint_param(params, "monochrome", cap.monochrome, on_off);
    config_normalize();
    config_save();
    request_pipeline_restart();
    reply.first = "text/html";
    reply.second = "succeed";
    return true;
}

bool web_manager::get_input(const std::string&, request_params, http_reply& reply, const std::string&,
                            const std::string&, uint64_t, int, uint32_t) {
    std::ostringstream out;
    out << xml_declaration << "<input>\r\n";
    write_input_xml(out, 0);
    out << "</input>\r\n";
    reply.first = "text/xml";
    reply.second = out.str();
    return true;
}

// Changes one OSD area, chosen by stream and area index. Unlike set_input, it reopens the OSD
// devices after saving instead of asking for a pipeline restart.
bool web_manager::set_osd(const std::string&, request_params params, http_reply& reply, const std::string&,
                          const std::string&, uint64_t, int, uint32_t) {
    int stream = clamped_index(params, "enc_chn", 1);
    int area = clamped_index(params, "osd_chn", 2);
    osd_config& osd = config_group(0).streams[stream].osd[area];
    // The keys replace out-of-range positions, alpha, font sizes and the
    // key colour as the pages expect.
    int_bool(params, "enable", osd.enable);
    int_param(params, "type", osd.type, any);
    int_param(params, "x", osd.x, any);
    int_param(params, "y", osd.y, any);
    int_param(params, "alpha", osd.alpha, any);
    int_param(params, "font_size", osd.font_size, any);
    uint_param(params, "color", osd.color, any);
    uint_param(params, "bcolor", osd.bcolor, any);
    if (text_param(params, "txt", osd.txt, web_osd_text_limit, free_text)) printf("txt:%s\n", osd.txt.get().c_str());
    // The OSD opens the logo inside the settings directory.
    text_param(params, "bmp", osd.bmp, web_name_limit, plain_file_name);
    config_normalize();
    config_save();
    osd_reopen_devices(false);
    reply.first = "text/html";
    reply.second = "succeed";
    return true;
}

bool web_manager::get_osd(const std::string&, request_params params, http_reply& reply, const std::string&,
                          const std::string&, uint64_t, int, uint32_t) {
    std::ostringstream out;
    out << xml_declaration << "<osd>\r\n";
    // The same limits as in set_osd, so equal enc_chn and osd_chn values address the same area in
    // both.
    write_osd_xml(out, 0, clamped_index(params, "enc_chn", 1), clamped_index(params, "osd_chn", 2));
    out << "</osd>\r\n";
    reply.first = "text/xml";
    reply.second = out.str();
    return true;
}

// Runs the requests that the parameters carry, one after the other; a missing one is skipped, and
// several may come together. The reply is set first because the serial command at the end may
// replace it.
bool web_manager::set_misc(const std::string&, request_params params, http_reply& reply, const std::string&,
                           const std::string&, uint64_t, int, uint32_t) {
    reply.first = "text/html";
    reply.second = "succeed";
    // Shared by the four lookups below and without an initial value, so each test reads it only
    // after find_param_uint has returned true.
    uint32_t v;
    // Smaller values are ignored, which keeps a zero or a short number from setting the clock.
    if (find_param_uint(params, "sync_time", v) && v > 1200000000u) set_clock_and_rtc(v);
    if (find_param_uint(params, "file_record", v)) set_record_request(v != 0 ? 1 : 0);
    if (find_param_uint(params, "mount_disk", v)) set_mount_request(v != 0 ? 1 : 0);
    // Here 0 asks for nothing, while file_record and mount_disk pass their 0 on as a request.
    if (find_param_uint(params, "rm_record_file", v) && v != 0) remove_record_files();
    uint32_t index = 0;
    find_param_uint(params, "index", index);
    // Too large an index falls back to 0 rather than to 20, unlike clamped_index.
    if (index > 20) index = 0;
    uint32_t tty_cmd;
    if (find_param_uint(params, "tty_cmd", tty_cmd)) {
        int result = tty_cmd_request(tty_cmd, index);
        // Only command 2 changes the answer: -1 gives "failed", 0 gives "is studying", and another
        // result leaves "succeed".
        if (tty_cmd == 2 && result == -1) reply.second = "failed";
        if (tty_cmd == 2 && result == 0) reply.second = "is studying";
    }
    return true;
}
