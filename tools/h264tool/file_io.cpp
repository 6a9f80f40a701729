/*
 * Moves whole files between disk and byte vectors in binary mode, reporting failure only through
 * the returned bool.
 */
#include "tools/h264tool/file_io.h"

#include <limits.h>
#include <stdio.h>

bool read_whole_file(const char* path, std::vector<uint8_t>& out) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        // Appends, so bytes already in `out` stay and a failed read can leave part of the file
        // there.
        out.insert(out.end(), buf, buf + n);
        // The library counts bytes in int.
        if (out.size() > static_cast<size_t>(INT_MAX)) {
            ok = false;
            break;
        }
    }
    if (ferror(f)) ok = false;
    fclose(f);
    return ok;
}

bool write_whole_file(const char* path, const std::vector<uint8_t>& data) {
    FILE* f = fopen(path, "wb");
    if (!f) return false;
    bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
    // Buffered bytes may reach the disk only here.
    if (fclose(f) != 0) ok = false;
    return ok;
}

