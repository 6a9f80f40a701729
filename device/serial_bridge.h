// Serial-over-TCP bridge, frp client and telnetd supervision.
#pragma once

int check_remserial();
int check_frpc();
int apply_telnetd();
