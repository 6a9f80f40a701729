/*
 * Checks which media bus format name each encoder pixel format maps to, and that an unlisted code
 * or zero gives UYVY10_1X20.
 */
#include "media/media_bus_code.h"

#include <gtest/gtest.h>

#include "platform/vcu/al_types.h"

TEST(MediaBusCodeName, NamesEveryEncoderFourCCAndFallsBackTo422TenBit) {
    const struct {
        uint32_t fourcc;
        const char* name;
    } cases[] = {
        {FOURCC_Y800, "Y8_1X8"},        {FOURCC_XV10, "Y10_1X10"},   {FOURCC_NV12, "VYYUYY8_1X24"},
        {FOURCC_XV15, "VYYUYY10_4X20"}, {FOURCC_NV16, "UYVY8_1X16"}, {FOURCC_XV20, "UYVY10_1X20"},
        {0x3231564e, "VYYUYY8_1X24"},  // NV12: first character in the lowest byte
        {AL_FOURCC('Y', 'U', 'Y', 'V'), "UYVY10_1X20"}, {0, "UYVY10_1X20"},
    };
    // The code is printed in hex so that its four characters can be read byte by byte.
    for (const auto& c : cases) EXPECT_STREQ(media_bus_code_name(c.fourcc), c.name) << std::hex << c.fourcc;
}
