// Every unit of the input parsed, dumped and emitted in one context, so
// slices activate the parameter sets of earlier units.
#include <memory>

#include "h264bs/h264_context.h"
#include "h264bs/sei_nal_unit.h"
#include "tests/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet();
    std::unique_ptr<h264_context, void (*)(h264_context*)> h(h264_context_new(), h264_context_free);
    if (!h) return 0;
    fuzz_units(data, size, [&](const uint8_t* p, int n) {
        std::vector<uint8_t> unit = exact_copy(p, n);
        const bool sei = n > 0 && (unit[0] & 31) == 6;
        const int parsed = sei ? parse_sei_nal_unit(h.get(), unit.data(), n) : parse_nal_unit(h.get(), unit.data(), n);
        const int dumped = sei ? dump_sei_nal_unit(h.get(), unit.data(), n) : dump_nal_unit(h.get(), unit.data(), n);
        // The dump reads exactly what the parse reads.
        FUZZ_CHECK(parsed == dumped);
        if (parsed < 0) return;
        std::vector<uint8_t> out(2 * static_cast<size_t>(n) + 16);
        if (sei)
            emit_sei_nal_unit(h.get(), out.data(), static_cast<int>(out.size()));
        else
            emit_nal_unit(h.get(), out.data(), static_cast<int>(out.size()));
    });
    return 0;
}
