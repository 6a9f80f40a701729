// Writes to closed pipes and sockets return EPIPE instead of killing the
// process: every sender of the program writes to peers that may go away.
#pragma once

// Idempotent.
void ignore_sigpipe();
