// native_ts_mux: multiplexes an Annex B video file (and an ADTS AAC or MPEG
// audio file) into a transport stream with the project's own multiplexer,
// feeding it frames the way an output slot does. Touches only its input
// files and the output file.
//
//   native_ts_mux --video FILE --video-codec 96|265 --fps N
//                 [--audio FILE --audio-codec 0|4 --sample-rate HZ --channels N]
//                 [--ts-once N] --output FILE
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "outputs/aac_audio_config.h"
#include "outputs/tsmux/es_file_frames.h"
#include "outputs/tsmux/native_ts_muxer.h"

namespace {

// Returns 1 so that main can report and leave in one statement.
int fail(const char* what, const std::string& detail = "") {
    fprintf(stderr, "native_ts_mux: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string video_path, audio_path, output_path;
    // 0 is a valid audio codec, so -1 marks one that was not given. Seven packets of 188 bytes
    // make 1316, which fits an Ethernet frame.
    int video_codec = 0, audio_codec = -1, fps = 0, rate = 0, channels = 0, ts_once = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Every option takes a value, so a last argument standing alone is an error, whatever its
        // name.
        if (i + 1 >= argc) return fail("missing value of", a);
        const char* v = argv[++i];
        if (a == "--video") video_path = v;
        else if (a == "--audio") audio_path = v;
        else if (a == "--output") output_path = v;
        else if (a == "--video-codec") video_codec = atoi(v);
        else if (a == "--audio-codec") audio_codec = atoi(v);
        else if (a == "--fps") fps = atoi(v);
        else if (a == "--sample-rate") rate = atoi(v);
        else if (a == "--channels") channels = atoi(v);
        else if (a == "--ts-once") ts_once = atoi(v);
        else return fail("unknown option", a);
    }
    if (video_path.empty() || output_path.empty() || fps <= 0)
        return fail("usage: native_ts_mux --video FILE --video-codec 96|265 --fps N [--audio FILE --audio-codec 0|4 "
                    "--sample-rate HZ --channels N] [--ts-once N] --output FILE");
    if (video_codec != 96 && video_codec != 265) return fail("unknown video codec", std::to_string(video_codec));
    const bool with_audio = !audio_path.empty();
    // Audio options are checked only when an audio file is named; without one they are ignored.
    if (with_audio && audio_codec != 0 && audio_codec != 4) return fail("unknown audio codec", std::to_string(audio_codec));
    if (with_audio && (rate <= 0 || channels <= 0)) return fail("audio needs --sample-rate and --channels");
    // Counts transport packets per write: 3 gives 564 bytes, 128 gives 24064.
    if (ts_once < 3 || ts_once > 128) return fail("--ts-once must be 3 to 128");

    std::vector<uint8_t> video_bytes, audio_bytes;
    if (!read_es_file(video_path, video_bytes) || video_bytes.empty()) return fail("cannot read", video_path);
    if (with_audio && (!read_es_file(audio_path, audio_bytes) || audio_bytes.empty())) return fail("cannot read", audio_path);
    std::vector<es_file_frame> video = es_video_frames(video_bytes, video_codec == 265, fps);
    if (video.empty()) return fail("no video frames in", video_path);
    std::vector<es_file_frame> audio;
    if (with_audio) {
        audio = audio_codec == 0 ? es_aac_frames(audio_bytes, rate) : es_mpeg_audio_frames(audio_bytes);
        if (audio.empty()) return fail("no audio frames in", audio_path);
    }
    // Merges both lists into the single order in which the muxer is fed. The lists are moved from
    // and not used again; without audio the second one is empty.
    const std::vector<es_file_frame> all = es_interleave(std::move(video), std::move(audio));

    native_ts_muxer muxer;
    muxer.set_ts_once(ts_once);
    // Stays null until the muxer has opened. The callback below captures it by reference, so it
    // sees the file as soon as it is assigned.
    FILE* out = nullptr;
    bool write_failed = false;
    muxer.set_delivery([&](int, const uint8_t* bytes, int length) {
        // The callback returns nothing, so a short write is remembered here and reported after the
        // last frame.
        if (out && fwrite(bytes, 1, static_cast<size_t>(length), out) != static_cast<size_t>(length)) write_failed = true;
    });
    bool opened = false;
    for (const es_file_frame& f : all) {
        // The first video header carries the parameter sets for the configuration; the muxer and
        // the output file are opened from it once.
        if (f.video && f.kind == frame_header) {
            if (opened) continue;  // headers open the output, they are not written
            muxer_config c;
            c.enabled = 1;
            c.video_codec = video_codec;
            // Without audio, the codec, rate and channel fields still get fixed values, while
            // audio_enabled is 0.
            c.audio_codec = with_audio ? audio_codec : 0;
            // Picture size and bitrates are constants here, not read from the input.
            c.width = 1920;
            c.height = 1080;
            c.frame_rate = fps;
            c.video_bitrate = 8000000;
            c.audio_enabled = with_audio ? 1 : 0;
            c.sample_rate = with_audio ? rate : 48000;
            c.channels = with_audio ? channels : 2;
            c.audio_bitrate = 128000;
            // The muxer takes the write size in bytes, a whole number of 188-byte packets.
            c.ts_write_size = ts_once * 188;
            c.video_header = f.bytes;
            // Only AAC gets the two configuration bytes; for codec 4 audio_config is left as it
            // was constructed.
            if (with_audio && audio_codec == 0) {
                uint8_t config[2];
                aac_audio_config(0, rate, channels, config);
                c.audio_config.assign(config, config + 2);
            }
            // Opens the muxer before the file is created, so a refused configuration leaves an
            // existing output file untouched.
            if (muxer.open(c) != 0) return fail("the multiplexer refused to open");
            out = fopen(output_path.c_str(), "wb");
            if (!out) return fail("cannot write", output_path);
            opened = true;
            continue;
        }
        // Audio and video ahead of the first header are dropped, as there is no open muxer to take
        // them.
        if (!opened) continue;
        if (f.video)
            muxer.write_video(f.bytes.data(), static_cast<int>(f.bytes.size()), f.kind, f.pts);
        else
            muxer.write_audio(f.bytes.data(), static_cast<int>(f.bytes.size()), f.pts);
    }
    // Past this check `out` is a valid file, because `opened` is set only after fopen succeeds.
    if (!opened) return fail("no parameter-set header in", video_path);
    // Must come before fclose, since whatever the muxer still holds is delivered through the
    // callback into `out`.
    muxer.flush();
    // fclose stands first in the condition so that the file is closed even when an earlier write
    // failed.
    if (fclose(out) != 0 || write_failed) return fail("cannot write", output_path);
    return 0;
}
