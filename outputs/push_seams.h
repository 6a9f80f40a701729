// Replaceable steps of the push threads, for tests: each empty function
// means the real step (probe, pause on the stop signal, output 2, the HLS
// uploader). Set them before the stream starts, reset after it stopped.
#pragma once
#include <functional>
#include <string>

#include "core/buffer.h"

struct push_seams {
    // Reachability of output 2's server.
    std::function<bool(int stream, const std::string& url)> probe;
    // Waits `ms` or until the stream stops; true when it stopped.
    std::function<bool(int stream, int ms)> pause;
    // One RTMP queue entry to output 2 (key 3 audio, else video).
    std::function<int(int stream, const tuft::shared_buffer& entry)> rtmp_write;
    std::function<int(int stream, const std::string& url)> hls_connect;
    std::function<int(int stream, const tuft::shared_buffer& segment)> hls_publish;
    std::function<void(int stream)> hls_close;
};
