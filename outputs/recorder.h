// Recording of the main stream's transport stream to the disk.
#pragma once
#include <cstdint>

// Every block of the transport-stream output of both streams; only stream 0
// is kept, and a call without bytes cuts the file.
void record_sink(int stream, const uint8_t* bytes, int length);
