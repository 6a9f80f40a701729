/*
 * Hands out one process-wide mutex, built on the first call.
 */
#include "core/config_store_lock.h"

std::mutex& config_store_mutex() {
    static std::mutex m;
    return m;
}
