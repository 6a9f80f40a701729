// Recording of the main stream's transport stream to the disk.
#pragma once
#include <cstdint>

// Every block of the transport-stream output of both streams; only stream 0
// is kept, and a call without bytes cuts the file.
void record_sink(int stream, const uint8_t* bytes, int length);
// Requests for the recorder thread (0 stop / unmount, 1 start / mount);
// they return at once.
void set_record_request(uint32_t start);
void set_mount_request(uint32_t mount);
// Deletes every recorded file on the recording disk, on the caller's thread.
void remove_record_files();
