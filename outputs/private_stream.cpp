/*
 * Puts encoded frames behind a 16-byte header and sends them out. The video and audio senders
 * filter by settings, fill in the header and call send_private_packet. That scales the timestamp,
 * hands one whole packet to the HTTP side when it is wanted and, for UDP, lets private_chunks cut
 * the frame into numbered pieces. The UDP pieces of both streams are built in one shared buffer,
 * so two sends must not run at the same time.
 */
#include "outputs/private_stream.h"

#include <string.h>

#include "core/buffer.h"
#include "core/config_records.h"
#include "net/http_stream.h"
#include "outputs/muxed_fanout.h"

namespace {

constexpr uint32_t default_chunk_payload = 1400;

// Writes the lowest byte first whatever the host's byte order: 1400 (0x578) becomes 78 05 00 00.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The one chunk buffer of both streams' UDP chunks: only the main thread
// sends, and every consumer copies the bytes before it returns. It grows to
// the largest chunk and stays, so steady streaming allocates nothing.
tuft::buffer& packet_buffer() {
    static tuft::shared_buffer packet;
    return *packet.buf;
}

}  // namespace

void private_header_write(const private_header& h, uint8_t* out) {
    put32(out, h.size);
    out[4] = h.version;
    out[5] = h.type;
    out[6] = h.channel;
    out[7] = h.flags;
    put32(out + 8, static_cast<uint32_t>(h.timestamp));
    put32(out + 12, static_cast<uint32_t>(h.timestamp >> 32));
}

// Mirrors private_header_write field by field, so a change of layout must be made in both. It
// reads 16 bytes unconditionally and checks neither size nor version.
private_header private_header_read(const uint8_t* in) {
    private_header h;
    h.size = get32(in);
    h.version = in[4];
    h.type = in[5];
    h.channel = in[6];
    h.flags = in[7];
    h.timestamp = uint64_t(get32(in + 8)) | (uint64_t(get32(in + 12)) << 32);
    return h;
}

void send_private_video(int stream, int codec, const uint8_t* bytes, int length, int kind, int64_t pts) {
    if (config_system().audio_only || kind == 2) return;
    // The range check has to come before config_stream is indexed, and the length check before the
    // cast to unsigned, where a negative length would turn into a huge size.
    if (stream < 0 || stream > 1 || length < 0) return;
    private_header h;
    h.size = static_cast<uint32_t>(length) + private_header_size;
    h.type = codec == 265 ? 101 : 100;
    h.channel = static_cast<uint8_t>(stream);
    h.flags = static_cast<uint8_t>(kind);
    h.timestamp = static_cast<uint64_t>(pts);
    send_private_packet(config_stream(stream), h, bytes, length);
}

void send_private_audio(int stream, const uint8_t* bytes, int length, int64_t pts, int type, int sample_rate) {
    if (config_system().video_only) return;
    if (stream < 0 || stream > 1 || length < 0) return;
    const stream_config& sc = config_stream(stream);
    // The private stream carries either the G.711 audio or the stream's own
    // audio codec, never both.
    const bool g711 = type == 110;
    // With pte_g711 set only type 110 passes; without it only 111 to 115 pass, so 110 is dropped
    // as well.
    if (sc.pte_g711 ? !g711 : (type < 111 || type > 115)) return;
    private_header h;
    h.size = static_cast<uint32_t>(length) + private_header_size;
    h.type = static_cast<uint8_t>(type);
    h.channel = static_cast<uint8_t>(stream);
    // Integer division drops the remainder: 8000 is sent as 8, 44100 as 44.
    h.flags = static_cast<uint8_t>(sample_rate / 1000);
    h.timestamp = static_cast<uint64_t>(pts);
    send_private_packet(sc, h, bytes, length);
}

int send_private_packet(const stream_config& settings, private_header header, const uint8_t* bytes, int length) {
    if (length < 0 || (length > 0 && !bytes)) return -1;
    const bool udp = settings.multicast_enable && config_system().rtp_multicast == 3;
    // Multiplying before dividing keeps precision: 100 becomes 111, while dividing first would
    // give 110. The signed cast makes a negative pts scale as a negative number.
    header.timestamp = static_cast<uint64_t>(static_cast<int64_t>(header.timestamp) * 10 / 9);
    const uint64_t n = static_cast<uint64_t>(length);
    const int stream = header.channel;

    // Only a packet someone reads is made; its header and the frame go to
    // the clients' shared message without a copy of their own.
    if (web_private_wanted(stream)) {
        uint8_t head[private_header_size];
        // The size is computed again here, so whatever the caller put in the header does not
        // matter.
        header.size = static_cast<uint32_t>(n + private_header_size);
        private_header_write(header, head);
        web_push_private_parts(stream, head, private_header_size, bytes, static_cast<int>(n));
    }
    // An empty frame can still reach HTTP clients as a bare header, but it makes no UDP chunk and
    // counts as success.
    if (!udp || n == 0) return 0;

    tuft::buffer& b = packet_buffer();
    const bool cut = private_chunks(header, bytes, n, config_system().udp_private_package_size, b,
                                    [stream](const uint8_t* chunk, int size) { private_udp_fanout(stream, chunk, size); });
    return cut ? 0 : -1;
}

// The header comes by value, so its size can change per chunk while type, flags and timestamp stay
// the same in all chunks of a frame. With 3000 bytes and a payload of 1400, the parts are 1400,
// 1400 and 200 bytes and the sizes sent are 1424, 1424 and 224.
bool private_chunks(private_header header, const uint8_t* bytes, uint64_t length, uint64_t payload,
                    tuft::buffer& buffer, const std::function<void(const uint8_t*, int)>& out) {
    if (payload == 0) payload = default_chunk_payload;  // a chunk never carries nothing
    if (length == 0) return true;
    // Rounds up so that a remainder gets its own chunk: 3000 / 1400 is 2 with 200 left, hence 3.
    const uint64_t count = length / payload + (length % payload ? 1 : 0);
    buffer.reserve(private_chunk_header_size + (payload < length ? payload : length));
    // Failure to grow is detected by the capacity, before anything is written or sent.
    if (buffer.capacity < private_chunk_header_size + (payload < length ? payload : length)) return false;
    for (uint64_t index = 1, at = 0; index <= count; ++index) {
        const uint64_t part = length - at < payload ? length - at : payload;
        header.size = static_cast<uint32_t>(part + private_chunk_header_size);
        private_header_write(header, buffer.data);
        put32(buffer.data + 16, static_cast<uint32_t>(count));
        // Indexes start at 1, so the last chunk is the one whose index equals the count.
        put32(buffer.data + 20, static_cast<uint32_t>(index));
        memcpy(buffer.data + private_chunk_header_size, bytes + at, part);
        buffer.length = part + private_chunk_header_size;
        // The next round overwrites this buffer, so the receiver must be done with the bytes or
        // have copied them when it returns.
        out(buffer.data, static_cast<int>(buffer.length));
        at += part;
    }
    return true;
}
