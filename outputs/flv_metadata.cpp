/*
 * Builds the data of an FLV script tag in one pass, appending to a single byte vector through a
 * small big-endian writer. Each property goes out as a length-prefixed name, a type byte and a
 * value. The array's entry count is written before the entries, so it has to be worked out in
 * advance from the same flags that later select the video and audio groups.
 */
#include "outputs/flv_metadata.h"

#include <string.h>

extern "C" {
#include <libavformat/version.h>
#include <libavutil/intfloat.h>
}

namespace {

constexpr uint8_t amf_number = 0;
constexpr uint8_t amf_boolean = 1;
constexpr uint8_t amf_string = 2;
constexpr uint8_t amf_ecma_array = 8;
constexpr uint8_t amf_object_end = 9;

class amf_writer {
public:
    explicit amf_writer(std::vector<uint8_t>& out) : out_(out) {}
    void u8(uint8_t v) { out_.push_back(v); }
    // Keeps only the low 16 bits of the argument; u32 relies on this when it passes the whole
    // value for its second half.
    void u16(uint32_t v) {
        u8(uint8_t(v >> 8));
        u8(uint8_t(v));
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v);
    }
    void name(const std::string& s) {
        u16(uint32_t(s.size()));
        out_.insert(out_.end(), s.begin(), s.end());
    }
    // AMF0 numbers are big-endian IEEE doubles, so the bit pattern is sent high half first.
    // Integer fields such as width are converted to double on the way in.
    void number(const char* key, double v) {
        name(key);
        u8(amf_number);
        const uint64_t bits = av_double2int(v);
        u32(uint32_t(bits >> 32));
        u32(uint32_t(bits));
    }
    void boolean(const char* key, bool v) {
        name(key);
        u8(amf_boolean);
        u8(v ? 1 : 0);
    }
    void string(const std::string& key, const std::string& v) {
        name(key);
        u8(amf_string);
        name(v);
    }

private:
    std::vector<uint8_t>& out_;
};

}  // namespace

std::vector<uint8_t> flv_metadata_data(const flv_metadata& m) {
    std::vector<uint8_t> out;
    amf_writer w(out);
    w.u8(amf_string);
    w.name("onMetaData");
    w.u8(amf_ecma_array);
    // Three entries are unconditional: duration, encoder and filesize. With video, audio and one
    // extra string the count is 3 + 5 + 5 + 1 = 14. Adding or removing a field below means
    // changing this sum.
    w.u32(uint32_t(3 + (m.video ? 5 : 0) + (m.audio ? 5 : 0) + m.strings.size()));
    // Duration and size of a live output are not known: 0.
    w.number("duration", 0);
    if (m.video) {
        w.number("width", m.width);
        w.number("height", m.height);
        w.number("videodatarate", m.video_bitrate / 1024.0);
        w.number("framerate", m.frame_rate);
        w.number("videocodecid", m.video_codec_id);
    }
    if (m.audio) {
        w.number("audiodatarate", m.audio_bitrate / 1024.0);
        w.number("audiosamplerate", m.sample_rate);
        w.number("audiosamplesize", 16);
        w.boolean("stereo", m.channels == 2);
        w.number("audiocodecid", m.audio_codec_id);
    }
    for (const auto& s : m.strings) w.string(s.first, s.second);
    w.string("encoder", LIBAVFORMAT_IDENT);
    w.number("filesize", 0);
    // An empty name followed by the end marker closes the array; this pair is not part of the
    // count.
    w.u16(0);
    w.u8(amf_object_end);
    return out;
}
