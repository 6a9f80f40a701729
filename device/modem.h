// The 4G modem.
#pragma once

// 1 when the modem's port /dev/ttyUSB0 can be opened for reading and writing.
int modem_present();
void modem_init();
void modem_query_signal();
void modem_query_ndis_status();
bool modem_online();
