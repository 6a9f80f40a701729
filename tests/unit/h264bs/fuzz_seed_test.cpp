// Hand-built units the fuzz targets start from (what no encoder here writes):
// checked to parse, and written as seed files when H264_FUZZ_SEEDS names a
// directory (tests/fuzz/replay_test.sh).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "h264bs/sei_nal_unit.h"
#include "unit/h264bs/h264_test_util.h"
#include "unit/h264bs/h264_vectors.h"

namespace {

// Builds scalable-coding units bit by bit, parses them in one shared context, and can save them as
// one seed stream. The helper here joins units, putting a four-byte start code before each.
// Parameter sets are parsed ahead of the slice because it is read through them.
std::vector<uint8_t> annex_b(std::initializer_list<std::vector<uint8_t>> units) {
    std::vector<uint8_t> out;
    for (const auto& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

TEST(H264FuzzSeeds, HandBuiltUnitsParse) {
    // Scalable: subset SPS (profile 83, esi 1), PPS naming it, an EI slice.
    test_bits sub = nal_header(3, 15);
    sps_fields s;
    s.profile_idc = 83;
    s.id = 1;
    write_sps_data(sub, s);
    sub.u(1, 1).u(2, 1).u(1, 1).u(2, 2).u(1, 0).u(2, 1).se(2).se(-2).se(4).se(-4).u(1, 1).u(1, 1).u(1, 0);
    sub.u(1, 1).ue(0).u(3, 0).u(4, 0).u(3, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0);
    const auto subset = sub.u(1, 0).trailing().nal();
    pps_fields p;
    // Must equal the subset SPS id set above, or the slice would resolve to another parameter set.
    p.sps_id = 1;
    const auto pps = pps_unit(p);
    test_bits sl = nal_header(3, 20);
    // These fields total 24 bits, the three-byte header extension that NAL types 14 and 20 carry.
    sl.u(1, 1).u(1, 1).u(6, 0).u(1, 0).u(3, 1).u(4, 0).u(3, 0).u(1, 0).u(1, 0).u(1, 1).u(2, 3);
    sl.ue(0).ue(7).ue(0).u(4, 0).ue(0).u(1, 0).u(1, 0).u(1, 1).se(0).ue(1);
    sl.ue(0).ue(0).se(0).se(0).u(1, 0).u(1, 0).u(1, 0).u(1, 1).u(1, 0).u(1, 1).u(1, 0).u(4, 0).u(4, 15);
    while (sl.size() % 8) sl.u(1, 0);
    const auto slice = sl.u(16, 0x1234).nal();
    // Prefix NAL unit with a base picture marking; SEI with scalability info.
    test_bits pre = nal_header(2, 14);
    pre.u(1, 1).u(1, 0).u(6, 1).u(1, 0).u(3, 0).u(4, 0).u(3, 0).u(1, 1).u(1, 0).u(1, 1).u(2, 3);
    // The marking is present because nal_ref_idc is 2 and the IDR bit is 0. Command 1 takes the
    // operand 2, and command 0 ends the list.
    const auto prefix = pre.u(1, 1).u(1, 1).ue(1).ue(2).ue(0).u(1, 0).trailing().nal();
    test_bits info;
    info.u(3, 2).ue(0).ue(9).u(6, 1).u(1, 0).u(3, 0).u(4, 0).u(3, 0);
    info.u(11, 0x0A2).u(1, 1).u(1, 0).u(1, 1).ue(5).ue(3).ue(0).ue(1).ue(0).ue(2).ue(1).ue(0).u(24, 0x640028);
    info.u(16, 100).u(16, 200).u(16, 300).u(16, 400).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0);
    // Adding 8 before dividing leaves room for a stop bit: 159 bits give 20 bytes, while 160 would
    // give 21.
    const size_t info_bytes = (info.size() + 8) / 8;
    test_bits sei = nal_header(0, 6);
    sei.u(8, 24).u(8, info_bytes);
    const auto info_data = info.bytes();
    // Copies bit by bit, highest first: i = 10 reads byte 1 shifted right by 5.
    for (size_t i = 0; i < info.size(); ++i) sei.u(1, (info_data[i / 8] >> (7 - i % 8)) & 1);
    // This stop bit closes the payload; trailing() then ends the whole unit separately.
    sei.u(1, 1);
    while (sei.size() % 8) sei.u(1, 0);
    const auto sei_unit = sei.trailing().nal();

    h264_ctx h;
    ASSERT_GT(parse_unit(h, sps_unit(sps_fields())), 0);
    ASSERT_GT(parse_unit(h, subset), 0);
    ASSERT_GT(parse_unit(h, pps), 0);
    // A result equal to the unit's size means that all of it was consumed.
    EXPECT_EQ(parse_unit(h, slice), static_cast<int>(slice.size()));
    EXPECT_EQ(parse_unit(h, prefix), static_cast<int>(prefix.size()));
    EXPECT_EQ(parse_sei_nal_unit(h, sei_unit.data(), static_cast<int>(sei_unit.size())),
              static_cast<int>(sei_unit.size()));

    const char* dir = getenv("H264_FUZZ_SEEDS");
    if (!dir) return;
    // The prefix unit goes before the slice here, unlike in the parse calls above.
    const auto scalable = annex_b({sps_unit(sps_fields()), subset, pps, prefix, slice, sei_unit});
    std::ofstream(std::string(dir) + "/scalable.h264", std::ios::binary)
        .write(reinterpret_cast<const char*>(scalable.data()), scalable.size());
}

}  // namespace
