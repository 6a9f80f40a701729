// Stream outputs that are not built yet.
#include "core/placeholder.h"
#include "outputs/http_stream_buffers.h"
#include "outputs/muxer_manager.h"
#include "outputs/record_disk.h"
#include "outputs/sap.h"
#include "outputs/sdp_store.h"

void start_all_muxers() { placeholder("start_all_muxers"); }
void stop_all_muxers() { placeholder("stop_all_muxers"); }
int muxer_manager::rtmp_status(int) {
    placeholder("muxer_manager::rtmp_status");
    return 0;
}
void reset_flv_splitters() { placeholder("reset_flv_splitters"); }
void reset_fmp4_fragmenters() { placeholder("reset_fmp4_fragmenters"); }
void reset_ts_segment_buffers() { placeholder("reset_ts_segment_buffers"); }
void clean_fmp4_dir() { placeholder("clean_fmp4_dir"); }
void reset_sdp_table() { placeholder("reset_sdp_table"); }
void sap_mark_rebuild() { placeholder("sap_mark_rebuild"); }
int sap_announce() {
    placeholder("sap_announce");
    return 0;
}
int init_record_disk() {
    placeholder("init_record_disk");
    return 0;
}
