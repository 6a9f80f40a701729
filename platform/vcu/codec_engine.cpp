#include "platform/vcu/codec_engine.h"

#include <algorithm>

namespace vcu_sim {

int codec_threads(const AL_TEncChanParam& c) {
    // About four threads for 1080p30, at most eight: main and sub stream stay
    // within sixteen cores.
    uint64_t rate = static_cast<uint64_t>(c.uEncWidth) * c.uEncHeight * std::max<int>(c.tRCParam.uFrameRate, 1);
    uint64_t unit = 1920ull * 1080ull * 30ull / 4;
    int n = static_cast<int>((rate + unit - 1) / unit);
    return std::min(std::max(n, 1), 8);
}

}  // namespace vcu_sim
