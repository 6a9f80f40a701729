// The video inputs of the simulated board (HDMI and SDI) and its control
// channel: plug, unplug, formats, faults, and what the program wrote to the
// frame-rate converters and the input switch.
//
// Control lines (from tests through apply(), from the environment variable
// ENCODERD_SIM_INPUT at start, separated by ';', and from the file
// "$ENCODERD_SIM_STATE/control", which the board reads and removes):
//   hdmi plug <W>x<H><p|i><rate> [audio=<Hz>]    e.g. hdmi plug 1920x1080p30 audio=48000
//   sdi plug <W>x<H><p|i><rate>                   e.g. sdi plug 1920x1080i60, 3840x2160p59.94
//   hdmi unplug | sdi unplug
//   picture busy | picture bars     what the capture nodes draw: a busy picture
//                                   that costs an encoder its whole bit rate, or
//                                   the plain colour bars (test_pattern.h)
//   fault qbuf <chain> <count>      the next <count> buffers queued to /dev/video<chain> are refused
//   fault dma <count>               the next <count> DMA transfers report an error status
//   sdi event underflow|overflow    a receiver event for the SDI monitor
//   sdi crc <count>                 the SDI receiver's CRC error counter
//   fault hdmi status <count>       the next <count> HDMI reports carry status 1
//   fault hdmi short <count>        the next <count> HDMI reports are 20-byte datagrams
//   fault hdmi recv <count>         the next <count> receives on an HDMI socket fail (EIO)
//   fault hdmi empty <count>        the next <count> receives on an HDMI socket give 0 bytes
//   fault sdi dqevent <count>       the next <count> VIDIOC_DQEVENT calls fail (EIO)
//   fault sdi timings erange|eperm <count>
//                                   the next <count> VIDIOC_QUERY_DV_TIMINGS fail so
//   disk ...                        the removable disks (platform/sim/sim_disks.h)
//   usb ..., sd ..., uevent ...     the kernel's device events (platform/sim/sim_uevents.h)
// Receiver fault counts are set, not added (0 ends them), and every fault
// line makes the receivers act at once: an HDMI report goes out, a waiting
// DQEVENT looks again.
// The rate of an interlaced format is its field rate. Default: HDMI plugged
// at 1920x1080p30 with 48000 Hz audio, SDI unplugged, colour bars.
//
// State for tests that run the program in another process goes to
// "$ENCODERD_SIM_STATE/media" (inputs, switch, converters, frame counts).
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

enum class sim_input { hdmi = 0, sdi = 1 };

enum class sim_picture { bars, busy };

enum class receiver_fault { hdmi_status, hdmi_short, hdmi_recv, hdmi_empty, sdi_dqevent, sdi_timings, count };

struct sim_video_format {
    bool plugged = false;
    int width = 0;
    int height = 0;        // frame height
    bool interlaced = false;
    int rate_num = 30;     // pictures per second (fields when interlaced) = num / den
    int rate_den = 1;
    int audio_rate = 48000;
};

// Parses "<W>x<H><p|i><rate>"; false when malformed.
bool parse_sim_video_format(const std::string& text, sim_video_format& out);

struct sim_fps_setting {
    int input_rate = 0, output_rate = 0, lines = 0;
};

class sim_inputs {
public:
    static sim_inputs& instance();

    // Back to the start state: default inputs, switch 0, no converter
    // settings, no faults (tests).
    void reset();

    void plug(sim_input which, const sim_video_format& format);
    void unplug(sim_input which);
    sim_video_format format(sim_input which) const;

    // One control line; false (and a reason) when it is not understood.
    bool apply(const std::string& line, std::string* error = nullptr);
    // Several lines separated by ';' or new lines.
    bool apply_all(const std::string& text, std::string* error = nullptr);

    sim_picture picture() const;

    // Input switch word as the program writes it; which input feeds a chain.
    void set_switch(uint32_t value);
    uint32_t switch_value() const;
    sim_input chain_input(int chain) const;
    // Frame-rate converter of a chain.
    void set_fps(int chain, const sim_fps_setting& s);
    sim_fps_setting fps(int chain) const;
    // Pictures per second a chain's capture node delivers (num / den): the
    // converter's output rate once written, else the input's frame rate.
    void chain_rate(int chain, int& num, int& den) const;

    // Faults, each taken once per call that consumes it.
    void add_qbuf_faults(int chain, int count);
    bool take_qbuf_fault(int chain);
    void add_dma_faults(int count);
    bool take_dma_fault();

    int sdi_crc_errors() const;

    // Receiver faults: set a count, take one (false when none is left), read
    // what is left; the errno of the SDI timing fault.
    void set_receiver_fault(receiver_fault f, int count, int error = 0);
    bool take_receiver_fault(receiver_fault f);
    int receiver_faults_left(receiver_fault f) const;
    int sdi_timing_error() const;

    // Change listeners (called without the lock after every change of an
    // input, the switch or a converter); returns an id for remove_listener.
    int add_listener(std::function<void()> f);
    void remove_listener(int id);
    // SDI receiver events queued by "sdi event": 0x8000201 underflow,
    // 0x8000202 overflow; listeners fetch them here.
    void push_sdi_event(uint32_t type);
    bool pop_sdi_event(uint32_t& type);
    size_t sdi_events_queued() const;

    // Frame counters of the capture nodes, published with the state.
    void count_frame(int chain, bool delivered);
    void publish() const;
    // Starts reading "$ENCODERD_SIM_STATE/control" (once; nothing without
    // the environment variable).
    void start_control_watch();

private:
    sim_inputs();
    void set_defaults();
    void changed();
    mutable std::mutex lock_;
    sim_video_format inputs_[2];
    uint32_t switch_ = 0;
    sim_picture picture_ = sim_picture::bars;
    sim_fps_setting fps_[2];
    int qbuf_faults_[2] = {0, 0};
    int dma_faults_ = 0;
    int crc_errors_ = 0;
    int receiver_faults_[static_cast<int>(receiver_fault::count)] = {};
    int sdi_timing_error_ = 0;
    uint64_t delivered_[2] = {0, 0};
    uint64_t dropped_[2] = {0, 0};
    std::vector<uint32_t> sdi_events_;
    std::vector<std::pair<int, std::function<void()>>> listeners_;
    int next_listener_ = 1;
    bool watching_ = false;
};

// Nanoseconds of CLOCK_MONOTONIC at which media time 0 of the board lies:
// video frame n of a rate r is due at epoch + n / r, audio sample k of a
// rate f at epoch + k / f, so the flash of the test picture and the beep of
// the test tones fall on the same media second.
int64_t sim_media_epoch_ns();
int64_t sim_monotonic_ns();
