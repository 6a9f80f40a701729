// Connection ids: even numbers from 100 upward, drawn from one counter shared
// by every TCP server of the process, so an id names one connection anywhere.
#pragma once
#include <cstdint>

uint32_t draw_conn_id();
// Moves the counter (tests exercise the wrap-around with it).
void set_conn_id_counter(uint32_t value);
