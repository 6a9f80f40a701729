// Buffers between the FLV, fragmented-MP4 and HLS transport-stream outputs
// and the HTTP streams: they turn the multiplexers' bytes into tags,
// fragments and segments (flv_tag_splitter.h, fmp4_fragmenter.h,
// ts_segment_buffer.h hold the buffers themselves).
#pragma once
#include <cstdint>

// Write callbacks (opaque value: the stream index); they return 0.
int flv_split_write(void* opaque, uint8_t* bytes, int length);
int fmp4_write(void* opaque, uint8_t* bytes, int length);
// No bytes: closes the segment, `length` being its duration in microseconds.
int ts_segment_write(void* opaque, uint8_t* bytes, int length);

// Both streams' buffers; the pipeline loop resets them before every pass.
void reset_flv_splitters();
void reset_fmp4_fragmenters();
void reset_ts_segment_buffers();
// The two streams of one input.
void reset_flv_splitters(int input);
void reset_fmp4_fragmenters(int input);
void reset_ts_segment_buffers(int input);
// One stream's buffer, after a failed write closed its output (an index of
// 2 or more resets stream 0).
void reset_flv_splitter(int stream);
void reset_fmp4_fragmenter(int stream);
// Removes the regular files of the HLS fMP4 directory.
void clean_fmp4_dir();
