/*
 * Multiplexes the queued frames of several inputs into one transport stream and hands the packets
 * to a callback, one at a time. After open and add_stream, each call of multiplex handles one
 * window. gather turns frames into PES chains until the PCR stream's data fill the window and the
 * others reach its end, make_packet cuts the chains in DTS order, and schedule and date spread the
 * packets over the window and fill in the PCRs. Each stream's state holds its chain, with the DTS
 * and length of the data not yet sent. These must advance together, since the choice of window and
 * stream rests on them.
 */
#include "outputs/tsmux/ts_mux_port.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <dvbpsi/dvbpsi.h>
}

#include "outputs/tsmux/iso639.h"
#include "outputs/tsmux/pes.h"

namespace {

constexpr int k_max_programs = 64;
constexpr int k_max_pids = 64;
constexpr int64_t k_jump_limit = 10000000;   // 10 s
constexpr int64_t k_length_limit = 2000000;  // 2 s
constexpr int64_t k_default_length = 1000;
constexpr size_t k_audio_piece = 170;                 // with a 14-byte PES header: one packet
constexpr int64_t k_text_earliest = 10000;            // 10 ms after the PCR data start
constexpr int64_t k_text_furthest = 100000000;        // 100 s

void psi_message(dvbpsi_t*, const dvbpsi_msg_level_t, const char* message) { printf("%s\n", message); }

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    // Empty items are kept, because positions matter to the callers: "1,,3" gives three items and
    // "1," gives two. An empty text gives none.
    while (at <= text.size() && !text.empty()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        out.push_back(text.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

// `mpeg4` counts the stream towards the initial object descriptor in the PMT. `es_id_is_pid` gives
// it the PID as its ES_ID, while others keep the default.
struct codec_rule {
    const char* codec;
    int stream_type;
    int stream_id;
    bool mpeg4;
    bool es_id_is_pid;
};

const codec_rule k_rules[] = {
    {"mpgv", 0x02, 0xe0, false, false}, {"mp4v", 0x10, 0xe0, false, true}, {"h264", 0x1b, 0xe0, false, false},
    {"hevc", 0x24, 0xe0, false, false}, {"drac", 0xd1, 0xfd60, false, false}, {"mpga", 0x03, 0xc0, false, false},
    {"mp4a", 0x0f, 0xc0, true, true},   {"a52 ", 0x81, 0xbd, false, false}, {"eac3", 0x06, 0xbd, false, false},
    {"dts ", 0x06, 0xbd, false, false}, {"telx", 0x06, 0xbd, false, false}, {"lpcm", 0x83, 0xbd, false, false},
    {"spu ", 0x82, 0xbd, false, false}, {"subt", 0x12, 0xfa, true, true},
};
// Codecs without a standard stream type go out as type 0xa0, and the PMT then carries their
// four-character code and picture size.
const char* const k_private_codecs[] = {"DIV1", "DIV2", "DIV3", "WMV1", "WMV2", "WMV3", "h263", "I263", "MJPG"};

uint32_t fourcc_of(const char* s) {
    // The first character lands in the lowest byte, matching the codec constants in the tables:
    // "drac" is 0x63617264.
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

// The 55-byte text configuration of a "subt" stream (font "Helvetica").
std::vector<uint8_t> text_config() {
    std::vector<uint8_t> d = {0x00, 0x00, 0x00, 0x00,  // display flags
                              0x01, 0xff,               // justification
                              0x00, 0x00, 0x00, 0x00,  // background colour
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // text box
                              0x00, 0x00, 0x00, 0x00,  // start and end char
                              0x00, 0x01,              // font id
                              0x00,                    // face style
                              0x12,                    // font size
                              0xff, 0xff, 0xff, 0xff,  // text colour
                              0x00, 0x00, 0x00, 0x16,  // FontTableBox size
                              'f',  't',  'a',  'b',  0x00, 0x01, 0x00, 0x01, 9};
    const char* font = "Helvetica";
    d.insert(d.end(), font, font + 9);
    // 52 bytes are filled so far, so three zeros follow. The box size 0x16 above covers 22 bytes:
    // 8 of size and name, 5 of count, id and name length, and 9 of font name.
    d.resize(55, 0);
    return d;
}

}  // namespace

ts_mux_port::~ts_mux_port() { close(); }

int ts_mux_port::open(const ts_mux_config& config, output_fn output, void* opaque) {
    // Opening again drops all streams and queued data of the previous session first.
    close();
    config_ = config;
    output_ = output;
    opaque_ = opaque;
    psi_ = dvbpsi_new(psi_message, DVBPSI_MSG_WARN);
    if (!psi_) return -2;

    // PMT assignment list: PIDs, a 0 starts the next program.
    pid_program_.clear();
    int program_count = 1;
    {
        int program = 0;
        bool too_many_programs = false, too_many_pids = false;
        // "100,101,0,200" puts PIDs 100 and 101 into program 0 and 200 into program 1. Text that
        // is not a number also reads as 0 and starts a new program.
        for (const std::string& item : split_list(config.pmt_list)) {
            const int pid = atoi(item.c_str());
            if (pid == 0) {
                // Once the limit is reached further separators are ignored, so the PIDs after them
                // stay with the last program. The warning is printed once.
                if (program + 1 >= k_max_programs) {
                    if (!too_many_programs) printf("Number of PMTs > %d\n", k_max_programs);
                    too_many_programs = true;
                    continue;
                }
                ++program;
                continue;
            }
            if (static_cast<int>(pid_program_.size()) >= k_max_pids - 1) {
                if (!too_many_pids) printf("Number of pids in PMT > %d\n", k_max_pids - 1);
                too_many_pids = true;
                continue;
            }
            pid_program_.emplace_back(pid & 0x1fff, program);
        }
        if (!pid_program_.empty() || !config.pmt_list.empty()) program_count = program + 1;
        // psi_packets looks PIDs up by binary search and needs this order.
        std::sort(pid_program_.begin(), pid_program_.end());
    }

    // The seed is fixed, so the same configuration yields the same ids and versions every time.
    unsigned short state[3] = {1, 2, 3};
    pat_version_ = static_cast<int>(nrand48(state) & 0x1f);
    tsid_ = config.tsid ? config.tsid : static_cast<int>(nrand48(state) & 0xffff);
    // Drawn even when an id is configured, so that setting network_id does not shift the PMT
    // version drawn next.
    const int drawn_network = static_cast<int>(nrand48(state) & 0xffff);
    network_id_ = config.network_id ? config.network_id : drawn_network;
    pmt_version_ = static_cast<int>(nrand48(state) & 0x1f);

    sdt_names_ = split_list(config.sdt_list);
    // Two names for each of at most 64 programs.
    if (sdt_names_.size() > 128) sdt_names_.resize(128);
    sdt_enabled_ = !config.sdt_list.empty();
    sdt_ = psi_continuity{0x11, 0, false};
    pat_ = psi_continuity{0, 0, false};

    programs_.assign(static_cast<size_t>(program_count), psi_program());
    const std::vector<std::string> numbers = split_list(config.program_list);
    for (int i = 0; i < program_count; ++i) {
        // Programs are numbered from 1 by default. A configured 0, or text that reads as 0, also
        // falls back to the default, as number 0 is reserved in the PAT.
        int number = i + 1;
        if (static_cast<size_t>(i) < numbers.size()) {
            number = atoi(numbers[static_cast<size_t>(i)].c_str());
            if (number == 0 && i >= k_max_programs) printf("Number of PMTs > maximum (%d)\n", k_max_programs);
            if (number == 0) number = i + 1;
        }
        programs_[static_cast<size_t>(i)].number = number;
        // PMT PIDs are consecutive: without a configured one, three programs get 0x42, 0x43 and
        // 0x44.
        programs_[static_cast<size_t>(i)].pmt = psi_continuity{(config.pmt_pid ? config.pmt_pid : 0x42) + i, 0, false};
    }
    next_pid_ = programs_.back().pmt.pid + 1;
    video_pid_ = config.video_pid;
    audio_pid_ = config.audio_pid;
    spu_pid_ = config.spu_pid;
    // Automatic PIDs must lie above the PMT PIDs and the configured ones. add_stream increments
    // before use, so with one program and no presets the first automatic PID is 0x44.
    next_pid_ = std::max({next_pid_, video_pid_ + 1, audio_pid_ + 1, spu_pid_ + 1});

    shaping_ = config.shaping_ms * 1000;
    if (shaping_ <= 0) {
        printf("invalid shaping (%lldms) resetting to 200ms\n", static_cast<long long>(config.shaping_ms));
        shaping_ = 200000;
    }
    pcr_delay_ = config.pcr_ms * 1000;
    // The PCR interval must be shorter than the window. With shaping at 200 ms, a pcr_ms of 250 is
    // replaced by 70.
    if (pcr_delay_ <= 0 || pcr_delay_ >= shaping_) {
        printf("invalid pcr delay (%lldms) resetting to 70ms\n", static_cast<long long>(config.pcr_ms));
        pcr_delay_ = 70000;
    }
    dts_delay_ = config.dts_delay_ms * 1000;
    printf("shaping=%lld pcr=%lld dts_delay=%lld\n", static_cast<long long>(shaping_), static_cast<long long>(pcr_delay_),
           static_cast<long long>(dts_delay_));
    inputs_.clear();
    pcr_ = nullptr;
    mpeg4_streams_ = 0;
    // Far enough in the past for the first packet of the PCR stream to carry a PCR, yet halved so
    // that adding the interval cannot overflow.
    last_pcr_ = INT64_MIN / 2;
    opened_ = true;
    return 0;
}

void ts_mux_port::close() {
    if (psi_) dvbpsi_delete(psi_);
    psi_ = nullptr;
    // The port owns the state it attached to an input but not the input itself, so that pointer is
    // just dropped from the list.
    for (ts_mux_input* in : inputs_) {
        if (in->state) {
            discard_pes(in->state);
            delete in->state;
            in->state = nullptr;
        }
    }
    inputs_.clear();
    pcr_ = nullptr;
    opened_ = false;
}

int ts_mux_port::add_stream(ts_mux_input* input) {
    if (!opened_ || !input) return -1;
    const es_format& f = input->format;
    const codec_rule* rule = nullptr;
    for (const codec_rule& r : k_rules)
        if (f.codec == fourcc_of(r.codec)) rule = &r;
    bool private_type = false;
    for (const char* c : k_private_codecs)
        if (f.codec == fourcc_of(c)) private_type = true;
    // An unknown codec is refused before anything is allocated or counted, so the port is
    // unchanged. -1 stands for a refused stream, -2 for lack of memory.
    if (!rule && !private_type) return -1;

    ts_stream_state* st = new (std::nothrow) ts_stream_state();
    if (!st) return -2;
    if (config_.pid_from_es_id) {
        st->pid = f.id & 0x1fff;
    } else {
        // A configured PID goes to the first stream of its category and is then cleared. Later
        // streams of that category are numbered automatically.
        int* preset = f.category == es_video ? &video_pid_ : f.category == es_audio ? &audio_pid_ : &spu_pid_;
        if (*preset) {
            st->pid = *preset;
            *preset = 0;
        } else {
            st->pid = ++next_pid_;
        }
    }
    if (rule) {
        st->stream_type = rule->stream_type;
        st->stream_id = rule->stream_id;
        // Sample rates below 32 kHz belong to MPEG-2 audio, which has its own stream type.
        if (f.codec == fourcc_of("mpga") && f.sample_rate < 32000) st->stream_type = 0x04;
        if (rule->es_id_is_pid) st->es_id = st->pid;
        if (rule->mpeg4) ++mpeg4_streams_;
    } else {
        st->stream_type = 0xa0;
        st->stream_id = 0xa0;
        st->private_fourcc = f.codec;
        st->width = f.width;
        st->height = f.height;
    }
    for (const std::string& code : f.languages) {
        const iso639_language* l = find_iso639(code.c_str());
        // Codes not in the table are skipped; the others are stored in their 639-2/T form for the
        // PMT.
        if (!l) continue;
        st->languages.push_back(l->code2t);
        printf("    - lang=%3.3s\n", l->code2t);
    }
    printf("adding input codec=%4.4s pid=%d\n", reinterpret_cast<const char*>(&f.codec), st->pid);
    st->extra = f.codec == fourcc_of("subt") ? text_config() : f.extra;
    // The version has 5 bits and wraps from 31 to 0. Changing it tells receivers that the stream
    // list is new.
    pmt_version_ = (pmt_version_ + 1) % 32;
    input->state = st;
    inputs_.push_back(input);
    // The first stream that is not a subtitle provides the clock, and any video stream added later
    // takes over. Subtitles are too sparse to carry regular PCRs.
    if ((f.category != es_subtitle && !pcr_) || f.category == es_video) {
        pcr_ = input;
        printf("new PCR PID is %d\n", st->pid);
    }
    return 0;
}

ts_mux_input* ts_mux_port::choose_pcr(const ts_mux_input* except) const {
    // Video comes first, then anything but subtitles. With neither, the result is null and
    // multiplex waits.
    for (ts_mux_input* in : inputs_)
        if (in != except && in->format.category == es_video) return in;
    for (ts_mux_input* in : inputs_)
        if (in != except && in->format.category != es_subtitle) return in;
    return nullptr;
}

void ts_mux_port::remove_stream(ts_mux_input* input) {
    auto it = std::find(inputs_.begin(), inputs_.end(), input);
    if (it == inputs_.end()) return;
    ts_stream_state* st = input->state;
    printf("removing input pid=%d\n", st->pid);
    if (pcr_ == input) {
        // The input is still in the list at this point, so it must be excluded by hand.
        pcr_ = choose_pcr(input);
        printf("new PCR PID is %d\n", pcr_ ? pcr_->state->pid : 0x1fff);
    }
    discard_pes(st);
    if (st->stream_id == 0xfa || st->stream_id == 0xfb || st->stream_id == 0xfe) --mpeg4_streams_;
    pmt_version_ = (pmt_version_ + 1) % 32;
    inputs_.erase(it);
    delete st;
    input->state = nullptr;
}

void ts_mux_port::discard_pes(ts_stream_state* st) {
    // `dts` keeps its old value and is set again by append_pes with the next data. The continuity
    // counter is not reset, as packets with earlier numbers may already have been sent.
    block_chain_release(st->pes);
    st->pes = nullptr;
    st->sent = 0;
    st->length = 0;
}

// Takes the oldest frame of an input into PES packets. False when it was
// dropped.
bool ts_mux_port::take_block(ts_mux_input* in, bool flush) {
    ts_stream_state* st = in->state;
    ts_stream_state* pcr = pcr_->state;
    const es_format& f = in->format;
    // The caller must make sure that a frame is waiting. The following one is only looked at,
    // because its DTS gives this frame's length.
    ts_block* b = block_queue_get(in->queue);
    const ts_block* next = block_queue_show(in->queue);
    if (b->pts < 1) b->pts = b->dts;
    // A "subt" sample keeps its own length (how long the text shows).
    int64_t length = f.codec == fourcc_of("subt") ? b->duration : next ? next->dts - b->dts : k_default_length;
    (void)flush;

    // Raw AAC carries no header of its own, so a 7-byte ADTS header is rebuilt from the decoder
    // configuration.
    if (f.codec == fourcc_of("mp4a") && f.extra.size() >= 2) {
        const uint8_t* c = f.extra.data();
        // The configuration starts with 5 bits of object type, 4 of rate index and 4 of channels.
        // 12 10 gives index 4, 2 channels and profile 0x12 / 8 - 1 = 1. Index 15 is followed by an
        // explicit 24-bit rate, which moves the channels into the fifth byte.
        const int index = ((c[0] & 7) << 1) | (c[1] >> 7);
        const bool rebuild = index != 15 || f.extra.size() >= 5;
        const size_t frame_length = b->length + 7;
        // The length field has 13 bits and includes the header itself, hence the limit of 8192.
        if (rebuild && frame_length < 8192) {
            const int channels = index == 15 ? (c[4] >> 3) & 0x0f : (c[1] >> 3) & 0x0f;
            const int profile = std::max(0, std::min(3, c[0] / 8 - 1));
            b = block_realloc(b, 7, b->length);
            if (!b) return false;
            uint8_t* h = b->payload;
            h[0] = 0xff;
            h[1] = 0xf1;
            h[2] = static_cast<uint8_t>(profile << 6 | (index & 0x0f) << 2 | (channels >> 2));
            // The 13 length bits are spread 2, 8 and 3 over three bytes. For 400 bytes they come
            // out as 0, 0x32 and 0, the last sharing its byte with ones.
            h[3] = static_cast<uint8_t>((channels & 3) << 6 | (frame_length >> 11));
            h[4] = static_cast<uint8_t>(frame_length >> 3);
            h[5] = static_cast<uint8_t>((frame_length & 7) << 5 | 0x1f);
            h[6] = 0xfc;
        } else if (frame_length >= 8192) {
            block_release(b);  // no ADTS header can describe it
            return false;
        }
    }

    // A timestamp jump: the queued data of this stream and of the PCR stream
    // goes. Only streams with queued data can see one.
    bool jump = false;
    if (in != pcr_ && pcr->pes && b->dts > pcr->dts + pcr->length + k_jump_limit) jump = true;
    // A step backwards counts as a jump whatever its size, while a step forwards must pass the end
    // of the queued data by more than 10 s.
    if (st->pes && (b->dts < st->dts || b->dts > st->dts + st->length + k_jump_limit)) jump = true;
    if (jump) {
        printf("timestamp jump on pid %d: queued data dropped\n", st->pid);
        block_release(b);
        discard_pes(st);
        discard_pes(pcr);
        return false;
    }
    // Negative or implausibly long gaps become 1 ms, so that one bad DTS cannot stretch the
    // window.
    if (length < 0 || length > k_length_limit) length = k_default_length;
    b->duration = length;
    const bool drac = f.codec == fourcc_of("drac");
    const bool telx = f.codec == fourcc_of("telx");
    const bool aligned = config_.data_alignment || telx || drac || f.codec == fourcc_of("dvbs");
    const int header_length = telx ? 36 : 0;
    // Takes the cap away: es_to_pes then leaves a frame in one packet if the format's category is
    // video.
    const int max_payload = drac ? 0x7fffffff : 0;

    if (f.codec == fourcc_of("subt")) return take_text(in, b, aligned);
    // The PCR stream is excluded: a packet with a PCR has room for 176 bytes only, so a 184-byte
    // PES would not fit.
    if (f.codec == fourcc_of("mpga") && in != pcr_ && !aligned && b->length > k_audio_piece)
        return take_audio_pieces(in, b);

    ts_block* pes = es_to_pes(b, f, st->stream_id, true, aligned, header_length, max_payload);
    if (!pes) return false;
    append_pes(st, pes);
    // Must follow append_pes, which sets the length to 0 when the queue was empty.
    st->length += length;
    return true;
}

void ts_mux_port::append_pes(ts_stream_state* st, ts_block* pes) {
    // With nothing queued, the new data define where the stream stands. Otherwise the chain is
    // hung on the end and the position stays.
    if (!st->pes) {
        st->dts = pes->dts;
        st->length = 0;
        st->sent = 0;
    }
    ts_block** link = &st->pes;
    while (*link) link = &(*link)->next;
    *link = pes;
}

// MPEG audio without alignment: pieces of 170 bytes, each its own PES with a
// 14-byte header, so that each fills one packet exactly. The pieces share
// the frame's length; later pieces are marked as continuations.
bool ts_mux_port::take_audio_pieces(ts_mux_input* in, ts_block* frame) {
    ts_stream_state* st = in->state;
    // A 418-byte frame makes pieces of 170, 170 and 78 bytes.
    const size_t n = (frame->length + k_audio_piece - 1) / k_audio_piece;
    const int64_t length = frame->duration;
    ts_block* pieces[64];
    std::vector<ts_block*> many;
    ts_block** list = pieces;
    if (n > 64) {
        many.resize(n);
        list = many.data();
    }
    for (size_t i = 0; i < n; ++i) {
        const size_t at = i * k_audio_piece;
        ts_block* p = block_copy(frame->payload + at, std::min(k_audio_piece, frame->length - at));
        if (!p) {
            for (size_t k = 0; k < i; ++k) block_release(list[k]);
            block_release(frame);
            return false;
        }
        // Both ends are computed from the whole length, so no microsecond is lost: 26,122 us in
        // three pieces start at 0, 8707 and 17414 and end at 26,122.
        const int64_t from = length * static_cast<int64_t>(i) / static_cast<int64_t>(n);
        const int64_t to = length * static_cast<int64_t>(i + 1) / static_cast<int64_t>(n);
        // With equal stamps es_to_pes writes just the PTS, which keeps the header at 9 + 5 = 14
        // bytes.
        p->pts = p->dts = frame->dts + from;
        p->duration = to - from;
        p->flags = i == 0 ? frame->flags : frame->flags | block_flag_continuation;
        list[i] = p;
    }
    block_release(frame);
    bool all = true;
    for (size_t i = 0; i < n; ++i) {
        ts_block* pes = es_to_pes(list[i], in->format, st->stream_id, true, false, 0, 0);
        if (!pes) {
            all = false;  // that piece is lost; the times of the others hold
            continue;
        }
        append_pes(st, pes);
    }
    st->length += length;
    return all;
}

// A "subt" sample: a 2-byte length in front of the text (without its
// trailing zero), and after it, at its end, a second sample clearing it
// unless it has no length or is a single space.
bool ts_mux_port::take_text(ts_mux_input* in, ts_block* b, bool aligned) {
    ts_stream_state* st = in->state;
    size_t text = b->length;
    if (text > 0 && b->payload[text - 1] == 0) --text;
    if (text > 0xffff) {  // no length prefix can describe it
        block_release(b);
        return false;
    }
    const bool space = text == 1 && b->payload[0] == ' ';
    const int64_t dts = b->dts, length = b->duration;
    // Makes room for 2 bytes in front and keeps `text` bytes of the body, which cuts off the
    // trailing zero.
    b = block_realloc(b, 2, text);
    if (!b) return false;
    b->payload[0] = static_cast<uint8_t>(text >> 8);
    b->payload[1] = static_cast<uint8_t>(text);
    ts_block* pes = es_to_pes(b, in->format, st->stream_id, true, aligned, 0, 0);
    if (!pes) return false;
    append_pes(st, pes);
    int64_t end = dts + length;
    if (length > 0 && !space) {
        // A length of 1 and a single space: showing it wipes the previous text.
        static const uint8_t clear[3] = {0x00, 0x01, 0x20};
        ts_block* c = block_copy(clear, sizeof clear);
        if (c) {
            c->pts = c->dts = dts + length;
            c->duration = k_default_length;
            ts_block* cpes = es_to_pes(c, in->format, st->stream_id, true, aligned, 0, 0);
            if (cpes) {
                append_pes(st, cpes);
                end += k_default_length;
            }
        }
    }
    // Samples may lie apart, so the length is measured from the start of the queue to the end of
    // the last sample. Queue at 5.0 s, sample at 6.0 s lasting 2 s, plus 1 ms for the clearing
    // one: 3,001,000 us.
    st->length = std::max(st->length, end - st->dts);
    return true;
}

bool ts_mux_port::gather(bool flush) {
    int64_t target = shaping_;
    for (;;) {
        bool took = false;
        // At most one frame is taken per pass, starting with the PCR stream, and then the checks
        // begin again, because each frame can move the end the others must reach.
        for (size_t k = 0; k <= inputs_.size() && !took; ++k) {
            ts_mux_input* in = k == 0 ? pcr_ : inputs_[k - 1];
            if (k > 0 && in == pcr_) continue;
            const ts_stream_state* st = in->state;
            const ts_stream_state* pcr = pcr_->state;
            const bool satisfied = in == pcr_ ? st->pes && st->length >= target
                                              : st->pes && st->dts + st->length >= pcr->dts + pcr->length;
            if (satisfied) continue;
            const size_t waiting = block_queue_count(in->queue);
            if (in->format.category == es_subtitle && waiting == 1) {
                took = take_text_in_time(in, target);
                continue;
            }
            // Two frames are needed as the second one gives the first its length. A flush makes do
            // with one.
            if (waiting < (flush ? 1u : 2u)) {
                if (flush || in->format.category == es_subtitle) continue;
                // What has been gathered stays in the PES chains, and the next call continues from
                // there.
                return false;  // more frames needed
            }
            take_block(in, flush);
            // When flushing, the window ends with the PCR data at hand instead of waiting for a
            // full shaping interval.
            if (flush && in == pcr_) target = pcr_->state->length;
            // Set even if the frame was dropped: the queue got shorter, so the loop is making
            // progress.
            took = true;
        }
        if (!took) return pcr_->state->pes != nullptr || (flush && lowest_dts() != nullptr);
    }
}

// A lone subtitle sample is taken when it falls within the window (10 ms
// after the PCR data start up to the shaping target), waits while it lies
// further ahead, and otherwise is too late or too far off: the stream's
// queued data and the sample go. True when it was taken.
bool ts_mux_port::take_text_in_time(ts_mux_input* in, int64_t target) {
    const ts_stream_state* pcr = pcr_->state;
    if (!pcr->pes) return false;
    const int64_t at = block_queue_show(in->queue)->dts - pcr->dts;
    // With the PCR data starting at 5.0 s and a target of 200 ms, a sample at 5.15 s is taken, one
    // at 5.5 s waits, and one at 5.005 s is dropped.
    if (at >= k_text_earliest && at <= target) {
        take_block(in, false);
        return true;
    }
    if (at > target && at < k_text_furthest) return false;
    printf("subtitle on pid %d out of time: dropped\n", in->state->pid);
    discard_pes(in->state);
    block_release(block_queue_get(in->queue));
    return false;
}

size_t ts_mux_port::estimate(int64_t window_end) const {
    size_t count = 0;
    for (const ts_mux_input* in : inputs_) {
        const ts_stream_state* st = in->state;
        for (const ts_block* b = st->pes; b; b = b->next) {
            // Data from the window's end onwards belong to a later call. The head of the chain is
            // still counted.
            if (b->dts >= window_end && b != st->pes) break;
            uint64_t bytes = b->length - (b == st->pes ? st->sent : 0);
            // A block reaching past the end counts in proportion: 18,400 bytes lasting 40 ms with
            // 10 ms inside count as 4,600 bytes, or 25 packets.
            if (b->dts + b->duration > window_end && b->duration > 0 && window_end > b->dts)
                bytes = bytes * static_cast<uint64_t>(window_end - b->dts) / static_cast<uint64_t>(b->duration);
            count += (bytes + 183) / 184;
        }
    }
    const int64_t window = pcr_->state->length;
    // Each PCR takes 8 bytes away from the payload. This adds the packets needed to make up for
    // that, one PCR being assumed per interval.
    count += static_cast<size_t>((8 * window / pcr_delay_ + 175) / 176);
    return count;
}

void ts_mux_port::psi_packets(std::vector<ts_block*>& out) {
    // Each call advances the continuity counters of the tables, so the packets must go out, and in
    // this order.
    psi_pat_packets(psi_, tsid_, pat_version_, programs_, pat_, out);
    std::vector<pmt_stream_entry> entries;
    for (const ts_mux_input* in : inputs_) {
        const ts_stream_state* st = in->state;
        pmt_stream_entry e;
        e.stream_type = st->stream_type;
        e.pid = st->pid;
        e.stream_id = st->stream_id;
        e.es_id = st->es_id;
        e.private_fourcc = st->private_fourcc;
        e.width = st->width;
        e.height = st->height;
        e.codec = in->format.codec;
        e.extra = st->extra;
        e.languages = st->languages;
        // Program indexes start at 0, so searching with -1 finds the first entry of this PID. PIDs
        // that are not listed belong to program 0.
        auto it = std::lower_bound(pid_program_.begin(), pid_program_.end(), std::make_pair(st->pid, -1));
        e.program = it != pid_program_.end() && it->first == st->pid ? it->second : 0;
        entries.push_back(std::move(e));
    }
    for (size_t i = 0; i < programs_.size(); ++i)
        psi_pmt_packets(psi_, pmt_version_, pcr_pid(), mpeg4_streams_, programs_[i], static_cast<int>(i), entries, out);
    if (sdt_enabled_) psi_sdt_packets(psi_, tsid_, network_id_, programs_, sdt_names_, sdt_, out);
}

ts_mux_input* ts_mux_port::lowest_dts() const {
    ts_mux_input* best = nullptr;
    for (ts_mux_input* in : inputs_)
        if (in->state->pes && (!best || in->state->dts < best->state->dts)) best = in;
    return best;
}

ts_block* ts_mux_port::make_packet(ts_mux_input* in, bool with_pcr) {
    ts_stream_state* st = in->state;
    ts_block* b = st->pes;
    const size_t remaining = b->length - st->sent;
    // The 8 bytes given up for a PCR are the field's length, its flags and the six PCR bytes.
    const size_t n = std::min<size_t>(remaining, with_pcr ? 176 : 184);
    const bool first = st->sent == 0;
    ts_block* p = block_new(188);
    if (p) {
        uint8_t* o = p->payload;
        o[0] = 0x47;
        o[1] = static_cast<uint8_t>((first ? 0x40 : 0) | ((st->pid >> 8) & 0x1f));
        o[2] = static_cast<uint8_t>(st->pid);
        const uint8_t* data = b->payload + st->sent;
        if (with_pcr) {
            // Stuffing goes between PCR and data: 100 bytes leave 76 of stuffing, a field length
            // of 83 and data from byte 88 to the end.
            const size_t stuffing = 176 - n;
            o[3] = static_cast<uint8_t>(0x30 | st->cc);
            o[4] = static_cast<uint8_t>(7 + stuffing);
            o[5] = (b->flags & block_flag_discontinuity) || st->discontinuity ? 0x90 : 0x10;
            // A placeholder with the reserved bits set. The time is not known until date has
            // placed the packet, and block_flag_pcr tells it where to write.
            const uint8_t pcr[6] = {0, 0, 0, 0, 0x7e, 0};
            memcpy(o + 6, pcr, 6);
            memset(o + 12, 0xff, stuffing);
            memcpy(o + 12 + stuffing, data, n);
            p->flags |= block_flag_pcr;
            st->discontinuity = false;
        } else if (n == 184) {
            o[3] = static_cast<uint8_t>(0x10 | st->cc);
            memcpy(o + 4, data, n);
        } else {
            // The length byte counts as stuffing too. With 183 bytes it is the only one and holds
            // 0; with 150 bytes there are 34, that is length 33, flags and 32 times 0xff.
            const size_t stuffing = 184 - n;
            o[3] = static_cast<uint8_t>(0x30 | st->cc);
            o[4] = static_cast<uint8_t>(stuffing - 1);
            if (stuffing > 1) {
                o[5] = 0;
                memset(o + 6, 0xff, stuffing - 2);
            }
            memcpy(o + 4 + stuffing, data, n);
        }
        if (first && (b->flags & block_flag_key)) p->flags |= block_flag_key;
        st->cc = (st->cc + 1) & 0x0f;
    }
    // The queued data advances in proportion to the bytes sent (also when
    // the packet could not be made: those bytes are lost, not resent).
    const int64_t before = b->duration * static_cast<int64_t>(st->sent) / static_cast<int64_t>(b->length);
    // Taking the difference of two totals keeps rounding from adding up: a finished block has
    // advanced the stream by exactly its duration. For 1000 bytes lasting 40 ms, the first 184
    // advance it by 7360 us.
    st->sent += n;
    const int64_t after = b->duration * static_cast<int64_t>(st->sent) / static_cast<int64_t>(b->length);
    st->dts += after - before;
    st->length = std::max<int64_t>(0, st->length - (after - before));
    if (st->sent >= b->length) {
        st->pes = b->next;
        b->next = nullptr;
        block_release(b);
        st->sent = 0;
        if (!st->pes) st->length = 0;
        // Subtitle samples are sparse: the next one starts at its own time.
        if (st->pes && in->format.category == es_subtitle && st->pes->dts > st->dts) {
            st->length = std::max<int64_t>(0, st->length - (st->pes->dts - st->dts));
            st->dts = st->pes->dts;
        }
    }
    return p;
}

void ts_mux_port::date(std::vector<packet>& packets, size_t from, size_t to, int64_t start, int64_t length) {
    const size_t count = to - from;
    if (count == 0) return;
    // A span under 1 ms is too short to divide, so the packets are set 1 us apart.
    if (length < 1000) length = static_cast<int64_t>(count);
    for (size_t i = 0; i < count; ++i) {
        ts_block* p = packets[from + i].block;
        // Four packets over 200 ms from the start fall at 0, 50, 100 and 150 ms.
        const int64_t dts = start + length * static_cast<int64_t>(i) / static_cast<int64_t>(count);
        p->dts = dts;
        p->duration = length / static_cast<int64_t>(count);
        if (p->flags & block_flag_pcr) {
            // The PCR runs behind the DTS by dts_delay_, which gives the receiver that much time
            // to buffer data before decoding. The mask wraps it to 33 bits.
            const uint64_t base = static_cast<uint64_t>((dts - dts_delay_) * 9 / 100) & ((uint64_t{1} << 33) - 1);
            uint8_t* o = p->payload;
            o[6] = static_cast<uint8_t>(base >> 25);
            o[7] = static_cast<uint8_t>(base >> 17);
            o[8] = static_cast<uint8_t>(base >> 9);
            o[9] = static_cast<uint8_t>(base >> 1);
            o[10] = static_cast<uint8_t>((base & 1) << 7 | 0x7e);
            o[11] = 0;
        }
        p->dts += shaping_ * 3 / 2;
        // The block is released right after the call, so the callback must not keep the pointer.
        if (output_) output_(opaque_, p->payload);
        block_release(p);
        packets[from + i].block = nullptr;
    }
}

void ts_mux_port::schedule(std::vector<packet>& packets, size_t from, int64_t start, int64_t length) {
    const int64_t end = start + length;
    while (from < packets.size()) {
        const size_t n = packets.size() - from;
        const int64_t span = end - start;
        size_t cut_at = n;
        for (size_t i = 0; i < n; ++i) {
            const int64_t spread = start + span * static_cast<int64_t>(i) / static_cast<int64_t>(n);
            // Tests whether even spreading would send the packet more than two thirds of
            // dts_delay_ after its DTS. Late packets call for a faster first part.
            if (packets[from + i].dts + dts_delay_ * 2 / 3 >= spread) continue;
            // Late: this packet and the following ones while their lateness
            // does not decrease go into the first part.
            size_t j = i;
            int64_t late = spread - packets[from + j].dts;
            while (j + 1 < n) {
                const int64_t s2 = start + span * static_cast<int64_t>(j + 1) / static_cast<int64_t>(n);
                const int64_t l2 = s2 - packets[from + j + 1].dts;
                if (l2 < late) break;
                late = l2;
                ++j;
            }
            // With tolerance 20 ms, span 200 ms and DTS of 0, 10, 20 and 190 ms, the even slots
            // are 0, 50, 100 and 150. The second packet is late, the third even more, the fourth
            // is not. The cut falls after three, which get 0 to 20 ms, and the last gets the rest.
            cut_at = j + 1;
            break;
        }
        if (cut_at == n) {
            date(packets, from, packets.size(), start, span);
            return;
        }
        // Clamped, so the parts never run backwards or past the window. At least one packet leaves
        // with each part, which guarantees that the loop ends.
        const int64_t cut = std::min(end, std::max(start, packets[from + cut_at - 1].dts));
        date(packets, from, from + cut_at, start, cut - start);
        from += cut_at;
        start = cut;
    }
}

void ts_mux_port::multiplex(bool flush) {
    if (!opened_) return;
    if (!pcr_) {
        // Without a clock nothing can be timed, so waiting frames are thrown away instead of
        // piling up.
        for (ts_mux_input* in : inputs_) block_queue_empty(in->queue);
        printf("waiting for PCR streams\n");
        return;
    }
    if (!gather(flush)) return;
    // The window is the PCR stream's queued data; when a flush has drained
    // it, the earliest data left.
    const ts_stream_state* w = pcr_->state->pes ? pcr_->state : lowest_dts()->state;
    // Copied now, because make_packet changes the DTS and length of this very state while the
    // window is being sent.
    const int64_t window_start = w->dts;
    const int64_t window_length = w->length;
    const int64_t window_end = window_start + window_length;

    std::vector<ts_block*> psi;
    psi_packets(psi);
    // With key-frame PSI the tables also go in front of each key picture.
    size_t key_pictures = 0;
    if (config_.keyframe_psi)
        for (const ts_mux_input* in : inputs_)
            for (const ts_block* b = in->state->pes; b && b->dts <= window_end; b = b->next)
                if ((b->flags & block_flag_key) && !(b == in->state->pes && in->state->sent)) ++key_pictures;
    // Used as a divisor below, so it must be at least 1.
    const size_t count = std::max<size_t>(1, estimate(window_end) + psi.size() * (1 + key_pictures));
    std::vector<packet> packets;
    packets.reserve(count + 16);
    for (ts_block* p : psi) packets.push_back({p, window_start});
    size_t position = packets.size();
    while (ts_mux_input* in = lowest_dts()) {
        // Later data stay queued for the next window.
        if (in->state->dts > window_end) break;
        if (config_.keyframe_psi && in->state->sent == 0 && (in->state->pes->flags & block_flag_key)) {
            std::vector<ts_block*> tables;
            psi_packets(tables);
            for (ts_block* t : tables) {
                t->flags |= block_flag_header;
                packets.push_back({t, in->state->dts});
            }
            position += tables.size();
        }
        bool with_pcr = false;
        if (in == pcr_) {
            // Estimates when this packet will leave from its place in the window: position 140 of
            // 400 in 200 ms is 70 ms after the start. A PCR is due once pcr_delay_ has passed
            // since the last one.
            const int64_t t = window_start + window_length * static_cast<int64_t>(position) / static_cast<int64_t>(count);
            if (t >= last_pcr_ + pcr_delay_) {
                with_pcr = true;
                last_pcr_ = t;
            }
        }
        // Read before make_packet moves the stream on; schedule judges lateness by it.
        const int64_t dts = in->state->dts;
        ts_block* p = make_packet(in, with_pcr);
        if (p) packets.push_back({p, dts});
        // Counts the slot even if no packet could be made, in line with the estimate.
        ++position;
    }
    schedule(packets, 0, window_start, window_length);
}
