// PSI tables of the transport-stream multiplexer (PAT, PMT, SDT), built and
// sectioned with libdvbpsi, cut into 188-byte packets.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "outputs/tsmux/block.h"

struct dvbpsi_s;

// Continuity state of one table's PID.
struct psi_continuity {
    int pid = 0;
    int cc = 0;
    bool discontinuity = false;
};

struct pmt_stream_entry {
    int stream_type = 0;
    int pid = 0;
    int stream_id = 0;
    int es_id = 0;
    uint32_t private_fourcc = 0;
    int width = 0, height = 0;
    uint32_t codec = 0;
    std::vector<uint8_t> extra;
    std::vector<std::string> languages;  // 639-2/T codes
    int program = 0;                     // index of the program it belongs to
};

struct psi_program {
    int number = 1;
    psi_continuity pmt;
};

// Appends the packets of one section list (pointer_field 0, then each
// section with its CRC) to `out`.
void psi_sections_to_packets(const uint8_t* bytes, size_t length, psi_continuity& table, std::vector<ts_block*>& out);

void psi_pat_packets(dvbpsi_s* handle, int tsid, int version, const std::vector<psi_program>& programs,
                     psi_continuity& pat, std::vector<ts_block*>& out);
void psi_pmt_packets(dvbpsi_s* handle, int version, int pcr_pid, int mpeg4_streams, psi_program& program, int index,
                     const std::vector<pmt_stream_entry>& streams, std::vector<ts_block*>& out);
void psi_sdt_packets(dvbpsi_s* handle, int tsid, int network_id, const std::vector<psi_program>& programs,
                     const std::vector<std::string>& names, psi_continuity& sdt, std::vector<ts_block*>& out);
