// A unit that parses is emitted; what the emit produced must parse, and
// emitting that again gives the same bytes.
#include <cstring>
#include <memory>

#include "h264bs/h264_context.h"
#include "h264bs/sei_nal_unit.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

// SEI units have their own parse and emit functions, so one flag, taken from the input unit,
// selects the pair for the whole round trip.
int parse_any(h264_context* h, const uint8_t* p, int n, bool sei) {
    return sei ? parse_sei_nal_unit(h, p, n) : parse_nal_unit(h, p, n);
}

int emit_any(h264_context* h, std::vector<uint8_t>& out, bool sei) {
    return sei ? emit_sei_nal_unit(h, out.data(), static_cast<int>(out.size()))
               : emit_nal_unit(h, out.data(), static_cast<int>(out.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet();
    std::unique_ptr<h264_context, void (*)(h264_context*)> h(h264_context_new(), h264_context_free);
    if (!h) return 0;
    fuzz_units(data, size, [&](const uint8_t* p, int n) {
        std::vector<uint8_t> unit = exact_copy(p, n);
        // The low five bits of the first byte are the unit type, and 6 is SEI: both 0x06 and 0x66
        // match.
        const bool sei = n > 0 && (unit[0] & 31) == 6;
        if (parse_any(h.get(), unit.data(), n, sei) < 0) return;
        std::vector<uint8_t> first(2 * static_cast<size_t>(n) + 64);
        const int a = emit_any(h.get(), first, sei);
        // A result of 1 or less holds no unit after the leading byte, so there is nothing to parse
        // again.
        if (a <= 1) return;
        std::vector<uint8_t> again = exact_copy(first.data() + 1, a - 1);
        // The second parse must consume the whole unit, without the leading byte that emit puts
        // before it.
        FUZZ_CHECK(parse_any(h.get(), again.data(), a - 1, sei) == a - 1);
        std::vector<uint8_t> second(first.size());
        const int b = emit_any(h.get(), second, sei);
        FUZZ_CHECK(b == a);
        FUZZ_CHECK(memcmp(first.data(), second.data(), static_cast<size_t>(a)) == 0);
    });
    return 0;
}
