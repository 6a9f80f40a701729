// Network services that are not built yet.
#include <stdio.h>

#include "core/placeholder.h"
#include "net/broadcast.h"
#include "net/discover.h"
#include "net/hls_playlist.h"
#include "net/http_stream.h"
#include "net/profile_names.h"
#include "net/push_recorder.h"
#include "net/rtsp_manager.h"
#include "net/rtsp_sessions.h"
#include "core/config_records.h"

int start_rtsp_manager() {
    placeholder("start_rtsp_manager");
    printf("rtsp:%d\n", 554);
    return 0;
}
void rtsp_close_all() { placeholder("rtsp_close_all"); }
void rtsp_send_packet(int stream, int track, const uint8_t* packet, int length) {
    placeholder("rtsp_send_packet");
    push_record_add("rtsp_send_packet", stream, track, packet, length);
}
void start_discover() { placeholder("start_discover"); }
void start_broadcast() { placeholder("start_broadcast"); }
void web_push_ts(int stream, const uint8_t* bytes, int length) {
    placeholder("web_push_ts");
    push_record_add("web_push_ts", stream, 0, bytes, length);
}
void web_push_jpeg(int stream, const uint8_t* bytes, int length) {
    placeholder("web_push_jpeg");
    push_record_add("web_push_jpeg", stream, 0, bytes, length);
}
void web_push_flv(int stream, const uint8_t* bytes, int length, int kind) {
    placeholder("web_push_flv");
    push_record_add("web_push_flv", stream, kind, bytes, length);
}
void web_push_fmp4(int stream, const uint8_t* bytes, int length, int kind) {
    placeholder("web_push_fmp4");
    push_record_add("web_push_fmp4", stream, kind, bytes, length);
}
void web_push_private(int stream, const uint8_t* bytes, int length) {
    placeholder("web_push_private");
    push_record_add("web_push_private", stream, 0, bytes, length);
}
int web_update_hls(int stream, const tuft::shared_buffer& segment) {
    placeholder("web_update_hls");
    push_record_add("web_update_hls", stream, 0, segment.data(), static_cast<int>(segment.size()),
                    static_cast<uint32_t>(segment.word(4)), segment.pts);
    return 0;
}
const char* profile_name(const uint32_t*) {
    placeholder("profile_name");
    return "Unknow";
}
