// The 4G modem: start-up dialogue, reply lines from the AT port's reader,
// status queries and the state the status document shows.
#pragma once

#include <cstdint>
#include <string>

#include "core/interface_facts.h"

// Start-up: IMEI, APN, AT port and reader, dial, DHCP client on usb0.
void modem_init();
// The timer's queries, written only while g4_enable is set.
void modem_query_signal();
void modem_query_ndis_status();
// True when the last NDIS state is exactly 1.
bool modem_online();

// Mode text, signal, NDIS state, seconds online and CME error of the modem;
// the mode text keeps its value while none is known.
void modem_status(std::string& mode, uint32_t& signal, uint32_t& ndis_state, uint32_t& online_seconds,
                  uint32_t& cme_error);
// The IMEI; empty before the modem was read or when it did not answer.
std::string modem_imei();

// The 15 digits answering AT+GSN on /dev/ttyUSB0; empty when the port cannot
// be opened or the modem stays silent for the reply time limit.
std::string modem_read_imei();
// AT+CGDCONT for the context ids 0..2 on /dev/ttyUSB2.
void modem_set_apn(const std::string& apn);
// AT^NDISDUP on the modem port (only while g4_enable is set).
void modem_dial();

// The AT port's reader hands over every received byte; lines go to
// modem_on_line.
void modem_feed_byte(uint8_t byte);
void modem_on_line(const std::string& line);
void modem_on_hcsq(const std::string& line);
void modem_on_cme_error(const std::string& line);
void modem_on_ndisstat(const std::string& line);

// Tests: a monotonic clock in seconds, the silence that ends an awaited
// reply (about 2 s), and a fresh state.
using modem_clock = int64_t (*)();
void set_modem_clock(modem_clock clock);  // null: CLOCK_MONOTONIC
void set_modem_reply_timeout_ms(int ms);
void modem_reset_state();
