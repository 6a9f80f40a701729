// Pictures from the simulated capture node, coded by the stand-in encoder,
// checked with ffprobe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "unit/test_tools.h"
#include "platform/device_io.h"
#include "platform/sim/sim_inputs.h"
#include "tests/unit/platform/vcu_channel_harness.h"

using vcu_test::channel_harness;

namespace {

// Feeds pictures from the simulated capture node into an encoder channel and checks the stream
// that comes out. capture_and_encode lends the channel's own picture buffers to the node as
// DMABUFs and submits each filled one, so pixels pass from node to encoder without a copy in this
// code. The format test then joins the coded pictures into a file, compares ffprobe's report with
// a table row and inspects the NAL unit order; the rate test adds up coded bytes instead. A
// channel has to be opened before capture and flushed before its results are counted. The
// simulated inputs are shared state, reset before and after a test.
uint32_t v4l2_format_of(TFourCC f) {
    if (f == FOURCC_Y800) return V4L2_PIX_FMT_GREY;
    if (f == FOURCC_XV10) return v4l2_fourcc('X', 'Y', '1', '0');
    return f;  // the other FourCCs are their own V4L2 formats
}

std::string run_capture(const std::string& command) { return test_command_output(command); }

// What ffprobe reported: stream holds its stream fields under ffprobe's own key names, and
// key_frames holds one 0 or 1 per frame in the order printed.
struct probe {
    std::map<std::string, std::string> stream;
    std::vector<int> key_frames;
};

probe ffprobe(const std::string& path, bool hevc) {
    probe r;
    // A bare elementary stream has no container to name its codec, so the demuxer is given with
    // -f. The path stands between single quotes and must not contain one itself.
    std::string out = run_capture(std::string("ffprobe -v error -f ") + (hevc ? "hevc" : "h264") +
                                  " -select_streams v:0 -show_entries stream=codec_name,profile,pix_fmt,width,height,"
                                  "color_primaries,color_range -show_entries frame=key_frame -of default=nw=1 '" +
                                  path + "' 2>&1");
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Split at the first equals sign, so a value may hold further ones. "width=320" becomes
        // stream["width"] = "320", while the repeated key_frame lines go to the vector because a
        // map would keep just the last. Lines with no equals sign are dropped.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "key_frame")
            r.key_frames.push_back(atoi(v.c_str()));
        else
            r.stream[k] = v;
    }
    return r;
}

// Captures `frames` pictures from /dev/video0 into the channel's picture
// buffers (DMABUF) and submits each one.
void capture_and_encode(channel_harness& h, TFourCC fourcc, int width, int height, int frames) {
    device_io& io = devices();
    // Fast chain: the converter's output rate paces the node.
    int fps = io.open("/dev/fps0", O_RDWR | O_CLOEXEC);
    // ASSERT macros leave only this function when they fail, so a caller has to test
    // HasFatalFailure() before it goes on.
    ASSERT_GE(fps, 0);
    // The converter takes one 12-byte record of three 32-bit words. The second is the output rate,
    // so 240 gives a picture about every 4 ms, and the third is the line count.
    int32_t words[3] = {30, 240, height};
    ASSERT_EQ(io.write(fps, words, sizeof words), 12);
    io.close(fps);

    int fd = io.open("/dev/video0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    f.fmt.pix_mp.width = static_cast<uint32_t>(width);
    f.fmt.pix_mp.height = static_cast<uint32_t>(height);
    f.fmt.pix_mp.pixelformat = v4l2_format_of(fourcc);
    f.fmt.pix_mp.num_planes = 1;
    // The node is asked for the pitch and size of the encoder's buffers, since it writes straight
    // into them.
    f.fmt.pix_mp.plane_fmt[0].bytesperline = static_cast<uint32_t>(h.pitch());
    f.fmt.pix_mp.plane_fmt[0].sizeimage = static_cast<uint32_t>(h.frame_size());
    ASSERT_EQ(io.ioctl(fd, VIDIOC_S_FMT, &f), 0);
    // S_FMT may adjust what it was asked for and still succeed. A changed pitch would shear the
    // picture the encoder reads, so it is compared again here.
    ASSERT_EQ(f.fmt.pix_mp.plane_fmt[0].bytesperline, static_cast<uint32_t>(h.pitch()));
    v4l2_requestbuffers rb{};
    rb.count = 3;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    rb.memory = V4L2_MEMORY_DMABUF;
    ASSERT_EQ(io.ioctl(fd, VIDIOC_REQBUFS, &rb), 0);
    ASSERT_EQ(rb.count, 3u);
    // Which picture lies in which V4L2 slot. DQBUF hands back only an index, and this map turns it
    // into the buffer to submit.
    std::map<int, AL_TBuffer*> at;
    auto queue = [&](int index, AL_TBuffer* b) {
        v4l2_plane plane{};
        plane.m.fd = AL_Buffer_GetDmaFd(b);
        plane.length = plane.bytesused = static_cast<uint32_t>(h.frame_size());
        v4l2_buffer vb{};
        vb.index = static_cast<uint32_t>(index);
        vb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        vb.memory = V4L2_MEMORY_DMABUF;
        vb.m.planes = &plane;
        // In the multi-planar API this length counts the entries of the planes array; the size in
        // bytes sits in the plane itself.
        vb.length = 1;
        ASSERT_EQ(io.ioctl(fd, VIDIOC_QBUF, &vb), 0);
        // Recorded only once the node has accepted the buffer, as the assertion above returns from
        // the lambda on failure.
        at[index] = b;
    };
    for (int i = 0; i < 3; ++i) queue(i, h.picture());
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    ASSERT_EQ(io.ioctl(fd, VIDIOC_STREAMON, &type), 0);
    for (int n = 0; n < frames; ++n) {
        // select overwrites the set and may change the timeout, so both are built anew for each
        // picture. With no picture for five seconds it returns 0 and the assertion fails instead
        // of hanging the run.
        fd_set r;
        FD_ZERO(&r);
        FD_SET(fd, &r);
        struct timeval tv = {5, 0};
        ASSERT_EQ(io.select(fd + 1, &r, nullptr, nullptr, &tv), 1);
        v4l2_plane plane{};
        v4l2_buffer vb{};
        vb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        vb.memory = V4L2_MEMORY_DMABUF;
        vb.m.planes = &plane;
        vb.length = 1;
        ASSERT_EQ(io.ioctl(fd, VIDIOC_DQBUF, &vb), 0);
        int index = static_cast<int>(vb.index);
        ASSERT_TRUE(h.submit(at[index]));
        // The submitted picture is now in the encoder's hands, so the slot gets a different
        // buffer. If slot 1 comes back, its picture is submitted and a new one is queued as slot
        // 1, which keeps three buffers in the node.
        queue(index, h.picture());
    }
    // Streaming stops first because that takes the queued buffers away from the node. The three
    // pictures left in the map were never submitted, so their references are dropped here.
    ASSERT_EQ(io.ioctl(fd, VIDIOC_STREAMOFF, &type), 0);
    for (auto& kv : at) AL_Buffer_Unref(kv.second);
    io.close(fd);
}

// One row of the format test: what the channel is asked for, followed by what ffprobe must print
// for the result. Rows that leave out cbr_filler get false from aggregate initialisation.
struct encode_case {
    const char* name;
    AL_EProfile profile;
    TFourCC fourcc;
    int width, height;
    bool crop;
    AL_EColourDescription colour;
    bool full_range;
    const char* codec;
    const char* ffprofile;
    const char* pix_fmt;
    const char* primaries;
    int frames;
    // Distance between key pictures: with 4, pictures 0, 4 and 8 are key pictures.
    int gop;
    bool cbr_filler;  // CBR padded with filler sections
};

// googletest finds this overload by name and prints the row's name in messages instead of its raw
// bytes.
void PrintTo(const encode_case& c, std::ostream* os) { *os << c.name; }

// The expected profile is not always the one asked for. The H.265 rows that ask for MAIN with
// 10-bit, 4:2:2 or grey pictures expect "Main 10" or "Rext", so keep the two columns apart when
// adding a row.
const encode_case k_cases[] = {
    {"avc-nv12", AL_PROFILE_AVC_HIGH, FOURCC_NV12, 320, 180, false, AL_COLOUR_DESC_BT_709, false, "h264", "High",
     "yuv420p", "bt709", 10, 4},
    {"avc-xv15", AL_PROFILE_AVC_HIGH10, FOURCC_XV15, 320, 180, false, AL_COLOUR_DESC_BT_2020, true, "h264", "High 10",
     "yuv420p10le", "bt2020", 9, 3},
    {"avc-nv16", AL_PROFILE_AVC_HIGH_422, FOURCC_NV16, 320, 180, false, AL_COLOUR_DESC_BT_601_PAL, false, "h264",
     "High 4:2:2", "yuv422p", "bt470bg", 8, 4},
    {"avc-xv20-crop", AL_PROFILE_AVC_HIGH_422, FOURCC_XV20, 320, 180, true, AL_COLOUR_DESC_BT_709, false, "h264",
     "High 4:2:2", "yuv422p10le", "bt709", 8, 4},
    {"hevc-nv12-crop", AL_PROFILE_HEVC_MAIN, FOURCC_NV12, 320, 180, true, AL_COLOUR_DESC_BT_601_NTSC, false, "hevc",
     "Main", "yuv420p", "smpte170m", 10, 5},
    {"hevc-xv15", AL_PROFILE_HEVC_MAIN, FOURCC_XV15, 320, 180, false, AL_COLOUR_DESC_BT_2020, true, "hevc", "Main 10",
     "yuv420p10le", "bt2020", 8, 4},
    {"hevc-nv16", AL_PROFILE_HEVC_MAIN, FOURCC_NV16, 320, 180, false, AL_COLOUR_DESC_BT_709, false, "hevc", "Rext",
     "yuv422p", "bt709", 8, 4},
    {"hevc-xv20", AL_PROFILE_HEVC_MAIN, FOURCC_XV20, 320, 180, false, AL_COLOUR_DESC_SMPTE_240M, false, "hevc",
     "Rext", "yuv422p10le", "smpte240m", 8, 4},
    {"hevc-y800", AL_PROFILE_HEVC_MAIN, FOURCC_Y800, 320, 180, false, AL_COLOUR_DESC_BT_709, false, "hevc", "Rext",
     "gray", "bt709", 8, 4},
    {"hevc-xv10", AL_PROFILE_HEVC_MAIN10, FOURCC_XV10, 320, 180, false, AL_COLOUR_DESC_BT_709, false, "hevc", "Rext",
     "gray10le", "bt709", 8, 4},
    {"hevc-1080p", AL_PROFILE_HEVC_MAIN, FOURCC_NV12, 1920, 1080, false, AL_COLOUR_DESC_BT_709, false, "hevc", "Main",
     "yuv420p", "bt709", 5, 2},
    {"avc-cbr-filler", AL_PROFILE_AVC_HIGH, FOURCC_NV12, 320, 180, false, AL_COLOUR_DESC_BT_709, false, "h264", "High",
     "yuv420p", "bt709", 8, 4, true},
    {"hevc-cbr-filler", AL_PROFILE_HEVC_MAIN, FOURCC_NV12, 320, 180, false, AL_COLOUR_DESC_BT_709, false, "hevc",
     "Main", "yuv420p", "bt709", 8, 4, true},
};

// Serves the table-driven test and the plain rate test alike. The plain one has no parameter and
// must not call GetParam().
class CaptureEncode : public ::testing::TestWithParam<encode_case> {
protected:
    void SetUp() override {
        sim_inputs::instance().reset();
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/capture_encode.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        sim_inputs::instance().reset();
        // rmdir removes only an empty directory, so the stream goes first. file_ stays empty in a
        // test that wrote none.
        if (!file_.empty()) unlink(file_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, file_;
};

TEST_P(CaptureEncode, DecodesWithTheFormatAndGopAsked) {
    const encode_case& c = GetParam();
    bool hevc = std::string(c.codec) == "hevc";
    AL_TEncSettings s = channel_harness::settings_for(c.profile, c.fourcc, c.width, c.height, c.gop);
    // A reference into s, so the size checks further down see whatever the settings calls made of
    // these fields.
    AL_TEncChanParam& ch = s.tChParam[0];
    if (c.crop) {
        ch.tCrop = AL_TCropInfo{true, 32, 2, 256, 128};
        // The coded size has to follow the crop window. The node still delivers 320x180, and
        // ffprobe must report 256x128.
        ch.uEncWidth = 256;
        ch.uEncHeight = 128;
    }
    ch.eColourDescription = c.colour;
    ch.bVideoFullRange = c.full_range;
    s.bRotateStreamOffset = true;  // the joined stream must survive wrapped sections
    s.bEnableFillerData = c.cbr_filler;
    if (c.cbr_filler) {
        ch.tRCParam.eRCMode = AL_RC_CBR;
        ch.tRCParam.uTargetBitRate = ch.tRCParam.uMaxBitRate = 2000000;
    }
    // Defaults are filled in first, so that the two checks judge the settings the channel will
    // really be opened with.
    AL_Settings_SetDefaultParam(&s);
    ASSERT_EQ(AL_Settings_CheckValidity(&s, nullptr), 0);
    ASSERT_GE(AL_Settings_CheckCoherency(&s, c.fourcc, nullptr), 0);

    channel_harness h;
    ASSERT_EQ(h.open(s, c.fourcc, 5), AL_SUCCESS);
    capture_and_encode(h, c.fourcc, c.width, c.height, c.frames);
    if (HasFatalFailure()) return;
    // Drains the encoder; the count below expects one result for each submitted picture.
    ASSERT_TRUE(h.flush());
    ASSERT_EQ(static_cast<int>(h.results().size()), c.frames);
    int fillers = 0;
    for (const auto& r : h.results()) {
        EXPECT_TRUE(r.filler_ok);
        for (const auto& sec : r.sections) fillers += (sec.uFlags & AL_SECTION_FILLER_FLAG) != 0;
    }
    // Works both ways: filler sections must appear in the CBR filler rows and must be absent from
    // the others.
    EXPECT_EQ(fillers > 0, c.cbr_filler);

    std::vector<uint8_t> bytes = h.stream_bytes();
    file_ = dir_ + "/stream";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffprobe opens it.
    std::ofstream(file_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    probe p = ffprobe(file_, hevc);
    // Indexing the map with a key ffprobe did not print yields an empty string, so a missing field
    // shows up as a plain mismatch.
    EXPECT_EQ(p.stream["codec_name"], c.codec);
    EXPECT_EQ(p.stream["profile"], c.ffprofile);
    EXPECT_EQ(p.stream["pix_fmt"], c.pix_fmt);
    EXPECT_EQ(p.stream["width"], std::to_string(ch.uEncWidth));
    EXPECT_EQ(p.stream["height"], std::to_string(ch.uEncHeight));
    EXPECT_EQ(p.stream["color_primaries"], c.primaries);
    EXPECT_EQ(p.stream["color_range"], c.full_range ? "pc" : "tv");
    ASSERT_EQ(static_cast<int>(p.key_frames.size()), c.frames);
    for (int i = 0; i < c.frames; ++i) EXPECT_EQ(p.key_frames[static_cast<size_t>(i)], i % c.gop == 0 ? 1 : 0) << i;

    // Key pictures open with their parameter sets; H.265 ones are IDR_N_LP.
    std::vector<int> types = vcu_test::nal_types(bytes, hevc);
    // NAL unit types. In H.264, 5 is an IDR slice and 7 an SPS; in H.265, 20 is IDR_N_LP and 32 a
    // VPS, the first of its parameter sets.
    int idr = hevc ? 20 : 5, first = hevc ? 32 : 7;
    int idrs = 0;
    for (size_t i = 0; i < types.size(); ++i)
        if (types[i] == idr) {
            ++idrs;
            // Walks back from the IDR to the nearest opening parameter set, but not past an
            // earlier IDR, whose sets must not count for this one. For types 7, 8, 5 it starts at
            // index 2, steps to 1 and stops there because index 0 holds 7.
            size_t j = i;
            while (j > 0 && types[j - 1] != first && types[j - 1] != idr) --j;
            EXPECT_TRUE(j > 0 && types[j - 1] == first) << "IDR without parameter sets before it";
        }
    // Rounds up, as a started group has its key picture too: 10 pictures with a GOP of 4 give 13 /
    // 4 = 3.
    EXPECT_EQ(idrs, (c.frames + c.gop - 1) / c.gop);
    if (hevc) {
        // Type 19 is IDR_W_RADL, the other H.265 IDR kind.
        EXPECT_EQ(std::count(types.begin(), types.end(), 19), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CaptureEncode, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<encode_case>& i) {
                             // googletest does not accept a hyphen in a parameter name, so
                             // "avc-nv12" runs as "avc_nv12".
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

// The busy picture costs the stand-in encoders the bit rate they are given
// in CBR, with the QP range the program gives them (5..42) and no filler:
// within 10 % from the second second on (rate control spends the first one
// filling its buffer). The bars cost a small part of it, so a stream test on
// them never sees the configured rate (at 1080p they cost under 1 % of it;
// at this size the box and the counter alone cost H.265 most of it).
TEST_F(CaptureEncode, BusyPictureReachesTheConstantBitRate) {
    struct rate_case {
        const char* name;
        AL_EProfile profile;
    };
    const rate_case cases[] = {{"h264", AL_PROFILE_AVC_HIGH}, {"h265", AL_PROFILE_HEVC_MAIN}};
    // 0.14 bit a pixel, as 8000 kbit/s at 1080p30 (the factory setting).
    // Nine seconds measured: the rate control's one-second buffer may hold
    // or give back up to a second of bits, which would be 50 % of two.
    constexpr int width = 320, height = 180, fps = 30;
    constexpr uint32_t bits_per_second = 250000;
    for (const rate_case& c : cases) {
        for (bool busy : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (busy ? " busy" : " bars"));
            // 300 busy pictures or 90 with bars; the first 30 of either are left out of the
            // measurement.
            const int frames = (busy ? 10 : 3) * fps;
            ASSERT_TRUE(sim_inputs::instance().apply(busy ? "picture busy" : "picture bars"));
            AL_TEncSettings s = channel_harness::settings_for(c.profile, FOURCC_NV12, width, height, 2 * fps);
            AL_TEncChanParam& ch = s.tChParam[0];
            ch.tRCParam.eRCMode = AL_RC_CBR;
            ch.tRCParam.uTargetBitRate = ch.tRCParam.uMaxBitRate = bits_per_second;
            ch.tRCParam.iMinQP = 5;
            ch.tRCParam.iMaxQP = 42;
            ch.tRCParam.uFrameRate = fps;
            ch.tRCParam.uClkRatio = 1000;
            s.bEnableFillerData = false;
            AL_Settings_SetDefaultParam(&s);
            ASSERT_EQ(AL_Settings_CheckValidity(&s, nullptr), 0);
            channel_harness h;
            ASSERT_EQ(h.open(s, FOURCC_NV12, 5), AL_SUCCESS);
            capture_and_encode(h, FOURCC_NV12, width, height, frames);
            if (HasFatalFailure()) return;
            ASSERT_TRUE(h.flush());
            std::vector<vcu_test::returned> pictures = h.results();
            ASSERT_EQ(static_cast<int>(pictures.size()), frames);
            size_t bytes = 0;
            for (int i = fps; i < frames; ++i) bytes += pictures[static_cast<size_t>(i)].au.size();
            // Uses the nominal 30 pictures a second, not the clock, because capture runs faster
            // than that. Over the 270 busy pictures measured, 281250 bytes give 281250 * 8 * 30 /
            // 270 = 250000 bit/s.
            double rate = static_cast<double>(bytes) * 8 * fps / (frames - fps);
            RecordProperty(std::string(c.name) + (busy ? "_busy" : "_bars") + "_bit_per_second", static_cast<int>(rate));
            // The bars' rate is only recorded: on an idle machine they give
            // 5-20 % (H.264) and 70 % (H.265) of the rate, but under load the
            // board draws late slots in bursts and they reached 82-100 %, so
            // no bound on them would tell the pictures apart every time.
            if (busy) EXPECT_NEAR(rate, bits_per_second, 0.1 * bits_per_second);
        }
    }
}

}  // namespace
