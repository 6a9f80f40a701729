/*
 * Reads transport packet headers and clock references, and can write a PCR back.
 * ts_inspector::inspect chains the checks: sync byte, header, then the PCR if there is an
 * adaptation field, keeping a count and the latest value. Callers must supply 188 readable bytes
 * per packet.
 */
#include "outputs/tsmux/ts_inspect.h"

#include <stdio.h>

#include "core/time_utils.h"

bool ts_check_sync(const uint8_t* p) {
    if (p[0] == 0x47) return true;
    printf("### TS packet starts %02x, not %02x\n", p[0], 0x47);
    return false;
}

bool ts_parse_header(const uint8_t* p, ts_packet_info& info) {
    info = ts_packet_info();
    info.payload_unit_start = (p[1] & 0x40) != 0;
    info.pid = (p[1] & 0x1f) << 8 | p[2];
    info.adaptation_control = (p[3] >> 4) & 3;
    switch (info.adaptation_control) {
        case 0:
            printf("### Packet PID %04x has adaptation field control = 0\n"
                   "    which is a reserved value (no payload, no adaptation field)\n",
                   info.pid);
            return false;
        case 1:
            info.payload_at = 4;
            info.payload_length = 184;
            return true;
        case 2:
            info.adaptation_at = 4;
            // A field without payload may fill the packet: 4 + 1 + 183 = 188.
            info.adaptation_length = p[4];
            return p[4] <= 183;
        default:
            info.adaptation_at = 4;
            info.adaptation_length = p[4];
            // At least one payload byte must remain. With length 7 the payload starts at 12 and
            // has 176 bytes.
            if (p[4] > 182) return false;
            info.payload_at = 5 + p[4];
            info.payload_length = 183 - p[4];
            return true;
    }
}

bool ts_read_pcr(const uint8_t* a, uint64_t& base, int& extension) {
    // One flags byte and six PCR bytes make the minimum of 7. Bytes 2 to 7 are read only after
    // this check.
    if (a[0] < 7 || !(a[1] & 0x10)) return false;
    base = static_cast<uint64_t>(a[2]) << 25 | static_cast<uint64_t>(a[3]) << 17 | static_cast<uint64_t>(a[4]) << 9 |
           static_cast<uint64_t>(a[5]) << 1 | a[6] >> 7;
    extension = (a[6] & 1) << 8 | a[7];
    return true;
}

// The base ticks at 90 kHz and the extension at 27 MHz, 300 times as fast.
uint64_t ts_pcr_27mhz(uint64_t base, int extension) { return base * 300 + static_cast<uint64_t>(extension); }

void ts_write_pcr(uint8_t* a, uint64_t base, int extension) {
    // Only bytes 2 to 7 are written, so the length and the PCR flag must already be in place.
    base &= (uint64_t{1} << 33) - 1;
    a[2] = static_cast<uint8_t>(base >> 25);
    a[3] = static_cast<uint8_t>(base >> 17);
    a[4] = static_cast<uint8_t>(base >> 9);
    a[5] = static_cast<uint8_t>(base >> 1);
    a[6] = static_cast<uint8_t>((base & 1) << 7 | 0x7e | ((extension >> 8) & 1));
    a[7] = static_cast<uint8_t>(extension);
}

bool ts_inspector::inspect(const uint8_t* p) {
    ts_packet_info info;
    if (!ts_check_sync(p) || !ts_parse_header(p, info)) {
        printf("### Error interpreting TS packet\n");
        return false;
    }
    uint64_t base;
    int extension;
    if (info.adaptation_at >= 0 && ts_read_pcr(p + info.adaptation_at, base, extension)) {
        if (first_pcr_wall_us_ < 0) first_pcr_wall_us_ = now_us();
        last_pcr_ = ts_pcr_27mhz(base, extension);
        ++pcrs_;
    }
    return true;
}

size_t ts_inspector::inspect_buffer(const uint8_t* bytes, size_t length) {
    size_t n = 0;
    // A packet that fails is still counted, and a trailing partial one is ignored.
    for (size_t at = 0; at + 188 <= length; at += 188, ++n) inspect(bytes + at);
    return n;
}
