// h264tool: prints and re-writes the H.264 units of an Annex B file with the
// project's bitstream library.
#include <limits.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "h264bs/h264_context.h"
#include "h264bs/nal_unit.h"
#include "tools/h264tool/file_io.h"
#include "tools/h264tool/stamp.h"
#include "tools/h264tool/unit_ops.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: h264tool dump FILE\n"
            "       h264tool roundtrip IN OUT\n"
            "       h264tool stamp [--codec 96|265] [--channel 0|1] [--time HH:MM:SS] IN OUT\n");
    return 2;
}

// Calls `each(start, end)` for every unit of the file, in order.
template <class F>
void for_each_unit(const std::vector<uint8_t>& data, F each) {
    // The size fits an int because read_whole_file refuses anything above INT_MAX.
    const int size = static_cast<int>(data.size());
    // `end` is both a result and the next search position, so each search resumes where the last
    // unit stopped.
    for (int start = 0, end = 0; next_unit(data.data(), size, end, &start, &end);) each(start, end);
}

int dump_command(const char* path) {
    std::vector<uint8_t> data;
    if (!read_whole_file(path, data)) {
        fprintf(stderr, "h264tool: cannot read %s\n", path);
        return 1;
    }
    h264_context* h = h264_context_new();
    if (!h) {
        fprintf(stderr, "h264tool: out of memory\n");
        return 1;
    }
    int index = 0;
    // One context serves the units in file order, since an H.264 slice header can only be read
    // with the parameter sets sent before it.
    for_each_unit(data, [&](int start, int end) {
        printf("=== nal %d offset %d size %d\n", index++, start, end - start);
        // A failing unit is only reported; the dump goes on and the command still returns 0.
        const int result = dump_unit(h, data.data() + start, end - start);
        printf("=== result %d\n", result);
    });
    h264_context_free(h);
    fflush(stdout);
    return 0;
}

int roundtrip_command(const char* in_path, const char* out_path) {
    std::vector<uint8_t> data;
    if (!read_whole_file(in_path, data)) {
        fprintf(stderr, "h264tool: cannot read %s\n", in_path);
        return 1;
    }
    h264_context* h = h264_context_new();
    if (!h) {
        fprintf(stderr, "h264tool: out of memory\n");
        return 1;
    }
    std::vector<uint8_t> out;
    out.reserve(data.size());
    std::vector<uint8_t> buf;
    int units = 0, emitted = 0, copied = 0;
    size_t done = 0;  // bytes of `data` already placed in `out`
    for_each_unit(data, [&](int start, int end) {
        // Copies the bytes between units, start codes included, exactly as they were. With 00 00
        // 00 01 at the head of the file, the first start is 4 and these four bytes go out first.
        out.insert(out.end(), data.begin() + static_cast<long>(done), data.begin() + start);
        ++units;
        const int len = end - start;
        // Leaves room for growth through emulation prevention bytes, which add at most one byte
        // for every two. A unit of 100 bytes gets 216, an empty one 16.
        buf.assign(2 * static_cast<size_t>(len) + 16, 0);
        const int n = roundtrip_unit(h, data.data() + start, len, buf.data(), static_cast<int>(buf.size()));
        if (n > 0) {
            // Skips the leading 0x00 that roundtrip_unit writes; the start code has already been
            // copied with the gap.
            out.insert(out.end(), buf.begin() + 1, buf.begin() + n);
            ++emitted;
        } else {
            // A unit that does not parse or emit passes through unchanged, so the output still
            // holds every unit.
            out.insert(out.end(), data.begin() + start, data.begin() + end);
            ++copied;
        }
        done = static_cast<size_t>(end);
    });
    // Bytes behind the last unit. With no unit found, `done` is still 0 and this copies the whole
    // input.
    out.insert(out.end(), data.begin() + static_cast<long>(done), data.end());
    h264_context_free(h);
    if (!write_whole_file(out_path, out)) {
        fprintf(stderr, "h264tool: cannot write %s\n", out_path);
        return 1;
    }
    printf("units %d emitted %d copied %d\n", units, emitted, copied);
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    // dump and roundtrip need their exact argument count, while stamp parses its own options from
    // argv[2] on.
    if (cmd == "dump" && argc == 3) return dump_command(argv[2]);
    if (cmd == "roundtrip" && argc == 4) return roundtrip_command(argv[2], argv[3]);
    if (cmd == "stamp") return stamp_command(argc, argv);
    return usage();
}
