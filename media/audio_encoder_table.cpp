/*
 * Turns each stream's audio settings into open encoder slots and hands PCM blocks to them. Opening
 * picks a source from the stream's input selection, appends the slot to that source's list and
 * opens the encoder; an arriving block then goes to the slots on its channel's list. Lists and
 * slots sit in one process-wide table without a lock. Subscribing does not look for duplicates, so
 * a reset has to come before reopening, or a slot would encode the same block twice.
 */
#include "media/audio_encoder_table.h"

#include <algorithm>

#include "media/audio_encoders.h"

namespace {
constexpr int source_sdi = 0;
constexpr int source_codec1 = 1;
constexpr int source_codec2 = 2;
constexpr int source_hdmi = 3;
}  // namespace

audio_encoder_table& audio_encoders() {
    static audio_encoder_table table;
    return table;
}

int audio_source_of(const stream_config& stream, const group_config& group, uint32_t* input_rate) {
    const uint32_t hdmi_rate = group.ai_samplerate;
    int source;
    uint32_t rate = 48000;
    switch (static_cast<uint32_t>(stream.aenc_input)) {
        case 0:
            if (stream.venc_input == 0) {
                source = source_hdmi;
                rate = hdmi_rate;
            } else {
                source = source_sdi;
            }
            break;
        case 30: source = source_sdi; break;
        case 50: source = source_codec1; break;
        case 51: source = source_codec2; break;
        default:
            source = source_hdmi;
            rate = hdmi_rate;
            break;
    }
    // A null input_rate is accepted from a caller that wants just the source.
    if (input_rate) *input_rate = rate;
    return source;
}

void open_input_audio_encoders(audio_encoder_table& table, int input, group_config& group) {
    for (int s = 0; s < 2; ++s) {
        const stream_config& c = group.streams[s];
        // Input 0 gives streams 0 and 1; reset_input_audio_encoders divides this number by 2 to
        // get back to the input.
        const int stream = input * 2 + s;
        uint32_t input_rate = 0;
        const int source = audio_source_of(c, group, &input_rate);
        const uint32_t codec = c.aenc_codec;
        const uint32_t rate = c.aenc_samplerate;
        const uint32_t bit_rate = c.aenc_bitrate;

        table.subscribe(source, 3 * s);
        table.slots[3 * s].open(stream, input_rate, rate, bit_rate, codec);

        // These three codecs get an AAC encoder beside them on the same source: slot 1 for stream
        // 0, slot 4 for stream 1.
        if (codec == audio_selector_mp2 || codec == audio_selector_ac3 || codec == audio_selector_opus) {
            table.subscribe(source, 3 * s + 1);
            table.slots[3 * s + 1].open(stream, input_rate, rate, bit_rate, audio_selector_aac_2048);
        }

        // One G.711 slot (2 or 5) serves both outputs, so either flag opens it.
        if (c.pte_g711 || c.rtsp_g711) {
            table.subscribe(source, 3 * s + 2);
            table.slots[3 * s + 2].open(stream, input_rate, c.rtsp_g711_8k ? 8000 : rate, bit_rate,
                                        c.rtsp_g711_mu ? audio_selector_ulaw : audio_selector_alaw);
        }
    }
}

void reset_input_audio_encoders(audio_encoder_table& table, int input) {
    for (int slot = 0; slot < audio_slot_count; ++slot) {
        if (table.slots[slot].stream() / 2 != input) continue;
        table.slots[slot].reset();
        // The remaining slots keep their order, and repeated entries of this slot go too.
        for (auto& list : table.sources) list.erase(std::remove(list.begin(), list.end(), slot), list.end());
    }
}

void encode_audio_frame(const tuft::shared_buffer& frame) {
    // The channel indexes the source lists directly, so a block outside 0..4 is dropped here.
    if (frame.channel < 0 || frame.channel >= audio_source_count) return;
    auto& table = audio_encoders();
    const int length = static_cast<int>(frame.size());
    for (int slot : table.sources[frame.channel]) table.slots[slot].encode(frame.data(), length, frame.pts);
}

void open_audio_encoders() { open_input_audio_encoders(audio_encoders(), 0, config_group()); }

void reset_audio_encoders() {
    auto& table = audio_encoders();
    for (auto& slot : table.slots) slot.reset();
    // With the lists empty, blocks that still arrive reach no encoder until the next open.
    for (auto& list : table.sources) list.clear();
}

void fanout_audio_input(const tuft::shared_buffer& frame) {
    const system_config& sys = config_system();
    if (sys.video_only || sys.debug_off_stream) return;
    encode_audio_frame(frame);
}

int audio_encoder_extradata(int input, int stream, uint8_t* destination, int* size) {
    (void)input;  // one input: any input is input 0
    if (stream < 0 || stream > 1) return -1;
    return audio_encoders().slots[3 * stream].opus_extradata(destination, size);
}
