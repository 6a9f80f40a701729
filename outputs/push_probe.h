#pragma once

// Makes writes to closed pipes and sockets return EPIPE instead of killing
// the process; idempotent.
void ignore_sigpipe();
