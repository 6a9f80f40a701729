// The 4G modem.
#pragma once

#include "core/interface_facts.h"

void modem_init();
void modem_query_signal();
void modem_query_ndis_status();
bool modem_online();
