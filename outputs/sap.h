// SAP announcements (RFC 2974) of the multicast streams: built once per
// pipeline pass, sent every 5 s by the timer to 224.2.127.254:9875.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "core/buffer.h"

struct sap_state {
    tuft::shared_buffer packets[2];  // streams 0 and 1; length 0 is not sent
    int socket = -1;
    uint32_t group_address = 0;  // network byte order
    uint16_t group_port = 0;     // network byte order
    std::atomic<bool> rebuild{true};
    uint32_t message_id_base = 100;
};

// The one announcer, made (with its socket) on first use.
sap_state& sap_announcer();
// True once the announcer exists.
bool sap_announcer_made();
void sap_open_socket();
void sap_mark_rebuild();
// Rebuilds when marked, then sends the packets; 1 while SAP is enabled.
int sap_announce();
tuft::shared_buffer build_sap_packet(uint32_t message_id_base, int input, int stream, bool announce);
std::string build_sap_sdp(uint32_t message_id_base, int input, int stream);
