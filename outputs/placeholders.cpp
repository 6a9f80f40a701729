// Stream outputs that are not built yet.
#include <string>

#include "core/placeholder.h"
#include "net/push_recorder.h"
#include "outputs/hls_publisher.h"
#include "outputs/muxer_manager.h"
#include "outputs/record_disk.h"
#include "outputs/record_time_name.h"
#include "outputs/recorder.h"

// Recording.
void record_sink(int stream, const uint8_t* bytes, int length) {
    placeholder("record_sink");
    // Null bytes stand for a file cut and are recorded with 1 in the third argument; data is
    // recorded with 0.
    push_record_add("record_sink", stream, bytes ? 0 : 1, bytes, length);
}
int init_record_disk() {
    placeholder("init_record_disk");
    return 0;
}

// HLS upload.
int hls_publisher::connect(const char*) {
    placeholder("hls_publisher::connect");
    // hls_thread repeats connect only while the result is negative, so 0 ends its retry loop at
    // the first attempt.
    return 0;
}
int hls_publisher::publish(const tuft::shared_buffer&) {
    // A result that is not negative keeps hls_thread from closing the connection, and it goes on
    // to the next segment.
    placeholder("hls_publisher::publish");
    return 0;
}
void hls_publisher::close() { placeholder("hls_publisher::close"); }
std::string hls_publisher::status_text() const {
    placeholder("hls_publisher::status_text");
    return std::string();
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
// The argument is turned into text so that its value is passed on together with the name.
void set_record_request(uint32_t start) { placeholder_call("set_record_request", std::to_string(start)); }
void set_mount_request(uint32_t mount) { placeholder_call("set_mount_request", std::to_string(mount)); }
void remove_record_files() { placeholder("remove_record_files"); }
