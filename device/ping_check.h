#pragma once

void start_ping_check();
// Result of the last connectivity check; -1 before any.
int ping_status_value();
