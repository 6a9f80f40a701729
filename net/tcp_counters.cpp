/*
 * Reads and updates the packet counters and drop threshold in the system configuration record, and
 * holds the refusal rule.
 */
#include "net/tcp_counters.h"

#include "core/config_records.h"

uint32_t tcp_drop_threshold() { return config_system().net_packet_drop_threshold; }
void tcp_count_sent() { ++config_system().net_packet_sent; }
void tcp_count_dropped() { ++config_system().net_packet_dropped; }
void tcp_add_sent(uint32_t n) {
    if (n) config_system().net_packet_sent += n;
}
void tcp_add_dropped(uint32_t n) {
    if (n) config_system().net_packet_dropped += n;
}
uint32_t tcp_sent_count() { return config_system().net_packet_sent; }
uint32_t tcp_dropped_count() { return config_system().net_packet_dropped; }

// The message limit holds for every mark, the byte limit only for non-zero ones. With threshold
// 100, a queue of 100 still accepts one more.
bool tcp_refuses(size_t messages, int32_t bytes, int mark, uint32_t threshold) {
    return messages > threshold || (mark != 0 && bytes > 0x300000);
}
