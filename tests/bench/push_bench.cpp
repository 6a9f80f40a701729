// CPU use of the push threads: the "rtmp" and "hls.publish" threads of a
// stream while their queues are empty, and the "rtmp" thread pushing an
// H.264 stream at 8 Mbit/s to an RTMP server (tests/bench/push_nginx_bench.sh
// starts a local nginx and runs this with its URL).
//   push_bench                      idle threads, 5 s
//   push_bench rtmp://127.0.0.1:19350/live/b FILE.h264
// FILE is an Annex B H.264 stream with access unit delimiters at 30 frames/s.
#include <stdio.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "core/config_records.h"
#include "outputs/muxer_manager.h"
#include "outputs/push_seams.h"
#include "tests/bench/thread_cpu.h"

namespace {

struct frame {
    std::vector<uint8_t> bytes;
    int kind;
};

// Access units split at their delimiters; parameter sets become a frame of
// their own (kind 2) before the key picture, as the encoders give them.
std::vector<frame> read_frames(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<size_t> starts;  // NAL starts (after 00 00 01)
    for (size_t i = 0; i + 3 < all.size(); ++i)
        if (all[i] == 0 && all[i + 1] == 0 && all[i + 2] == 1) starts.push_back(i + 3);
    std::vector<frame> frames;
    frame headers{{}, 2}, picture{{}, 0};
    auto flush = [&] {
        if (!headers.bytes.empty()) frames.push_back(headers);
        if (!picture.bytes.empty()) frames.push_back(picture);
        headers.bytes.clear();
        picture = frame{{}, 0};
    };
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t b = starts[k], e = k + 1 < starts.size() ? starts[k + 1] - 3 : all.size();
        const int type = all[b] & 0x1f;
        if (type == 9) {
            flush();
            continue;
        }
        frame& to = (type == 7 || type == 8) ? headers : picture;
        if (type == 5) picture.kind = 1;
        static const uint8_t sc[] = {0, 0, 0, 1};
        to.bytes.insert(to.bytes.end(), sc, sc + 4);
        to.bytes.insert(to.bytes.end(), all.begin() + long(b), all.begin() + long(e));
    }
    flush();
    return frames;
}

}  // namespace

int main(int argc, char** argv) {
    config_set_defaults();
    auto& sc = config_stream(0);
    sc.venc_codec = 96;
    sc.venc_width = 1280;
    sc.venc_height = 720;
    sc.venc_framerate = 30;
    sc.venc_bitrate = 8000;
    sc.http_ts_enable = sc.http_flv_enable = sc.http_fmp4_enable = sc.rtsp_enable = 0;
    config_system().video_only = 1;
    muxer_manager& m = muxer_manager::instance();
    using clock_type = std::chrono::steady_clock;

    if (argc < 3) {
        sc.rtmp_publish_enable = 1;
        sc.rtmp_publish_uri.assign("rtmp://127.0.0.1:1/live/0");
        sc.hls_publish_enable = 1;
        muxer_manager::seams().probe = [](int, const std::string&) { return true; };
        m.start(0, 0);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto a = thread_cpu_ns();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const auto b = thread_cpu_ns();
        printf("idle rtmp0: %.1f us CPU per second\n", cpu_us_per_s(a, b, "rtmp0", 5));
        printf("idle hls.publish0: %.1f us CPU per second\n", cpu_us_per_s(a, b, "hls.publish0", 5));
        m.stop(0, 0);
        return 0;
    }

    const std::vector<frame> frames = read_frames(argv[2]);
    if (frames.empty()) {
        fprintf(stderr, "no frames in %s\n", argv[2]);
        return 1;
    }
    sc.rtmp_publish_enable = 1;
    sc.rtmp_publish_uri.assign(argv[1]);
    muxer_manager::seams().probe = [](int, const std::string&) { return true; };
    m.start(0, 0);
    const auto t0 = clock_type::now();
    auto a = thread_cpu_ns();
    size_t bytes = 0;
    int pictures = 0;
    for (const frame& f : frames) {
        m.push_video(0, 96, f.bytes.data(), int(f.bytes.size()), f.kind, 1000000 + pictures * 33333LL);
        bytes += f.bytes.size();
        if (f.kind == 2) continue;
        ++pictures;
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(pictures * 33333LL));
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    const auto b = thread_cpu_ns();
    printf("rtmp0 pushing %.2f Mbit/s for %.1f s: %.1f us CPU per second, status %d, %zu left queued\n",
           bytes * 8 / seconds / 1e6, seconds, cpu_us_per_s(a, b, "rtmp0", seconds), muxer_manager::rtmp_status(0),
           m.rtmp_queue(0).size());
    m.stop(0, 0);
    return 0;
}
