/*
 * Sets the signal's disposition for the whole process, every thread included.
 */
#include "core/ignore_sigpipe.h"

#include <signal.h>

void ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }
