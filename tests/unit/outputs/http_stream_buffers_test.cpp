// The FLV tag splitter, the fMP4 fragmenter and the TS segment buffer: the
// units they cut from real FFmpeg output do not depend on how the bytes were
// split into writes, and the hand-made cases of each rule.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/file_utils.h"
#include "net/push_recorder.h"
#include "outputs/flv_tag_splitter.h"
#include "outputs/fmp4_fragmenter.h"
#include "outputs/http_stream_buffers.h"
#include "outputs/muxer_write_callbacks.h"
#include "outputs/ts_segment_buffer.h"
#include "unit/core/config_test_env.h"
#include "unit/net/http_stream_media.h"
#include "unit/outputs/test_media.h"

namespace {

using bytes = std::vector<uint8_t>;

struct unit {
    int kind;
    bytes data;
    bool operator==(const unit& o) const { return kind == o.kind && data == o.data; }
};

const bytes& media(const std::string& name, const std::string& output_args) {
    return stream_media(name, output_args);
}

// Feeds `data` in pieces of random length (1 to `largest` bytes), seeded.
template <typename Write>
void feed_in_pieces(const bytes& data, unsigned seed, size_t largest, Write write) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> length(1, largest);
    for (size_t at = 0; at < data.size();) {
        const size_t n = std::min(length(random), data.size() - at);
        write(data.data() + at, static_cast<int>(n));
        at += n;
    }
}

// The ways a stream is cut into writes in the tests below: whole, the
// multiplexer's usual 32 KiB blocks, random pieces of different sizes, and
// single bytes.
struct cutting {
    const char* name;
    unsigned seed;
    size_t largest;
};
const cutting cuttings[] = {
    {"whole", 0, 0}, {"blocks", 0, 32768}, {"random_small", 1, 100}, {"random_large", 2, 70000}, {"bytes", 0, 1},
};

template <typename Write>
void feed(const bytes& data, const cutting& c, Write write) {
    if (c.largest == 0) {
        write(data.data(), static_cast<int>(data.size()));
    } else if (c.seed == 0) {
        for (size_t at = 0; at < data.size(); at += c.largest)
            write(data.data() + at, static_cast<int>(std::min(c.largest, data.size() - at)));
    } else {
        feed_in_pieces(data, c.seed, c.largest, write);
    }
}

std::vector<unit> flv_units(const bytes& file, const cutting& c) {
    std::vector<unit> units;
    flv_tag_splitter splitter([&](const uint8_t* b, int n, int kind) { units.push_back({kind, bytes(b, b + n)}); });
    feed(file, c, [&](const uint8_t* b, int n) { splitter.write(b, n); });
    return units;
}

std::vector<unit> fmp4_units(const bytes& file, const cutting& c) {
    std::vector<unit> units;
    fmp4_fragmenter f([&](const uint8_t* b, int n, int kind) { units.push_back({kind, bytes(b, b + n)}); });
    feed(file, c, [&](const uint8_t* b, int n) { f.write(b, n); });
    return units;
}

// Tag types of a header block (after the 13-byte file header).
std::vector<int> header_tag_types(const bytes& block) {
    std::vector<int> types;
    for (size_t at = 13; at + 11 <= block.size();) {
        types.push_back(block[at]);
        at += ((size_t(block[at + 1]) << 16) | (size_t(block[at + 2]) << 8) | block[at + 3]) + 15;
    }
    return types;
}

bytes tag(uint8_t type, const bytes& data) {
    const size_t d = data.size();
    bytes t(11 + d + 4, 0);
    t[0] = type;
    t[1] = uint8_t(d >> 16);
    t[2] = uint8_t(d >> 8);
    t[3] = uint8_t(d);
    std::copy(data.begin(), data.end(), t.begin() + 11);
    const size_t previous = 11 + d;
    for (int i = 0; i < 4; ++i) t[11 + d + size_t(i)] = uint8_t(previous >> (8 * (3 - i)));
    return t;
}

bytes box(const char* type, size_t size, uint8_t fill = 0) {
    bytes b(size, fill);
    b[0] = uint8_t(size >> 24);
    b[1] = uint8_t(size >> 16);
    b[2] = uint8_t(size >> 8);
    b[3] = uint8_t(size);
    for (int i = 0; i < 4; ++i) b[4 + i] = uint8_t(type[i]);
    return b;
}

bytes join(std::initializer_list<bytes> parts) {
    bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const bytes flv_file_header = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};

}  // namespace

// Real FLV files with the audio codecs of the appliance: whatever the
// cutting, the same header block and the same single tags; nothing lost; the
// header block holds exactly the script tag and the codec configuration
// tags, so the first media tag is never swallowed (MP3 and G.711 audio have
// no configuration tag).
TEST(flv_tag_splitter, real_files_give_the_same_units_however_cut) {
    struct file_case {
        const char* name;
        const char* args;
        std::vector<int> header_types;  // script 18, video 9, audio 8
    } files[] = {
        {"aac.flv", "-c:a aac -f flv", {18, 9, 8}},
        {"mp3.flv", "-c:a libmp3lame -ar 44100 -f flv", {18, 9}},
        {"alaw.flv", "-c:a pcm_alaw -ar 8000 -ac 1 -f flv", {18, 9}},
        {"video.flv", "-an -f flv", {18, 9}},
        {"audio.flv", "-vn -c:a aac -f flv", {18, 8}},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const bytes& file = media(f.name, f.args);
        ASSERT_GT(file.size(), 1000u);
        const auto reference = flv_units(file, cuttings[0]);
        ASSERT_GT(reference.size(), 50u);
        EXPECT_EQ(reference[0].kind, 3);
        EXPECT_EQ(header_tag_types(reference[0].data), f.header_types);
        const bool has_video = f.header_types.size() > 1 && f.header_types[1] == 9;
        bytes all;
        int keys = 0;
        for (size_t i = 0; i < reference.size(); ++i) {
            all.insert(all.end(), reference[i].data.begin(), reference[i].data.end());
            if (i == 0) continue;
            const auto& d = reference[i].data;
            EXPECT_EQ(d.size(), ((size_t(d[1]) << 16) | (size_t(d[2]) << 8) | d[3]) + 15) << "one tag per unit";
            EXPECT_EQ(reference[i].kind, d[0] == 9 ? ((d[11] >> 4) == 1 ? 1 : 0) : 2);
            if (d[0] == 9 && keys == 0) {
                EXPECT_EQ(reference[i].kind, 1) << "the first video tag is a key frame";
            }
            keys += reference[i].kind == 1 && d[12] == 1;  // not the closing end-of-sequence tag
        }
        EXPECT_EQ(all, file);
        if (has_video) {
            EXPECT_EQ(keys, 4);
        }
        for (const auto& c : cuttings) {
            SCOPED_TRACE(c.name);
            EXPECT_TRUE(flv_units(file, c) == reference);
        }
    }
}

TEST(flv_tag_splitter, header_block_and_tag_kinds) {
    std::vector<unit> units;
    flv_tag_splitter s([&](const uint8_t* b, int n, int kind) { units.push_back({kind, bytes(b, b + n)}); });
    const bytes script = tag(18, bytes(20, 0x02));
    const bytes avc_config = tag(9, {0x17, 0x00, 0, 0, 0, 1, 0x64});
    const bytes aac_config = tag(8, {0xAF, 0x00, 0x11, 0x90});
    const bytes key = tag(9, {0x17, 0x01, 0, 0, 0, 0xAA});
    const bytes inter = tag(9, {0x27, 0x01, 0, 0, 0, 0xBB});
    const bytes audio = tag(8, {0xAF, 0x01, 0x21});
    const bytes later_script = tag(18, bytes(5, 0x02));

    // File header and a complete script tag in one write: nothing yet.
    s.write(join({flv_file_header, script}).data(), int(flv_file_header.size() + script.size()));
    EXPECT_TRUE(units.empty());
    s.write(avc_config.data(), int(avc_config.size()));
    s.write(aac_config.data(), int(aac_config.size()));
    EXPECT_TRUE(units.empty());
    const bytes rest = join({key, inter, audio, later_script});
    s.write(rest.data(), int(rest.size()));
    ASSERT_EQ(units.size(), 5u);
    EXPECT_TRUE(units[0] == (unit{3, join({flv_file_header, script, avc_config, aac_config})}));
    EXPECT_TRUE(units[1] == (unit{1, key}));
    EXPECT_TRUE(units[2] == (unit{0, inter}));
    EXPECT_TRUE(units[3] == (unit{2, audio}));
    EXPECT_TRUE(units[4] == (unit{2, later_script}));

    // After a reset a new file begins: MP3 audio has no configuration tag,
    // so its first frame is a tag of its own, not part of the header.
    units.clear();
    s.reset();
    const bytes hevc_config = tag(9, {0x1C, 0x00, 0, 0, 0, 1});
    const bytes mp3 = tag(8, {0x2F, 0xFF, 0xFB});
    const bytes second = join({flv_file_header, script, hevc_config, mp3, key});
    s.write(second.data(), 5);  // the file header itself in pieces
    s.write(second.data() + 5, int(second.size() - 5));
    ASSERT_EQ(units.size(), 3u);
    EXPECT_TRUE(units[0] == (unit{3, join({flv_file_header, script, hevc_config})}));
    EXPECT_TRUE(units[1] == (unit{2, mp3}));
    EXPECT_TRUE(units[2] == (unit{1, key}));

    // Enhanced FLV: the frame type sits below the IsExHeader bit.
    units.clear();
    s.reset();
    const bytes sequence_start = tag(9, {0x90, 'h', 'v', 'c', '1', 1});
    const bytes ex_key = tag(9, {0x91, 'h', 'v', 'c', '1', 0, 0, 0, 0xAA});
    const bytes ex_inter = tag(9, {0xA1, 'h', 'v', 'c', '1', 0, 0, 0, 0xBB});
    const bytes ex_inter_x = tag(9, {0xA3, 'h', 'v', 'c', '1', 0xCC});
    const bytes third = join({flv_file_header, script, sequence_start, aac_config, ex_key, ex_inter, ex_inter_x});
    s.write(third.data(), int(third.size()));
    ASSERT_EQ(units.size(), 4u);
    EXPECT_TRUE(units[0] == (unit{3, join({flv_file_header, script, sequence_start, aac_config})}));
    EXPECT_TRUE(units[1] == (unit{1, ex_key}));
    EXPECT_TRUE(units[2] == (unit{0, ex_inter}));
    EXPECT_TRUE(units[3] == (unit{0, ex_inter_x}));
}

TEST(flv_tag_splitter, recognises_header_tags_by_content) {
    const struct {
        bytes t;
        bool header;
    } cases[] = {
        {tag(18, {2, 0, 10}), true},                   // script data
        {tag(9, {0x17, 0x00, 0, 0, 0}), true},         // AVC sequence header
        {tag(9, {0x1C, 0x00, 0, 0, 0}), true},         // HEVC sequence header
        {tag(9, {0x90, 'h', 'v', 'c', '1'}), true},    // enhanced FLV sequence start
        {tag(9, {0x91, 'h', 'v', 'c', '1'}), false},   // enhanced FLV coded frames
        {tag(9, {0x17, 0x01, 0, 0, 0}), false},        // AVC key picture
        {tag(9, {0x27, 0x00, 0, 0, 0}), true},         // AVC sequence header marked inter
        {tag(8, {0xAF, 0x00, 0x11, 0x90}), true},      // AAC sequence header
        {tag(8, {0xAF, 0x01, 0x21}), false},           // AAC frame
        {tag(8, {0x2F, 0x00}), false},                 // MP3 frame that starts with 0
        {tag(8, {0x72, 0x00}), false},                 // G.711 A-law
        {tag(9, {0x17}), false},                       // too short to tell
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(flv_is_header_tag(cases[i].t.data(), cases[i].t.size()), cases[i].header);
    }
}

// A ring past 8 MiB without a complete tag is emptied; scanning goes on
// with what comes next.
TEST(flv_tag_splitter, ring_without_complete_tag_is_emptied) {
    std::vector<unit> units;
    flv_tag_splitter s([&](const uint8_t* b, int n, int kind) { units.push_back({kind, bytes(b, b + n)}); });
    s.write(flv_file_header.data(), int(flv_file_header.size()));
    bytes huge = tag(9, {0x17, 0x01});
    huge[1] = huge[2] = huge[3] = 0xFF;  // claims 16 MiB of data
    huge.resize(0x100000, 0);
    for (int i = 0; i < 9; ++i) s.write(huge.data(), int(huge.size()));
    EXPECT_GT(s.pending(), 0x800000u);
    const bytes key = tag(9, {0x17, 0x01, 0, 0, 0, 0xAA});
    s.write(key.data(), int(key.size()));
    EXPECT_EQ(s.pending(), 0u);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].kind, 3);
    EXPECT_TRUE(units[1] == (unit{1, key}));
}

// Real fragmented MP4 (the options of the appliance's mp4 output): the
// initialization segment, then one moof and mdat pair per key picture,
// whatever the cutting; init and fragments together decode.
TEST(fmp4_fragmenter, real_file_gives_the_same_units_however_cut) {
    const bytes& file = media("frag.mp4", "-c:a aac -f mp4 -movflags frag_keyframe+empty_moov+default_base_moof");
    const auto reference = fmp4_units(file, cuttings[0]);
    ASSERT_EQ(reference.size(), 5u);
    EXPECT_EQ(reference[0].kind, 3);
    EXPECT_EQ(std::string(reference[0].data.begin() + 4, reference[0].data.begin() + 8), "ftyp");
    bytes all = reference[0].data;
    for (size_t i = 1; i < reference.size(); ++i) {
        const auto& d = reference[i].data;
        EXPECT_EQ(reference[i].kind, 1);
        const size_t moof = (size_t(d[0]) << 24) | (size_t(d[1]) << 16) | (size_t(d[2]) << 8) | d[3];
        EXPECT_EQ(std::string(d.begin() + 4, d.begin() + 8), "moof");
        ASSERT_LT(moof + 8, d.size());
        EXPECT_EQ(std::string(d.begin() + long(moof) + 4, d.begin() + long(moof) + 8), "mdat");
        all.insert(all.end(), d.begin(), d.end());
    }
    // Nothing but trailing index boxes is left out.
    ASSERT_LE(all.size(), file.size());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), file.begin()));
    for (const auto& c : cuttings) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(fmp4_units(file, c) == reference);
    }
    temp_dir dir;
    write_bytes(dir.file("joined.mp4"), all);
    EXPECT_TRUE(ffmpeg_decodes("-i " + dir.file("joined.mp4")));
}

TEST(fmp4_fragmenter, boxes_between_fragments) {
    std::vector<unit> units;
    fmp4_fragmenter f([&](const uint8_t* b, int n, int kind) { units.push_back({kind, bytes(b, b + n)}); });
    const bytes init = join({box("ftyp", 24), box("moov", 40)});
    f.write(init.data(), int(init.size()));
    ASSERT_EQ(units.size(), 1u);
    EXPECT_TRUE(units[0] == (unit{3, init}));
    EXPECT_EQ(f.init_segment(), init);

    // A 24-byte box ahead of a fragment is skipped; a fragment in many
    // small writes comes out once its mdat is complete.
    const bytes fragment = join({box("moof", 32, 1), box("mdat", 100, 2)});
    const bytes stream = join({box("styp", 24, 3), fragment});
    for (size_t i = 0; i + 1 < stream.size(); ++i) f.write(&stream[i], 1);
    EXPECT_EQ(units.size(), 1u);
    f.write(&stream.back(), 1);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_TRUE(units[1] == (unit{1, fragment}));

    // A moof followed by anything but mdat goes, with that box's header.
    const bytes broken = join({box("moof", 32, 1), box("free", 16, 4), fragment});
    f.write(broken.data(), int(broken.size()));
    ASSERT_EQ(units.size(), 3u);
    EXPECT_TRUE(units[2] == (unit{1, fragment}));
    EXPECT_EQ(f.pending(), 0u);

    // After a reset the next bytes begin a new initialization segment.
    f.reset();
    f.write(init.data(), 30);
    EXPECT_EQ(units.size(), 3u);
    f.write(init.data() + 30, int(init.size() - 30));
    ASSERT_EQ(units.size(), 4u);
    EXPECT_EQ(units[3].kind, 3);
}

// Bytes out of step ahead of a fragment, of any length and cut anywhere, are
// passed over up to the next moof; nothing of the fragment is lost.
TEST(fmp4_fragmenter, bytes_out_of_step_before_a_fragment) {
    const bytes init = join({box("ftyp", 24), box("moov", 40)});
    const bytes fragment = join({box("moof", 32, 1), box("mdat", 100, 2)});
    for (size_t junk = 1; junk <= 20; ++junk) {
        for (size_t piece : {size_t(1), size_t(7), size_t(1000)}) {
            SCOPED_TRACE(std::to_string(junk) + " bytes, pieces of " + std::to_string(piece));
            std::vector<unit> units;
            fmp4_fragmenter f([&](const uint8_t* b, int n, int kind) { units.push_back({kind, bytes(b, b + n)}); });
            f.write(init.data(), int(init.size()));
            bytes stream(junk, 0xEE);
            stream.insert(stream.end(), fragment.begin(), fragment.end());
            stream.insert(stream.end(), fragment.begin(), fragment.end());
            for (size_t at = 0; at < stream.size(); at += piece)
                f.write(&stream[at], int(std::min(piece, stream.size() - at)));
            ASSERT_EQ(units.size(), 3u);
            EXPECT_TRUE(units[1] == (unit{1, fragment}));
            EXPECT_TRUE(units[2] == (unit{1, fragment}));
            EXPECT_EQ(f.pending(), 0u);
        }
    }
}

// Segments are the bytes between cuts, numbered on across resets; the
// duration travels in word 4.
TEST(ts_segment_buffer, segments_between_cuts) {
    const bytes& ts = media("stream.ts", "-c:a aac -f mpegts");
    std::vector<tuft::shared_buffer> segments;
    ts_segment_buffer b([&](const tuft::shared_buffer& s) { segments.push_back(s); });
    const size_t half = ts.size() / 188 / 2 * 188;
    feed_in_pieces(bytes(ts.begin(), ts.begin() + long(half)), 3, 9000,
                   [&](const uint8_t* p, int n) { b.write(p, n); });
    b.write(nullptr, 2000000);
    feed_in_pieces(bytes(ts.begin() + long(half), ts.end()), 4, 9000, [&](const uint8_t* p, int n) { b.write(p, n); });
    b.write(nullptr, 1960000);
    b.write(nullptr, 5);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(bytes(segments[0].data(), segments[0].data() + segments[0].size()),
              bytes(ts.begin(), ts.begin() + long(half)));
    EXPECT_EQ(bytes(segments[1].data(), segments[1].data() + segments[1].size()), bytes(ts.begin() + long(half), ts.end()));
    EXPECT_EQ(segments[2].size(), 0u);
    const int64_t numbers[] = {0, 1, 2};
    const int32_t durations[] = {2000000, 1960000, 5};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(segments[i].pts, numbers[i]);
        EXPECT_EQ(segments[i].word(4), durations[i]);
        for (int w : {1, 2, 3, 5, 6, 7, 8, 9, 10, 11}) EXPECT_EQ(segments[i].word(w), 0);
    }
    // A reset drops what was gathered; the numbering goes on.
    b.write(ts.data(), 188);
    b.reset();
    b.write(nullptr, 7);
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(segments[3].size(), 0u);
    EXPECT_EQ(segments[3].pts, 3);
}

// The write callbacks: per stream, recorded for the output tests, and
// nothing for a stream index of 2 or more.
TEST(http_stream_buffers, write_callbacks_reach_their_stream) {
    config_test_env config;
    push_recording_enable(true);
    push_records_clear();
    reset_flv_splitters();
    reset_fmp4_fragmenters();
    reset_ts_segment_buffers();
    const bytes key = tag(9, {0x17, 0x01, 0, 0, 0, 0xAA});
    const bytes flv = join({flv_file_header, tag(18, {2}), key});
    for (int stream : {0, 1, 2}) {
        flv_split_write(stream_opaque(stream), const_cast<uint8_t*>(flv.data()), int(flv.size()));
        const bytes init = join({box("ftyp", 16), box("moov", 16)});
        fmp4_write(stream_opaque(stream), const_cast<uint8_t*>(init.data()), int(init.size()));
        uint8_t packet[188] = {0x47};
        ts_segment_write(stream_opaque(stream), packet, 188);
        ts_segment_write(stream_opaque(stream), nullptr, 1000000);
    }
    for (int stream : {0, 1}) {
        SCOPED_TRACE(stream);
        const auto flv_units = push_records("web_push_flv", stream);
        ASSERT_EQ(flv_units.size(), 2u);
        EXPECT_EQ(flv_units[0].kind, 3);
        EXPECT_EQ(flv_units[1].bytes, key);
        ASSERT_EQ(push_records("web_push_fmp4", stream).size(), 1u);
        const auto hls = push_records("web_update_hls", stream);
        ASSERT_EQ(hls.size(), 1u);
        EXPECT_EQ(hls[0].bytes.size(), 188u);
        EXPECT_EQ(hls[0].value, 1000000);
        EXPECT_EQ(push_records("flv_split_write", stream).size(), 1u);
    }
    for (const char* entry : {"web_push_flv", "web_push_fmp4", "web_update_hls"})
        EXPECT_TRUE(push_records(entry, 2).empty()) << entry;
    // A reset of stream 2 or more resets stream 0: its next write is a new file.
    reset_flv_splitter(5);
    push_records_clear();
    flv_split_write(stream_opaque(0), const_cast<uint8_t*>(flv.data()), int(flv.size()));
    EXPECT_EQ(push_records("web_push_flv", 0).size(), 2u);
    push_recording_enable(false);
    push_records_clear();
}
