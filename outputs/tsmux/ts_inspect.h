// Transport-stream packet inspection: header fields, PCRs, sync. Nothing in
// the program calls these yet; they serve tools and tests.
#pragma once
#include <cstddef>
#include <cstdint>

struct ts_packet_info {
    bool payload_unit_start = false;
    int pid = 0;
    int adaptation_control = 0;
    int adaptation_at = -1, adaptation_length = 0;  // -1: none
    int payload_at = -1, payload_length = 0;        // -1: none
};

// False (with its line) when the control is the reserved value 0 or the
// adaptation field does not fit.
bool ts_parse_header(const uint8_t* packet, ts_packet_info& info);
// False with "### TS packet starts %02x, not %02x" when not 0x47.
bool ts_check_sync(const uint8_t* packet);
// PCR of an adaptation field (starting at its length byte); false without one.
bool ts_read_pcr(const uint8_t* adaptation, uint64_t& base, int& extension);
uint64_t ts_pcr_27mhz(uint64_t base, int extension);
// Writes base and extension into an adaptation field with a PCR, keeping the
// reserved bits.
void ts_write_pcr(uint8_t* adaptation, uint64_t base, int extension);

class ts_inspector {
public:
    // One packet; records the wall-clock time (microseconds) of the first PCR.
    bool inspect(const uint8_t* packet);
    // Every whole packet of a buffer; the number inspected.
    size_t inspect_buffer(const uint8_t* bytes, size_t length);
    int64_t first_pcr_wall_us() const { return first_pcr_wall_us_; }
    uint64_t last_pcr() const { return last_pcr_; }
    size_t pcr_count() const { return pcrs_; }

private:
    int64_t first_pcr_wall_us_ = -1;
    uint64_t last_pcr_ = 0;
    size_t pcrs_ = 0;
};
