// unescape(escape(r)) == r, with exactly sized buffers.
#include <cstring>

#include "tests/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const int n = static_cast<int>(size);
    std::vector<uint8_t> rbsp = exact_copy(data, n);
    // Room for the leading 0x00 and one emulation-prevention byte per two.
    std::vector<uint8_t> nal(1 + size + size / 2 + 1);
    int nal_size = static_cast<int>(nal.size());
    const int written = escape_rbsp(rbsp.data(), n, nal.data(), &nal_size);
    FUZZ_CHECK(written == nal_size && written >= 1);
    for (int i = 1; i + 2 < written; ++i)
        FUZZ_CHECK(!(nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] <= 2));
    // One byte less than needed is refused.
    std::vector<uint8_t> small(static_cast<size_t>(written - 1) + (written == 1 ? 1 : 0));
    int small_size = written - 1;
    FUZZ_CHECK(escape_rbsp(rbsp.data(), n, small.data(), &small_size) == -1);
    std::vector<uint8_t> escaped = exact_copy(nal.data() + 1, written - 1);
    std::vector<uint8_t> back(size > 0 ? size : 1);
    int in = written - 1, out = n;
    FUZZ_CHECK(unescape_rbsp(escaped.data(), &in, back.data(), &out) == n);
    if (size) FUZZ_CHECK(memcmp(back.data(), rbsp.data(), size) == 0);
    // Unescaping arbitrary bytes stays inside its buffers.
    std::vector<uint8_t> raw = exact_copy(data, n);
    std::vector<uint8_t> any(size > 0 ? size : 1);
    int rin = n, rout = n;
    const int r = unescape_rbsp(raw.data(), &rin, any.data(), &rout);
    FUZZ_CHECK(r == -1 || (r <= n && rin <= n));
    return 0;
}
