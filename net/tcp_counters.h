// The drop threshold of the send queues and the process-wide message
// counters that the status document reports.
#pragma once
#include <cstddef>
#include <cstdint>

uint32_t tcp_drop_threshold();
void tcp_count_sent();
void tcp_count_dropped();
void tcp_add_sent(uint32_t n);
void tcp_add_dropped(uint32_t n);
uint32_t tcp_sent_count();
uint32_t tcp_dropped_count();
// The drop rule of a send queue: true when a message with `mark` must not be
// queued behind `messages` messages and `bytes` bytes.
bool tcp_refuses(size_t messages, int32_t bytes, int mark, uint32_t threshold);
