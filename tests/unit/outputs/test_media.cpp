/*
 * Builds short synthetic streams with the ffmpeg tool, reads them back through libavformat
 * demuxers and returns them as lists of timestamped test_frame. test_video and test_audio each
 * look in a static map keyed by their arguments and, on a miss, encode, split and store the
 * result, all while holding media_lock. The encoded files stay in one shared directory, where
 * test_video_file and test_audio_file rebuild a path from the same arguments, so the file is there
 * only after the matching list was asked for. The remaining helpers merge frame lists, write bytes
 * and run ffprobe or ffmpeg on finished outputs, judging them by exit status and printed text.
 */
#include "unit/outputs/test_media.h"
#include "unit/test_tools.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

std::string run_capture(const std::string& command, int* status = nullptr) {
    return test_command_output(command, status);
}

// The media files live as long as the test binary.
temp_dir& media_dir() {
    // Built on the first call, so a run that needs no media makes no directory. If the constructor
    // throws, the static stays unbuilt and the next call tries again.
    static temp_dir d;
    return d;
}

bool make_file(const std::string& args, const std::string& path) {
    // The command goes through a shell: args is passed as it stands, path is put in single quotes
    // and so must not hold one. Joining stderr to stdout puts ffmpeg's own messages into out for
    // the report below.
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" + path + "' 2>&1";
    int status = 0;
    const std::string out = run_capture(cmd, &status);
    if (status != 0) fprintf(stderr, "%s\n%s\n", cmd.c_str(), out.c_str());
    return status == 0;
}

// Start codes of an Annex B unit: (position of the start code, NAL type byte position).
std::vector<std::pair<size_t, size_t>> nal_units(const std::vector<uint8_t>& b) {
    std::vector<std::pair<size_t, size_t>> out;
    // The bound keeps the type byte at i + 3 inside the buffer, so a start code at the very end
    // with nothing after it is not listed.
    for (size_t i = 0; i + 3 < b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            // A zero just before the three-byte code makes it a four-byte one. For 00 00 00 01 67
            // the match is at i = 1, giving start 0 and type position 4.
            size_t start = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
            out.push_back({start, i + 3});
            // Together with the loop's ++i this lands on the type byte.
            i += 2;
        }
    }
    return out;
}

// Parameter sets before the first slice of a key picture.
std::vector<uint8_t> header_of(int codec, const std::vector<uint8_t>& au) {
    // npos marks that no parameter set was seen yet; without a slice the header runs to the end of
    // the unit.
    size_t begin = std::string::npos, end = au.size();
    for (auto& n : nal_units(au)) {
        const uint8_t h = au[n.second];
        // H.264 keeps the type in the low five bits (0x67 gives 7, SPS), H.265 in the six bits
        // above the lowest one (0x40 gives 32, VPS).
        const int type = codec == 96 ? (h & 0x1F) : ((h >> 1) & 0x3F);
        const bool param = codec == 96 ? type == 7 : type == 32;
        const bool slice = codec == 96 ? (type >= 1 && type <= 5) : type <= 31;
        if (param && begin == std::string::npos) begin = n.first;
        // The first slice ends the search. Units between the first parameter set and this slice,
        // such as the PPS, are kept, while a delimiter ahead of the set is left out.
        if (slice) {
            end = n.first;
            break;
        }
    }
    // Also reached when a slice comes before the first parameter set, because the loop stops at
    // that slice.
    if (begin == std::string::npos) return {};
    return std::vector<uint8_t>(au.begin() + begin, au.begin() + end);
}

// Returns one test_frame per packet, or an empty list when the file can't be opened. Video frames
// leave with pts still 0 and test_video fills it in; audio frames get theirs here.
std::vector<test_frame> demux(const std::string& path, const char* format, bool video, int codec,
                              std::vector<uint8_t>* extradata = nullptr) {
    std::vector<test_frame> frames;
    AVFormatContext* ctx = nullptr;
    const AVInputFormat* fmt = av_find_input_format(format);
    if (avformat_open_input(&ctx, path.c_str(), fmt, nullptr) < 0) return frames;
    if (extradata && ctx->nb_streams > 0) {
        // Fills codecpar, extradata included. Packets it reads ahead are queued by libavformat, so
        // the loop below still starts with the first one.
        avformat_find_stream_info(ctx, nullptr);
        AVCodecParameters* par = ctx->streams[0]->codecpar;
        extradata->assign(par->extradata, par->extradata + par->extradata_size);
    }
    AVPacket* pkt = av_packet_alloc();
    int index = 0;
    while (av_read_frame(ctx, pkt) >= 0) {
        test_frame f;
        f.video = video;
        // Copied because av_packet_unref gives up the packet's data before the next read.
        f.bytes.assign(pkt->data, pkt->data + pkt->size);
        if (video) {
            f.kind = (pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
            frames.push_back(f);
        } else {
            // Raw audio demuxers give no usable times: count samples.
            AVStream* st = ctx->streams[pkt->stream_index];
            // The fallback also keeps the division below from seeing a zero rate.
            const int rate = st->codecpar->sample_rate > 0 ? st->codecpar->sample_rate : 48000;
            // Samples per frame of each codec. The time is computed from the index instead of
            // summed, so rounding does not build up: AAC frame 2 at 48000 Hz is 2 * 1024 * 1000000
            // / 48000 = 42666 us after the base.
            const int samples = codec == 4 || codec == 6 ? 1152 : codec == 7 ? 1536 : codec == 10 ? 960 : 1024;
            f.pts = test_base_us + int64_t(index) * samples * 1000000 / rate;
            frames.push_back(f);
        }
        ++index;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    (void)codec;
    return frames;
}

// Guards both caches. References handed out stay valid after it is released, since std::map never
// moves its elements and nothing is erased.
std::mutex media_lock;

}  // namespace

temp_dir::temp_dir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array, and the pointer it
    // returns points into it; path_ takes a copy.
    char tmpl[] = "/tmp/outputs_test_XXXXXX";
    const char* p = mkdtemp(tmpl);
    if (!p) throw std::runtime_error("mkdtemp");
    path_ = p;
}

temp_dir::~temp_dir() {
    if (getenv("OUTPUTS_TEST_KEEP")) return;  // for looking at what a failing test produced
    // FTW_DEPTH visits the contents before their directory, which remove() can delete only when
    // empty. FTW_PHYS keeps the walk from following symbolic links out of the tree.
    nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

namespace {
// Serves as cache key and as file name stem, so an argument that changes the encode must appear
// here or two streams would share one entry. The defaults with codec 96 give 96_4_25_320x240_0.
std::string video_key(int codec, int seconds, int fps, int width, int height, int kbps) {
    return std::to_string(codec) + "_" + std::to_string(seconds) + "_" + std::to_string(fps) + "_" +
           std::to_string(width) + "x" + std::to_string(height) + "_" + std::to_string(kbps);
}
}  // namespace

std::string test_video_file(int codec, int seconds, int fps, int width, int height, int kbps) {
    // Codecs other than 96 and 1002 are taken as H.265, as in test_video.
    const char* ext = codec == 96 ? ".h264" : codec == 1002 ? ".mjpeg" : ".hevc";
    return media_dir().file(video_key(codec, seconds, fps, width, height, kbps) + ext);
}

std::string test_audio_file(int selector, int rate, int seconds) {
    const char* ext = selector == 4 ? "mp3" : selector == 6 ? "mp2" : selector == 7 ? "ac3" : selector == 8 ? "alaw"
                      : selector == 9 ? "mulaw" : selector == 10 ? "ogg" : "aac";
    return media_dir().file("audio_" + std::to_string(selector) + "_" + std::to_string(rate) + "_" +
                            std::to_string(seconds) + "." + ext);
}

const std::vector<test_frame>& test_video(int codec, int seconds, int fps, int width, int height, int kbps) {
    std::lock_guard<std::mutex> g(media_lock);
    static std::map<std::string, std::vector<test_frame>> cache;
    const std::string key = video_key(codec, seconds, fps, width, height, kbps);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    const std::string path = test_video_file(codec, seconds, fps, width, height, kbps);
    // With kbps 0 the rate options are left out and the encoder's default applies. Otherwise the
    // buffer size equals one second at the target rate.
    const std::string src = "-f lavfi -i testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                            ":rate=" + std::to_string(fps) + " -t " + std::to_string(seconds) + " -pix_fmt yuv420p " +
                            (kbps ? "-b:v " + std::to_string(kbps) + "k -maxrate " + std::to_string(kbps) +
                                        "k -bufsize " + std::to_string(kbps) + "k "
                                  : std::string());
    // A group as many pictures long as the frame rate gives one key picture a second.
    const std::string gop = std::to_string(fps);
    // The H.264 and H.265 branches repeat the parameter sets at each key picture, where header_of
    // looks for them. They use no B-frames, so packet order is display order and the times below
    // can be counted by index.
    bool ok;
    if (codec == 1002)
        ok = make_file(src + "-c:v mjpeg -pix_fmt yuvj420p -huffman default -q:v 5 -f mjpeg", path);
    else if (codec == 96)
        ok = make_file(src + "-c:v libx264 -preset ultrafast -g " + gop + " -bf 0 -x264-params repeat-headers=1 -f h264",
                       path);
    else
        ok = make_file(src + "-c:v libx265 -preset ultrafast -x265-params keyint=" + gop + ":min-keyint=" + gop +
                           ":bframes=0:repeat-headers=1:log-level=error -f hevc",
                       path);
    std::vector<test_frame> frames;
    if (ok) {
        int n = 0;
        const char* format = codec == 96 ? "h264" : codec == 1002 ? "mjpeg" : "hevc";
        for (auto& f : demux(path, format, true, codec)) {
            // Picture 3 at 25 fps gets 10000000 + 3 * 1000000 / 25 = 10120000.
            f.pts = test_base_us + int64_t(n++) * 1000000 / fps;
            if (codec == 1002) f.kind = 1;  // every picture whole; no header ahead of it
            // The header goes in front of its key picture with the same pts. It is a copy: the key
            // picture's own bytes keep their parameter sets.
            if (f.kind == 1 && codec != 1002) {
                test_frame h;
                h.kind = 2;
                h.pts = f.pts;
                h.bytes = header_of(codec, f.bytes);
                frames.push_back(h);
            }
            frames.push_back(f);
        }
    }
    // A failed encode is stored too, as an empty list, so later calls with these arguments return
    // it without running ffmpeg again.
    return cache[key] = frames;
}

const std::vector<test_frame>& test_audio(int selector, int rate, int seconds) {
    std::lock_guard<std::mutex> g(media_lock);
    static std::map<std::string, std::vector<test_frame>> cache;
    const std::string key = std::to_string(selector) + "_" + std::to_string(rate) + "_" + std::to_string(seconds);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    const bool g711 = selector == 8 || selector == 9;
    std::string src = "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) + " -t " +
                      std::to_string(seconds) + " -ac " + (g711 ? "1" : "2") + " ";
    std::string args, ext, format;
    switch (selector) {
    case 4: args = "-c:a libmp3lame -b:a 128k -write_xing 0 -f mp3"; ext = "mp3"; format = "mp3"; break;
    // The mp3 demuxer reads Layer II as well, hence the different format name.
    case 6: args = "-c:a mp2 -b:a 128k -f mp2"; ext = "mp2"; format = "mp3"; break;
    case 7: args = "-c:a ac3 -b:a 128k -f ac3"; ext = "ac3"; format = "ac3"; break;
    case 8: args = "-c:a pcm_alaw -f alaw"; ext = "alaw"; format = "alaw"; break;
    case 9: args = "-c:a pcm_mulaw -f mulaw"; ext = "mulaw"; format = "mulaw"; break;
    case 10: args = "-c:a libopus -b:a 128k -f ogg"; ext = "ogg"; format = "ogg"; break;
    default: args = "-c:a aac -b:a 128k -f adts"; ext = "aac"; format = "aac"; break;
    }
    const std::string path = test_audio_file(selector, rate, seconds);
    std::vector<test_frame> frames;
    if (make_file(src + args, path)) {
        // Raw G.711 has no frame boundaries to demux, so the file is read whole and cut here.
        if (g711) {
            // Raw G.711: 20 ms frames.
            FILE* f = fopen(path.c_str(), "rb");
            std::vector<uint8_t> all;
            if (f) {
                uint8_t buf[4096];
                size_t n;
                while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.insert(all.end(), buf, buf + n);
                fclose(f);
            }
            // One mono sample is one byte, so 8000 Hz gives 160 bytes per frame. A shorter rest at
            // the end is dropped by the loop condition.
            const size_t step = rate / 50;
            for (size_t off = 0, i = 0; off + step <= all.size(); off += step, ++i) {
                test_frame t;
                t.video = false;
                t.pts = test_base_us + int64_t(i) * 20000;
                t.bytes.assign(all.begin() + off, all.begin() + off + step);
                frames.push_back(t);
            }
        } else {
            frames = demux(path, format.c_str(), false, selector);
        }
    }
    return cache[key] = frames;
}

std::vector<uint8_t> test_opus_extradata(int rate) {
    // Run for its side effect of creating the file. It uses the default of 4 seconds, which the
    // "_4" in the name below must match.
    test_audio(10, rate);
    std::vector<uint8_t> extradata;
    demux(media_dir().file("audio_10_" + std::to_string(rate) + "_4.ogg"), "ogg", false, 10, &extradata);
    return extradata;
}

std::vector<test_frame> interleave(const std::vector<test_frame>& a, const std::vector<test_frame>& b) {
    std::vector<test_frame> out(a);
    out.insert(out.end(), b.begin(), b.end());
    // Stability matters: entries of a stay ahead of those of b on equal times, and a header stays
    // ahead of the key picture that shares its pts.
    std::stable_sort(out.begin(), out.end(), [](const test_frame& x, const test_frame& y) { return x.pts < y.pts; });
    return out;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    // An empty vector still creates the file or cuts an existing one to zero length.
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::string ffprobe_flat(const std::string& path, const std::string& extra_args) {
    return run_capture("ffprobe -v error " + extra_args + " -show_streams -show_programs -show_format -of flat '" +
                       path + "' 2>/dev/null");
}

bool ffmpeg_decodes(const std::string& input_args) {
    int status = 0;
    const std::string errors =
        run_capture("ffmpeg -nostdin -hide_banner -v error " + input_args + " -f null - 2>&1", &status);
    if (!errors.empty()) fprintf(stderr, "decode errors: %s\n", errors.c_str());
    // Both checks are needed, as ffmpeg can report decode errors and still exit with 0.
    return status == 0 && errors.empty();
}

int decoded_frames(const std::string& input_args, const char* stream_selector) {
    // -count_frames makes ffprobe decode the stream, and csv=p=0 prints the bare number without a
    // section name, so atoi can read it directly.
    const std::string out = run_capture("ffprobe -v error " + input_args + " -count_frames -select_streams " +
                                        stream_selector + " -show_entries stream=nb_read_frames -of csv=p=0 2>/dev/null");
    return out.empty() ? -1 : atoi(out.c_str());
}

std::string flat_value(const std::string& flat, const std::string& key) {
    const std::string needle = key + "=";
    size_t pos = 0;
    while ((pos = flat.find(needle, pos)) != std::string::npos) {
        // Only a match at the start of a line counts, so the key must be the full dotted name:
        // "width" does not match inside "streams.stream.0.width=320".
        if (pos == 0 || flat[pos - 1] == '\n') {
            const size_t start = pos + needle.size();
            const size_t end = flat.find('\n', start);
            std::string v = flat.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // The size check keeps a single quote character from counting as both the opening and
            // the closing one.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
        pos += needle.size();
    }
    return std::string();
}
