/*
 * Makes writes to a closed connection return an error process-wide.
 */
#include <signal.h>

#include "outputs/push_probe.h"

void ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }
