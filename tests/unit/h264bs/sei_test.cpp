/*
 * Checks how SEI messages are parsed, dumped and written, first the scalability information
 * payload and raw payloads, then the bounds of SEI units and slice headers. write_scalability
 * writes a payload and records the dump line expected for its fields, scalability_unit wraps it in
 * a complete unit, and parse_sei, emit_sei and sei_dump run the library on it. A parsed message
 * hangs off the context's seis array with a data pointer whose meaning depends on payloadType, so
 * type, size and data must agree before anything is written. The final test runs units beside a
 * valid slice in one context to show that a refusal leaves it usable.
 */
#include "h264bs/sei.h"

#include <gtest/gtest.h>

#include "h264bs/sei_nal_unit.h"
#include "unit/h264bs/h264_test_util.h"
#include "unit/h264bs/h264_vectors.h"

namespace {

// The options pick which optional parts of a layer are written. layer_id_shown differs from
// layer_id when the value does not fit its 16-bit field: 70000 is kept as 70000 - 65536 = 4464.
struct layer_opts {
    uint64_t layer_id = 3;
    bool sub_region = false, dynamic_rect = false;
    bool parameter_sets = false;
    uint64_t num_sps = 0, num_pps_minus1 = 0;
    uint64_t num_rois_minus1 = 0;  // with iroi division (no grid)
    bool iroi = false;
    uint64_t layer_id_shown = 3;
};

// A scalability information payload of one layer, with the dump lines.
void write_scalability(test_bits& b, const layer_opts& o, uint64_t num_layers_minus1 = 0) {
    // f takes a width, a value and the label of the dump line, and fue does the same for an
    // Exp-Golomb code. The labels must match the dump text exactly, as the lines are compared as
    // strings.
    const std::string s = "sei_svc->", l = "sei_svc->layers[i].";
    b.f(1, 0, s + "temporal_id_nesting_flag").f(1, 0, s + "priority_layer_info_present_flag");
    b.f(1, 0, s + "priority_id_setting_flag").fue(num_layers_minus1, s + "num_layers_minus1");
    // Stops after 130 layers even if the count claims more. The claimed count is in the stream
    // already, so a refused case does not need all its layers written out.
    for (uint64_t i = 0; i <= num_layers_minus1 && i < 130; ++i) {
        b.fue(o.layer_id, l + "layer_id", static_cast<int64_t>(o.layer_id_shown));
        b.f(6, 1, l + "priority_id").f(1, 0, l + "discardable_flag").f(3, 2, l + "dependency_id");
        b.f(4, 0, l + "quality_id").f(3, 1, l + "temporal_id").f(1, 0, l + "sub_pic_layer_flag");
        b.f(1, o.sub_region, l + "sub_region_layer_flag").f(1, o.iroi, l + "iroi_division_info_present_flag");
        b.f(1, 0, l + "profile_level_info_present_flag").f(1, 0, l + "bitrate_info_present_flag");
        b.f(1, 0, l + "frm_rate_info_present_flag").f(1, 0, l + "frm_size_info_present_flag");
        b.f(1, 0, l + "layer_dependency_info_present_flag").f(1, o.parameter_sets, l + "parameter_sets_info_present_flag");
        b.f(1, 0, l + "bitstream_restriction_info_present_flag").f(1, 0, l + "exact_inter_layer_pred_flag");
        // Present because the layer has region of interest division. That is also why the frame
        // size follows further down although frm_size_info_present_flag is 0.
        if (o.iroi) b.f(1, 0, l + "exact_sample_value_match_flag");
        b.f(1, 0, l + "layer_conversion_flag").f(1, 1, l + "layer_output_flag");
        if (o.iroi) b.fue(21, l + "frm_width_in_mbs_minus1").fue(17, l + "frm_height_in_mbs_minus1");
        if (o.sub_region) {
            b.fue(0, l + "base_region_layer_id").f(1, o.dynamic_rect, l + "dynamic_rect_flag");
            if (o.dynamic_rect)
                b.f(16, 16, l + "horizontal_offset").f(16, 32, l + "vertical_offset").f(16, 640, l + "region_width").f(
                    16, 360, l + "region_height");
        }
        // With the grid flag at 0 the regions are listed one by one, as a first macroblock, a
        // width and a height.
        if (o.iroi) {
            b.f(1, 0, l + "iroi_grid_flag").fue(o.num_rois_minus1, l + "num_rois_minus1");
            for (uint64_t j = 0; j <= o.num_rois_minus1 && j < 130; ++j)
                b.fue(j, l + "roi[j].first_mb_in_roi").fue(1, l + "roi[j].roi_width_in_mbs_minus1").fue(
                    2, l + "roi[j].roi_height_in_mbs_minus1");
        }
        // A layer without dependency information names another layer to take it from. The same
        // pattern holds for the parameter sets in the else branch below.
        b.fue(1, l + "layer_dependency_info_src_layer_id_delta");
        if (o.parameter_sets) {
            b.fue(o.num_sps, l + "num_seq_parameter_sets");
            for (uint64_t j = 0; j < o.num_sps && j < 300; ++j) b.fue(j, l + "seq_parameter_set_id_delta[j]");
            b.fue(0, l + "num_subset_seq_parameter_sets").fue(o.num_pps_minus1, l + "num_pic_parameter_sets_minus1");
            for (uint64_t j = 0; j <= o.num_pps_minus1 && j < 300; ++j) b.fue(j % 5, l + "pic_parameter_set_id_delta[j]");
        } else {
            b.fue(2, l + "parameter_sets_info_src_layer_id_delta");
        }
    }
}

// An SEI unit of one type-24 message, its size padded as the emit pads it.
test_bits scalability_unit(const layer_opts& o, uint64_t num_layers_minus1 = 0) {
    // The size field precedes the payload, so the payload is written once into a scratch writer to
    // learn its length and later again into the unit.
    test_bits payload;
    write_scalability(payload, o, num_layers_minus1);
    // Rounds the bit count up to whole bytes: 17 bits give 25 / 8 = 3, and 16 bits give 24 / 8 - 1
    // = 2.
    const uint64_t size = (payload.size() + 1 + 7) / 8 - (payload.size() % 8 == 0 ? 1 : 0);
    test_bits b = labelled_header(0, 6);
    b.f(8, 24, "s->payloadType");
    // The size is coded as a run of 255 bytes and a final smaller byte. 300 becomes 255, 45, and
    // exactly 255 becomes 255, 0, as the last byte is written even when it is 0.
    for (uint64_t n = size; n >= 255; n -= 255) b.u(8, 255);
    b.f(8, size % 255, "s->payloadSize");
    write_scalability(b, o, num_layers_minus1);
    // A payload that ends inside a byte is closed with a 1 and then zeros. An aligned one gets
    // nothing, which matches the size computed above.
    if (b.size() % 8) {
        b.u(1, 1);
        while (b.size() % 8) b.u(1, 0);
    }
    return b.trailing();
}

int parse_sei(h264_context* h, const std::vector<uint8_t>& nal) {
    return parse_sei_nal_unit(h, nal.data(), static_cast<int>(nal.size()));
}

std::vector<uint8_t> emit_sei(h264_context* h) {
    std::vector<uint8_t> buf(1 << 16);
    const int n = emit_sei_nal_unit(h, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) return {};
    // The returned length includes one byte in front of the NAL header. Dropping it lets the
    // result be compared with, or parsed like, the units built by the tests.
    return std::vector<uint8_t>(buf.begin() + 1, buf.begin() + n);
}

std::vector<std::string> sei_dump(h264_context* h, const std::vector<uint8_t>& nal, int* r) {
    std::string text;
    {
        dump_capture cap;
        stdout_capture out;
        *r = dump_sei_nal_unit(h, nal.data(), static_cast<int>(nal.size()));
        // Field lines go to the debug stream and raw payload bytes to standard output, so both are
        // captured. The debug text is placed first, whatever order the two were printed in.
        text = cap.text() + out.text();
    }
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        // When the text lacks a final newline, nl is npos and the huge length makes substr take
        // the rest. A final newline does not add an empty line.
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
}

TEST(H264Sei, ScalabilityInformationMessages) {
    struct sc {
        const char* name;
        layer_opts o;
        bool same_bytes;
    };
    std::vector<sc> cases;
    cases.push_back({"minimal", layer_opts(), true});
    layer_opts rect0;
    rect0.sub_region = true;
    cases.push_back({"dynamic_rect_flag 0", rect0, true});
    layer_opts rect1 = rect0;
    rect1.dynamic_rect = true;
    cases.push_back({"dynamic_rect_flag 1", rect1, true});
    layer_opts sets;
    sets.parameter_sets = true;
    cases.push_back({"one pps delta, no sps delta", sets, true});
    layer_opts rois;
    rois.iroi = true;
    rois.num_rois_minus1 = 2;
    cases.push_back({"three regions of interest", rois, true});
    // The record can only hold the low 16 bits of this id, so writing it back gives 4464 and a
    // different unit. same_bytes is therefore false, and only the second parse is compared.
    layer_opts big;
    big.layer_id = 70000;
    big.layer_id_shown = 4464;
    cases.push_back({"layer_id 70000", big, false});
    for (const auto& c : cases) {
        const test_bits b = scalability_unit(c.o);
        const auto nal = b.nal();
        h264_ctx h;
        int r = 0;
        const auto lines = sei_dump(h, nal, &r);
        ASSERT_EQ(r, static_cast<int>(nal.size())) << c.name;
        EXPECT_EQ(join_lines(lines), join_lines(b.lines())) << c.name;
        ASSERT_EQ(h->num_seis, 1) << c.name;
        // data is an untyped pointer. The cast is valid because the message has payload type 24,
        // for which the parser stores a scalability_info.
        const auto* info = static_cast<const scalability_info*>(h->seis[0]->data);
        EXPECT_EQ(info->layers[0].layer_id, c.o.layer_id_shown) << c.name;
        if (c.o.sub_region) {
            EXPECT_EQ(info->layers[0].region_width, c.o.dynamic_rect ? 640 : 0) << c.name;
        }
        const auto out = emit_sei(h);
        if (c.same_bytes) {
            EXPECT_EQ(out, nal) << c.name;
        }
        h264_ctx h2;
        ASSERT_EQ(parse_sei(h2, out), static_cast<int>(out.size())) << c.name;
        const auto* back = static_cast<const scalability_info*>(h2->seis[0]->data);
        // Compares the complete records, so fields that the unit does not carry must also have the
        // same value after both parses.
        EXPECT_EQ(memcmp(back, info, sizeof *info), 0) << c.name;
    }
}

TEST(H264Sei, RawPayloadsAndTheEndBits) {
    // Three bytes read 3 bits into a byte come out shifted into place.
    uint8_t bits[] = {0xB5, 0x5A, 0xC3, 0x3C};  // 101 10101 01011010 11000011 00111100
    h264_ctx h;
    sei_message* m = sei_message_new();
    m->payloadType = 5;
    m->payloadSize = 3;
    // parse_sei_payload works on the context's current message and takes type and size from it, so
    // both have to be set before the call.
    h->sei = m;
    bit_stream b(bits, sizeof bits);
    b.read_u(3);
    parse_sei_payload(h, &b);
    const uint8_t* d = static_cast<const uint8_t*>(m->data);
    // After three bits the stream goes on with 10101 010, 11010 110 and 00011 001, which are 0xAA,
    // 0xD6 and 0x19.
    EXPECT_EQ(d[0], 0xAA);
    EXPECT_EQ(d[1], 0xD6);
    EXPECT_EQ(d[2], 0x19);
    // A second parse frees the first data (ASan counts the leak otherwise).
    bit_stream again(bits, sizeof bits);
    parse_sei_payload(h, &again);
    EXPECT_EQ(static_cast<const uint8_t*>(m->data)[0], 0xB5);
    // A 2-byte dump prints exactly two data lines on standard output.
    m->payloadSize = 2;
    std::string text;
    {
        stdout_capture out;
        dump_capture debug;  // the debug stream is not used by this module
        bit_stream c(bits, sizeof bits);
        dump_sei_payload(h, &c);
        EXPECT_EQ(debug.text(), "");
        text = out.text();
    }
    EXPECT_EQ(text, "0.8: s->data[i]: 181 \n1.8: s->data[i]: 90 \n");
    // The test made this message itself and frees it. Clearing h->sei keeps the context from
    // pointing at freed memory.
    sei_message_free(m);
    h->sei = nullptr;

    // skip is the number of bits read before the call, so it sets whether the end bits start on a
    // byte boundary. index_after counts the trailing 0x80 as consumed too.
    struct end_case {
        uint8_t byte;
        int skip;
        const char* warnings;
        size_t index_after;
    } ends[] = {
        {0x80, 0, "", 1},                                     // aligned: the trailing bits only
        {0x10, 3, "", 2},                                     // 000 1 0000, then 0x80
        {0x0A, 3, "WARNING: bit_equal_to_one is 0!!!!\nWARNING: bit_equal_to_zero is 1!!!!\n"
                  "WARNING: bit_equal_to_zero is 1!!!!\n", 2},  // 000 0 1010
    };
    for (const auto& e : ends) {
        uint8_t buf[] = {e.byte, 0x80};
        bit_stream c(buf, sizeof buf);
        c.read_u(e.skip);
        stdout_capture err(stderr);
        // Wrong end bits give warnings but do not stop the reader. In 0x0A the bit after the
        // skipped three is 0 and the remaining 1010 holds two ones, hence three warnings and the
        // same final position as for correct bits.
        parse_sei_end_bits(&c);
        EXPECT_EQ(err.text(), e.warnings) << int(e.byte);
        EXPECT_EQ(c.index, e.index_after) << int(e.byte);
    }
}

TEST(H264Sei, ModuleUeWriterAndChangeFlag) {
    uint8_t buf[8] = {};
    bit_stream b(buf, sizeof buf);
    sei_write_ue(&b, 65535);
    // 65535 + 1 is 2^16, which has 17 bits and gets 16 leading zeros, 33 bits in total. Reading 16
    // and then 17 bits checks the two halves.
    EXPECT_EQ(b.index * 8 + 8 - b.bits_left, 33u);
    bit_stream r(buf, sizeof buf);
    EXPECT_EQ(r.read_u(16), 0u);
    EXPECT_EQ(r.read_u(17), 65536u);
    bit_stream z(buf, sizeof buf);
    sei_write_ue(&z, 0);
    EXPECT_EQ(z.index * 8 + 8 - z.bits_left, 1u);

    // The flag belongs to the module and not to a context, so earlier tests may have left a change
    // pending. The loop takes it away first.
    while (change_flag_take()) {
    }
    change_flag_clear();
    // Whether the clear above counts as a change depends on the state before it, so this result is
    // dropped. From here on the state is known to be off with nothing pending.
    change_flag_take();
    EXPECT_FALSE(change_flag_take());
    change_flag_set();
    // change_flag_take reports whether the state has changed since the last take, not the state
    // itself. It is true once after the set and once more after the clear, when the state is
    // already false.
    EXPECT_TRUE(change_flag_take());
    EXPECT_TRUE(change_flag_state());
    EXPECT_FALSE(change_flag_take());
    change_flag_clear();
    EXPECT_TRUE(change_flag_take());
    EXPECT_FALSE(change_flag_state());
}

TEST(H264Sei, EmitRefusesMessagesWithoutMatchingData) {
    test_bits b = nal_header(0, 6);
    // Two messages: type 5 with two bytes and type 1 with one byte.
    b.u(8, 5).u(8, 2).u(16, 0xBEEF).u(8, 1).u(8, 1).u(8, 0x42);
    const auto nal = b.trailing().nal();
    h264_ctx h;
    ASSERT_EQ(parse_sei(h, nal), static_cast<int>(nal.size()));
    ASSERT_EQ(h->num_seis, 2);
    EXPECT_EQ(emit_sei(h), nal);
    // The data is still the single raw byte from the parse. Treating it as the much larger
    // scalability_info of type 24 would read past it, so the emit has to refuse.
    h->seis[1]->payloadType = 24;  // changed since its parse
    EXPECT_TRUE(emit_sei(h).empty());
    h->seis[1]->payloadType = 1;
    h->seis[1]->payloadSize = 4;  // more than its data
    EXPECT_TRUE(emit_sei(h).empty());
    sei_message* empty = sei_message_new();
    empty->payloadType = 6;
    empty->payloadSize = 3;
    // Puts the second message back in order, so that the message without data is the sole reason
    // for the next refusal.
    h->seis[1]->payloadSize = 1;
    sei_message* keep = h->seis[0];
    h->seis[0] = empty;
    EXPECT_TRUE(emit_sei(h).empty());
    // The original pointer returns to the array before the borrowed message is freed, so the
    // context never holds a dangling entry and both original messages keep their owner.
    h->seis[0] = keep;
    sei_message_free(empty);
    EXPECT_EQ(emit_sei(h), nal);
}

// Slices that try to write past the records' arrays or make the reader run
// away, each next to a valid unit in the same context.
TEST(H264Hostile, SlicesAndSeiBoundsAreRefused) {
    sps_fields s;
    const auto sps = sps_unit(s);
    pps_fields pw;
    pw.weighted = true;
    pps_fields far;
    far.id = 3;
    // An SPS id of 40 is outside the table, yet the PPS itself is accepted. The refusal comes when
    // a slice refers to it.
    far.sps_id = 40;
    pps_fields groups;
    groups.id = 4;
    groups.slice_groups_minus1 = 1;
    groups.map_type = 3;
    // The rate is this value plus one, 2^32, which wraps to 0 in 32 bits and would then be no use
    // as a divisor.
    groups.change_rate_minus1 = 0xFFFFFFFFull;
    const std::vector<std::vector<uint8_t>> prelude = {sps, pps_unit(pw), pps_unit(far), pps_unit(groups)};

    // A P slice of PPS `pps` (ref_idc 2); `body` writes from the override flag on.
    auto p_slice = [](int pps, auto body) {
        test_bits b = nal_header(2, 1);
        // first_mb 0, slice type 0 (P), the PPS id and a 4-bit frame_num. The 4 bits rely on
        // log2_max_frame_num_minus4 being 0 in the SPS of the prelude.
        b.ue(0).ue(0).ue(pps).u(4, 1);
        body(b);
        while (b.size() % 8) b.u(1, 1);
        b.u(8, 0x80);
        return b.nal();
    };
    auto reorder = [&](int commands, bool terminate) {
        return p_slice(0, [=](test_bits& b) {
            b.u(1, 0).u(1, 1);
            for (int i = 0; i < commands; ++i) b.ue(0).ue(i);
            if (terminate) b.ue(3);
            // PPS 0 uses weighted prediction, so a weight table for one reference follows, then
            // the marking flag, the QP delta and the deblocking choice.
            b.ue(0).ue(0).u(1, 0).u(1, 0).u(1, 0).se(0).ue(1);
        });
    };
    auto mmco = [&](int ops, bool terminate) {
        return p_slice(0, [=](test_bits& b) {
            b.u(1, 0).u(1, 0).ue(0).ue(0).u(1, 0).u(1, 0).u(1, 1);
            // Operation 1 takes one operand. The terminating 0 needs an array entry as well, so 63
            // operations fill the 64 entries and 64 would already be too many.
            for (int i = 0; i < ops; ++i) b.ue(1).ue(i);
            if (terminate) b.ue(0);
            b.se(0).ue(1);
        });
    };
    auto override_refs = [&](int minus1) {
        return p_slice(0, [=](test_bits& b) {
            b.u(1, 1).ue(minus1).u(1, 0).ue(0).ue(0);
            // Two zero flags for each reference, without luma or chroma weights. A value of 63
            // gives 64 entries, and 64 gives one more than the arrays hold.
            for (int i = 0; i <= std::min(minus1, 70); ++i) b.u(1, 0).u(1, 0);
            b.u(1, 0).se(0).ue(1);
        });
    };
    auto sei_size = [](uint64_t size) {
        test_bits b = nal_header(0, 6);
        b.u(8, 5);
        for (uint64_t n = size; n >= 255; n -= 255) b.u(8, 255);
        b.u(8, size % 255);
        // The data stays at 20 bytes whatever size is claimed, so a large size points far beyond
        // the end of the unit.
        for (int i = 0; i < 20; ++i) b.u(8, i);
        return b.trailing().nal();
    };
    layer_opts rois;
    rois.iroi = true;
    rois.num_rois_minus1 = 200;
    layer_opts sets200;
    sets200.parameter_sets = true;
    sets200.num_pps_minus1 = 200;
    layer_opts sets127 = sets200;
    sets127.num_pps_minus1 = 127;
    // Starts from the legal set with 128 PPS deltas, so the 200 SPS deltas are the one thing out
    // of range.
    layer_opts sps200 = sets127;
    sps200.num_sps = 200;

    struct row {
        const char* name;
        std::vector<uint8_t> unit;
        bool sei;
        bool accepted;
    };
    std::vector<row> rows = {
        {"65 reordering commands", reorder(65, true), false, false},
        {"64 commands without an end", reorder(64, false), false, false},
        {"64 reordering entries", reorder(63, true), false, true},
        {"65 marking operations", mmco(65, true), false, false},
        {"64 marking entries", mmco(63, true), false, true},
        {"override of 64 references", override_refs(64), false, false},
        {"64 weight entries", override_refs(63), false, true},
        {"pps id 300", p_slice(300, [](test_bits& b) { b.u(1, 0).u(1, 0).u(1, 0).se(0).ue(1); }), false, false},
        {"pps naming sps 40", p_slice(3, [](test_bits& b) { b.u(1, 0).u(1, 0).u(1, 0).se(0).ue(1); }), false, false},
        {"change rate 2^32", p_slice(4, [](test_bits& b) { b.u(1, 0).u(1, 0).u(1, 0).se(0).ue(1).u(1, 0); }), false,
         false},
        {"payload of 100000 with 20 bytes left", sei_size(100000), true, false},
        {"payload of 20 with 20 bytes left", sei_size(20), true, true},
        {"200 layers", scalability_unit(layer_opts(), 200).nal(), true, false},
        {"200 regions of interest", scalability_unit(rois).nal(), true, false},
        {"200 sps deltas", scalability_unit(sps200).nal(), true, false},
        {"num_pic_parameter_sets_minus1 200", scalability_unit(sets200).nal(), true, false},
        {"128 pps deltas", scalability_unit(sets127).nal(), true, true},
    };
    const auto good = p_slice(0, [](test_bits& b) { b.u(1, 0).u(1, 0).ue(0).ue(0).u(1, 0).u(1, 0).u(1, 0).se(0).ue(1); });
    for (const auto& r : rows) {
        h264_ctx h;
        // The SPS goes first and the PPSs after it. All four must be accepted, or a later refusal
        // would not say anything about the tested unit.
        for (const auto& p : prelude) ASSERT_GT(parse_unit(h, p), 0) << r.name;
        const int n = r.sei ? parse_sei(h, r.unit) : parse_unit(h, r.unit);
        EXPECT_EQ(n, r.accepted ? static_cast<int>(r.unit.size()) : -1) << r.name;
        if (!r.accepted) {
            int d = 0;
            if (r.sei) {
                sei_dump(h, r.unit, &d);
            } else {
                dump_lines(h, r.unit, &d);
            }
            EXPECT_EQ(d, -1) << r.name;
            if (r.sei) {
                // A refused SEI unit must not leave part of its messages behind in the context.
                EXPECT_EQ(h->num_seis, 0) << r.name;
            }
        }
        // Parses a normal slice after accepted and refused units alike, which shows that the
        // stored parameter sets survived them.
        EXPECT_EQ(parse_unit(h, good), static_cast<int>(good.size())) << r.name;
    }
}

}  // namespace
