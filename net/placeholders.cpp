// Network services that are not built yet.
#include <stdio.h>

#include "core/placeholder.h"
#include "net/broadcast.h"
#include "net/discover.h"
#include "net/hls_playlist.h"
#include "net/http_stream.h"
#include "net/profile_names.h"
#include "net/rtsp_manager.h"
#include "net/rtsp_sessions.h"
#include "net/web_manager.h"
#include "core/config_records.h"

int start_web_manager() {
    placeholder("start_web_manager");
    printf("http:%d\n", config_system().option_http_port);
    return 0;
}
void web_close_all() { placeholder("web_close_all"); }
int start_rtsp_manager() {
    placeholder("start_rtsp_manager");
    printf("rtsp:%d\n", 554);
    return 0;
}
void rtsp_close_all() { placeholder("rtsp_close_all"); }
void rtsp_send_packet(int, int, const uint8_t*, int) { placeholder("rtsp_send_packet"); }
void start_discover() { placeholder("start_discover"); }
void start_broadcast() { placeholder("start_broadcast"); }
void web_push_ts(int, const uint8_t*, int) { placeholder("web_push_ts"); }
void web_push_jpeg(int, const uint8_t*, int) { placeholder("web_push_jpeg"); }
void web_push_flv(int, const uint8_t*, int, int) { placeholder("web_push_flv"); }
void web_push_fmp4(int, const uint8_t*, int, int) { placeholder("web_push_fmp4"); }
void web_push_private(int, const uint8_t*, int) { placeholder("web_push_private"); }
int web_update_hls(int, const tuft::shared_buffer&) {
    placeholder("web_update_hls");
    return 0;
}
const char* profile_name(const uint32_t*) {
    placeholder("profile_name");
    return "Unknow";
}
