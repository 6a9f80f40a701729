// The 4G modem.
#pragma once

#include <cstdint>
#include <string>

#include "core/interface_facts.h"

void modem_init();
void modem_query_signal();
void modem_query_ndis_status();
bool modem_online();

// Mode text, signal, NDIS state, seconds online and CME error of the modem;
// the mode text keeps its value while none is known.
void modem_status(std::string& mode, uint32_t& signal, uint32_t& ndis_state, uint32_t& online_seconds,
                  uint32_t& cme_error);
// The IMEI; empty before the modem was read.
std::string modem_imei();
