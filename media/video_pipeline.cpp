/*
 * Prepares the two capture chains by running media-ctl commands for pad formats and links, and by
 * writing small binary records to device nodes for the rate converters and the input switch. A
 * chain is configured in the order its pictures flow: converter rates, pads of the first and
 * second stage, then the picture controls, all under one process-wide lock. The SDI link and the
 * input switch are set by a separate call, because they depend on both streams together. Only the
 * device writes report a result to the caller.
 */
#include "media/video_pipeline.h"

#include <fcntl.h>
#include <stdio.h>

#include <mutex>

#include "media/csc_controls.h"
#include "media/encoder_settings.h"
#include "media/media_bus_code.h"
#include "platform/command_runner.h"
#include "platform/device_io.h"

namespace {

constexpr const char* sdi_rx_entity = "80100000.v_smpte_uhdsdi_rx_ss";

struct chain_stages {
    int media;
    const char* first;   // scaler: capture size -> encoding size, picture adjustments
    const char* second;  // pixel format conversion to the encoder's FourCC
};

// Indexed directly by chain number, so the number must be checked for 0 or 1 before the look-up.
const chain_stages k_chains[2] = {
    {0, "a0040000.v_proc_ss", "a0000000.v_proc_ss"},
    {1, "a0080000.v_proc_ss", "a0010000.v_proc_ss"},
};

// A function-local static is built on first use, and C++ makes that thread-safe, so workers
// starting together get the same mutex.
std::mutex& setup_lock() {
    static std::mutex lock;
    return lock;
}

// Opens a device of the board, writes `length` bytes and closes it; false
// when it cannot be opened (the write's own result does not matter).
bool write_device(const char* path, const void* data, size_t length) {
    device_io& io = devices();
    // Close-on-exec keeps the descriptor out of commands that other threads start meanwhile.
    int fd = io.open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    (void)io.write(fd, data, length);
    io.close(fd);
    return true;
}

}  // namespace

// For entity E, pad 1 and 1920x1080 the quoted argument reads "E":1[fmt:CODE/1920x1080 field:none
// colorspace:srgb], where CODE is the bus code name of the FourCC.
void set_pad_format(int media, int pad, const char* entity, uint32_t width, uint32_t height, uint32_t fourcc) {
    char command[256];
    snprintf(command, sizeof(command),
             "media-ctl -d /dev/media%d --set-v4l2 '\"%s\":%d[fmt:%s/%dx%d field:none colorspace:srgb]'", media,
             entity, pad, media_bus_code_name(fourcc), static_cast<int>(width), static_cast<int>(height));
    commands()->run(command);
}

void link_media_pads(int media, const char* source, const char* sink, int enable) {
    char command[256];
    snprintf(command, sizeof(command), "media-ctl -d /dev/media%d -l \"'%s':0 -> '%s':0[%d]\"", media, source, sink,
             enable);
    commands()->run(command);
}

void set_sdi_link(int enable) { link_media_pads(1, sdi_rx_entity, k_chains[1].first, enable ? 1 : 0); }

std::string sdi_rx_subdev_path() { return cached_subdev_path(1, sdi_rx_entity); }

// The three values go out as a single 12-byte write in native byte order, for example 60, 30,
// 1080.
int write_fps_converter(int chain, int input_rate, int output_rate, int lines) {
    char path[32];
    snprintf(path, sizeof(path), "/dev/fps%d", chain);
    printf("%s, %d -> %d, %d\n", path, input_rate, output_rate, lines);
    const int32_t words[3] = {input_rate, output_rate, lines};
    return write_device(path, words, sizeof(words)) ? 0 : -1;
}

// Both mixed orders, 0/1 and 1/0, give 3, and so does a pair with any other value.
int write_input_switch(uint32_t input0, uint32_t input1) {
    uint32_t value;
    if (input0 == 0 && input1 == 0)
        value = 0;
    else if (input0 == 1 && input1 == 1)
        value = 1;
    else
        value = 3;  // the HDMI stream on chain 0, the SDI stream on chain 1
    return write_device("/dev/switch", &value, sizeof(value)) ? 0 : -1;
}

void configure_video_pipeline(int chain, const capture_config& capture, const stream_config& stream) {
    std::lock_guard<std::mutex> guard(setup_lock());
    if (chain != 0 && chain != 1) return;
    const chain_stages& c = k_chains[chain];

    write_fps_converter(chain, static_cast<int>(capture.cap_framerate.load()),
                        static_cast<int>(stream.venc_framerate.load()), static_cast<int>(capture.cap_height.load()));

    // Read once, so the three pads ahead of the format conversion agree.
    uint32_t cap_format = capture.cap_fourcc;
    uint32_t width = stream.venc_width, height = stream.venc_height;
    // Linked pads must carry the same format. Capturing 3840x2160 for a 1920x1080 stream puts
    // 3840x2160 on the first pad and 1920x1080 on the other three; the FourCC changes only on the
    // last.
    set_pad_format(c.media, 0, c.first, capture.cap_width, capture.cap_height, cap_format);
    set_pad_format(c.media, 1, c.first, width, height, cap_format);
    set_pad_format(c.media, 0, c.second, width, height, cap_format);
    set_pad_format(c.media, 1, c.second, width, height, encoder_fourcc(stream));

    // Controls keep their values between runs, so a disabled adjustment writes 50 everywhere
    // instead of skipping the call.
    if (stream.venc_csc_enable)
        set_csc_controls(chain, stream.venc_csc_brightness, stream.venc_csc_contrast, stream.venc_csc_red_gain,
                         stream.venc_csc_green_gain, stream.venc_csc_blue_gain);
    else
        set_csc_controls(chain, 50, 50, 50, 50, 50);
}

int link_sdi_pipeline(const stream_config& stream0, const stream_config& stream1) {
    // One stream on SDI is enough to need the link: inputs 0 and 1 enable it, 0 and 0 disable it.
    set_sdi_link(stream0.venc_input != 0 || stream1.venc_input != 0);
    // Read again: a web request may have changed the inputs meanwhile.
    return write_input_switch(stream0.venc_input, stream1.venc_input);
}
