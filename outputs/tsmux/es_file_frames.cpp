/*
 * Cuts elementary streams held wholly in memory into timestamped frames. read_es_file loads the
 * bytes, one of the three cutters turns them into a list, and es_interleave merges a video and an
 * audio list. Timestamps are computed from a running picture or sample count rather than by adding
 * rounded durations, so rounding errors do not build up. The frame rate and sample rate passed in
 * are divisors and must not be zero.
 */
#include "outputs/tsmux/es_file_frames.h"

#include <stdio.h>

#include <cstddef>
#include <cstring>


// Bytes are appended to whatever `out` already holds, and after a read error the part read so far
// stays there.
bool read_es_file(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

namespace {

struct nal {
    size_t start;  // of the start code
    size_t header;  // first byte after the start code
    size_t end;
};

std::vector<nal> split_nals(const std::vector<uint8_t>& s) {
    std::vector<nal> out;
    const size_t n = s.size();
    for (size_t i = 0; i + 3 <= n;) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A zero before 00 00 01 counts as part of a four-byte start code: for 00 00 00 01 at
            // offset 0 the match is at i = 1, start becomes 0 and header 4.
            const size_t start = i > 0 && s[i - 1] == 0 ? i - 1 : i;
            if (!out.empty()) out.back().end = start;
            // The end is provisional: the next start code shortens it, and the last unit keeps the
            // end of the data.
            out.push_back({start, i + 3, n});
            i += 3;
        } else {
            ++i;
        }
    }
    return out;
}

}  // namespace

// Frames as the encoders hand them over: a parameter-set header before each
// key picture, then the pictures, at the frame period.
std::vector<es_file_frame> es_video_frames(const std::vector<uint8_t>& s, bool hevc, int fps) {
    std::vector<es_file_frame> out;
    std::vector<uint8_t> params, picture;
    bool key = false, have_slice = false;
    int64_t index = 0;
    // Emits the collected picture and starts the next one. Without a slice it does nothing, so
    // parameter sets wait for their picture; those gathered for a picture that is not key are
    // discarded.
    auto finish = [&] {
        if (!have_slice) return;
        // At 30 frames per second picture 1 gets 10000000 + 33333 microseconds.
        const int64_t pts = k_es_file_first_us + index * 1000000 / fps;
        if (key && !params.empty()) out.push_back({true, 2, pts, params});
        out.push_back({true, key ? 1 : 0, pts, picture});
        params.clear();
        picture.clear();
        key = have_slice = false;
        ++index;
    };
    for (const nal& u : split_nals(s)) {
        // The slice test below reads the byte after the header, which is two bytes long in HEVC
        // and one in H.264, so shorter units are skipped.
        if (u.header >= u.end || (hevc && u.header + 2 >= u.end) || (!hevc && u.header + 1 >= u.end)) continue;
        const uint8_t h = s[u.header];
        // For example, an H.264 byte 0x67 gives type 7 and an HEVC byte 0x40 gives type 32, both
        // parameter sets.
        const int type = hevc ? (h >> 1) & 0x3f : h & 0x1f;
        const bool vcl = hevc ? type < 32 : (type >= 1 && type <= 5);
        const bool param = hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
        const bool delimiter = hevc ? type == 35 : type == 9;
        // The top bit is set on a picture's first slice: H.264 codes first macroblock 0 as a
        // single 1 bit, and HEVC has a flag there. Further slices join the same picture.
        const bool first_slice = vcl && (s[u.header + (hevc ? 2 : 1)] & 0x80);
        if ((param || delimiter || first_slice) && have_slice) finish();
        if (delimiter) continue;
        std::vector<uint8_t>& target = param ? params : picture;
        target.insert(target.end(), s.begin() + static_cast<ptrdiff_t>(u.start), s.begin() + static_cast<ptrdiff_t>(u.end));
        if (vcl) {
            have_slice = true;
            if (hevc ? (type >= 16 && type <= 21) : type == 5) key = true;
        }
    }
    // No later unit closes the last picture, so it is emitted here.
    finish();
    return out;
}

// ADTS AAC frames (1024 samples each).
std::vector<es_file_frame> es_aac_frames(const std::vector<uint8_t>& s, int rate) {
    std::vector<es_file_frame> out;
    int64_t samples = 0;
    for (size_t i = 0; i + 7 <= s.size();) {
        // The mask leaves out the MPEG version and CRC bits, so either value of both is accepted.
        if (s[i] != 0xff || (s[i + 1] & 0xf6) != 0xf0) {
            ++i;
            continue;
        }
        // The 13-bit length includes the header: bytes 0x80, 0x2e, 0x60 give 0 + 368 + 3 = 371.
        const size_t len = static_cast<size_t>((s[i + 3] & 3) << 11 | s[i + 4] << 3 | s[i + 5] >> 5);
        // A length below 7 cannot hold the header, and zero would never advance; a frame cut off
        // by the end of the data is left out.
        if (len < 7 || i + len > s.size()) break;
        out.push_back({false, 0, k_es_file_first_us + samples * 1000000 / rate,
                       std::vector<uint8_t>(s.begin() + static_cast<ptrdiff_t>(i), s.begin() + static_cast<ptrdiff_t>(i + len))});
        samples += 1024;
        i += len;
    }
    return out;
}

// MPEG audio frames (layers 1 to 3).
std::vector<es_file_frame> es_mpeg_audio_frames(const std::vector<uint8_t>& s) {
    static const int k_rates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    static const int k_kbps[2][3][16] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
    std::vector<es_file_frame> out;
    int64_t samples = 0;
    // An ID3v2 size has seven bits per byte and excludes the tag's ten-byte header: size bytes 0,
    // 0, 2, 1 mean 257, so scanning starts at 267.
    size_t i = 0;
    // An ID3v2 tag in front.
    if (s.size() > 10 && s[0] == 'I' && s[1] == 'D' && s[2] == '3')
        i = 10 + static_cast<size_t>((s[6] & 0x7f) << 21 | (s[7] & 0x7f) << 14 | (s[8] & 0x7f) << 7 | (s[9] & 0x7f));
    while (i + 4 <= s.size()) {
        if (s[i] != 0xff || (s[i + 1] & 0xe0) != 0xe0) {
            ++i;
            continue;
        }
        const int version = (s[i + 1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
        const int layer = 4 - ((s[i + 1] >> 1) & 3);
        const int bitrate_index = s[i + 2] >> 4, rate_index = (s[i + 2] >> 2) & 3, padding = (s[i + 2] >> 1) & 1;
        // Reserved and free-format values have no usable table entry, and a zero rate would divide
        // by zero; the search resumes one byte on.
        if (version == 1 || layer == 4 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) {
            ++i;
            continue;
        }
        const int rate = k_rates[version][rate_index];
        const int kbps = k_kbps[version == 3 ? 0 : 1][layer - 1][bitrate_index];
        size_t len;
        int count;
        if (layer == 1) {
            // Layer 1 counts in four-byte slots: 384 kbit/s at 48000 Hz is 96 slots, or 384 bytes.
            len = static_cast<size_t>((12 * kbps * 1000 / rate + padding) * 4);
            count = 384;
        } else {
            count = layer == 3 && version != 3 ? 576 : 1152;
            // Layer 3 at 128 kbit/s and 44100 Hz gives 144 * 128000 / 44100 = 417 bytes, 418 with
            // padding.
            len = static_cast<size_t>(count / 8 * kbps * 1000 / rate + padding);
        }
        if (len < 4 || i + len > s.size()) break;
        out.push_back({false, 0, k_es_file_first_us + samples * 1000000 / rate,
                       std::vector<uint8_t>(s.begin() + static_cast<ptrdiff_t>(i), s.begin() + static_cast<ptrdiff_t>(i + len))});
        samples += count;
        i += len;
    }
    return out;
}

// Both lists must already be in time order. Audio goes first only when strictly earlier, so a
// header and the key picture sharing its timestamp stay adjacent.
std::vector<es_file_frame> es_interleave(std::vector<es_file_frame> video, std::vector<es_file_frame> audio) {
    std::vector<es_file_frame> all;
    all.reserve(video.size() + audio.size());
    size_t a = 0;
    for (es_file_frame& v : video) {
        while (a < audio.size() && audio[a].pts < v.pts) all.push_back(std::move(audio[a++]));
        all.push_back(std::move(v));
    }
    while (a < audio.size()) all.push_back(std::move(audio[a++]));
    return all;
}
