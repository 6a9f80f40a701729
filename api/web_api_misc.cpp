/*
 * Passes clock, recording, disk and deletion requests from the web on to the device and recorder
 * functions, one after the other, skipping those whose parameter is missing.
 */
#include "api/web_api_misc.h"

#include "device/time_clock.h"
#include "outputs/recorder.h"

bool web_set_misc(const std::string&, request_params params, http_reply& reply, const std::string&,
                  const std::string&, uint64_t, int, uint32_t) {
    reply.first = "text/html";
    reply.second = "succeed";
    uint32_t v = 0;
    if (find_param_uint(params, "sync_time", v) && v > 1200000000) set_clock_and_rtc(v);
    if (find_param_uint(params, "file_record", v)) set_record_request(v != 0 ? 1 : 0);
    if (find_param_uint(params, "mount_disk", v)) set_mount_request(v != 0 ? 1 : 0);
    // Here 0 asks for nothing, while the two requests above pass their 0 on.
    if (find_param_uint(params, "rm_record_file", v) && v != 0) remove_record_files();
    return true;
}

void register_misc_api(http_service& router) {
    router.add_handler("/set_time", web_set_misc);
    router.add_handler("/set_misc", web_set_misc);
}
