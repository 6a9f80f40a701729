// Stream outputs that are not built yet.
#include <string>

#include "core/placeholder.h"
#include "net/push_recorder.h"
#include "outputs/hls_publisher.h"
#include "outputs/muxer_manager.h"
#include "outputs/record_disk.h"
#include "outputs/record_time_name.h"
#include "outputs/recorder.h"
#include "outputs/sap.h"
#include "outputs/srt_muxer.h"
#include "outputs/udp_sender.h"

// Recording.
void record_sink(int stream, const uint8_t* bytes, int length) {
    placeholder("record_sink");
    push_record_add("record_sink", stream, bytes ? 0 : 1, bytes, length);
}
int init_record_disk() {
    placeholder("init_record_disk");
    return 0;
}

// UDP sender.
bool udp_sender::open(const char*, int) {
    placeholder("udp_sender::open");
    return true;
}
void udp_sender::set_rate(int) { placeholder("udp_sender::set_rate"); }
void udp_sender::start(const char*, int, int) { placeholder("udp_sender::start"); }
void udp_sender::push(const uint8_t* bytes, int length) {
    placeholder("udp_sender::push");
    push_record_add("udp_sender::push", 0, 0, bytes, length);
}
void udp_sender::stop() { placeholder("udp_sender::stop"); }

// SRT.
int srt_muxer::open(bool, int, const char*, int) {
    placeholder("srt_muxer::open");
    return 0;
}
int srt_muxer::send(const uint8_t*, int) {
    placeholder("srt_muxer::send");
    return 0;
}
void srt_muxer::close() { placeholder("srt_muxer::close"); }
int srt_muxer::last_error() const {
    placeholder("srt_muxer::last_error");
    return -1;
}

// HLS upload.
int hls_publisher::connect(const char*) {
    placeholder("hls_publisher::connect");
    return 0;
}
int hls_publisher::publish(const tuft::shared_buffer&) {
    placeholder("hls_publisher::publish");
    return 0;
}
void hls_publisher::close() { placeholder("hls_publisher::close"); }
std::string hls_publisher::status_text() const {
    placeholder("hls_publisher::status_text");
    return std::string();
}

// Push threads.
void muxer_manager::srt_thread(int) { placeholder("muxer_manager::srt_thread"); }

// SAP.
void sap_mark_rebuild() { placeholder("sap_mark_rebuild"); }
int sap_announce() {
    placeholder("sap_announce");
    return 0;
}

std::string record_time_name() {
    placeholder("record_time_name");
    return std::string();
}

uint32_t disk_total_mb() {
    placeholder("disk_total_mb");
    return 0;
}
uint32_t disk_free_mb() {
    placeholder("disk_free_mb");
    return 0;
}
void set_record_request(uint32_t start) { placeholder_call("set_record_request", std::to_string(start)); }
void set_mount_request(uint32_t mount) { placeholder_call("set_mount_request", std::to_string(mount)); }
void remove_record_files() { placeholder("remove_record_files"); }
