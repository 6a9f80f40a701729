// The transport-stream multiplexer: one program of up to a few elementary
// streams, PSI tables through libdvbpsi, PES packets cut into 188-byte
// packets, PCRs on the PCR stream, and packets dated over a shaping window.
// Frames are queued on the inputs; each multiplexing pass gathers a window
// of data and emits its packets through the output callback.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "outputs/tsmux/block.h"
#include "outputs/tsmux/es_format.h"
#include "outputs/tsmux/psi.h"

struct dvbpsi_s;

struct ts_mux_config {
    int64_t shaping_ms = 200;
    int64_t pcr_ms = 70;
    int64_t dts_delay_ms = 400;
    int tsid = 0;        // 0: drawn
    int network_id = 0;  // 0: drawn
    int pmt_pid = 0;     // 0: 0x42
    int video_pid = 0, audio_pid = 0, spu_pid = 0;  // 0: allocated
    bool pid_from_es_id = false;
    bool data_alignment = true;
    bool keyframe_psi = false;
    std::string pmt_list;      // comma-separated PIDs, 0 starts a new program
    std::string program_list;  // comma-separated program numbers
    std::string sdt_list;      // provider, service, provider, service...
};

struct ts_stream_state {
    int pid = 0;
    int stream_type = 0;
    int stream_id = 0;
    int es_id = 0;
    uint32_t private_fourcc = 0;
    int width = 0, height = 0;
    std::vector<uint8_t> extra;
    std::vector<std::string> languages;  // 639-2/T codes
    int cc = 0;
    bool discontinuity = false;
    ts_block* pes = nullptr;  // chain of PES blocks
    size_t sent = 0;          // bytes of the first PES already sent
    int64_t dts = 0;          // start of the queued PES data
    int64_t length = 0;       // its length
};

struct ts_mux_input {
    es_format format;
    block_queue* queue = nullptr;
    ts_stream_state* state = nullptr;
};

class ts_mux_port {
public:
    using output_fn = void (*)(void* opaque, const uint8_t* packet);

    ts_mux_port() = default;
    ~ts_mux_port();
    ts_mux_port(const ts_mux_port&) = delete;
    ts_mux_port& operator=(const ts_mux_port&) = delete;

    // 0, or -2 when memory or the PSI library cannot be had.
    int open(const ts_mux_config& config, output_fn output, void* opaque);
    // 0, -1 for a codec it cannot carry, -2 when memory cannot be had.
    int add_stream(ts_mux_input* input);
    void remove_stream(ts_mux_input* input);
    // One multiplexing pass; `flush` uses whatever is queued.
    void multiplex(bool flush);
    void close();

    // Inspection (tests, tools).
    int pcr_pid() const { return pcr_ ? pcr_->state->pid : 0x1fff; }
    int pat_version() const { return pat_version_; }
    int pmt_version() const { return pmt_version_; }
    int tsid() const { return tsid_; }
    int network_id() const { return network_id_; }
    int mpeg4_streams() const { return mpeg4_streams_; }
    int64_t shaping_delay() const { return shaping_; }
    int64_t pcr_delay() const { return pcr_delay_; }
    int64_t dts_delay() const { return dts_delay_; }

private:
    struct packet {
        ts_block* block;
        int64_t dts;
    };
    bool gather(bool flush);
    bool take_block(ts_mux_input* in, bool flush);
    bool take_text(ts_mux_input* in, ts_block* b, bool aligned);
    bool take_audio_pieces(ts_mux_input* in, ts_block* frame);
    static void append_pes(ts_stream_state* st, ts_block* pes);
    bool take_text_in_time(ts_mux_input* in, int64_t target);
    void discard_pes(ts_stream_state* st);
    size_t estimate(int64_t window_end) const;
    void psi_packets(std::vector<ts_block*>& out);
    ts_block* make_packet(ts_mux_input* in, bool with_pcr);
    void schedule(std::vector<packet>& packets, size_t from, int64_t start, int64_t length);
    void date(std::vector<packet>& packets, size_t from, size_t to, int64_t start, int64_t length);
    ts_mux_input* lowest_dts() const;
    ts_mux_input* choose_pcr(const ts_mux_input* except) const;

    bool opened_ = false;
    dvbpsi_s* psi_ = nullptr;
    output_fn output_ = nullptr;
    void* opaque_ = nullptr;
    ts_mux_config config_;
    std::vector<ts_mux_input*> inputs_;
    ts_mux_input* pcr_ = nullptr;
    std::vector<psi_program> programs_;
    std::vector<std::pair<int, int>> pid_program_;  // (PID, program index), sorted
    std::vector<std::string> sdt_names_;
    bool sdt_enabled_ = false;
    psi_continuity pat_{0, 0, false};
    psi_continuity sdt_{0x11, 0, false};
    int next_pid_ = 0;
    int video_pid_ = 0, audio_pid_ = 0, spu_pid_ = 0;
    int tsid_ = 0, network_id_ = 0;
    int pat_version_ = 0, pmt_version_ = 0;
    int mpeg4_streams_ = 0;
    int64_t shaping_ = 200000, pcr_delay_ = 70000, dts_delay_ = 400000;
    int64_t last_pcr_ = INT64_MIN / 2;
};
