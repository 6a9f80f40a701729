/*
 * Passes the bytes a multiplexer produced to the network senders, with the stream index taken back
 * out of the opaque value. Each callback returns 0 whatever the sender did, so the multiplexer
 * sees no write error.
 */
#include "outputs/muxer_write_callbacks.h"

#include "net/rtsp_sessions.h"
#include "outputs/muxed_fanout.h"

int ts_output_write(void* opaque, uint8_t* bytes, int length) {
    ts_fanout(opaque_stream(opaque), bytes, length);
    return 0;
}

int rtp_video_write(void* opaque, uint8_t* bytes, int length) {
    rtsp_send_packet(opaque_stream(opaque), 1, bytes, length);
    return 0;
}

int rtp_audio_write(void* opaque, uint8_t* bytes, int length) {
    rtsp_send_packet(opaque_stream(opaque), 0, bytes, length);
    return 0;
}

int rtp_ts_write(void* opaque, uint8_t* bytes, int length) {
    rtp_ts_fanout(opaque_stream(opaque), bytes, length);
    return 0;
}
