/*
 * Hands out even ids under one lock; when the counter wraps past 4294967295 to 0, the ids start
 * again at 100.
 */
#include "net/conn_id.h"

#include <mutex>

namespace {
std::recursive_mutex& id_mutex() {
    static std::recursive_mutex m;
    return m;
}
uint32_t counter = 0;
}  // namespace

uint32_t draw_conn_id() {
    std::lock_guard<std::recursive_mutex> lock(id_mutex());
    for (;;) {
        uint32_t id;
        if (counter <= 99) {
            id = 100;
            counter = 101;
        } else {
            id = counter++;
        }
        // Odd draws are dropped: 101 leads to 102.
        if (id % 2 == 0) return id;
    }
}

void set_conn_id_counter(uint32_t value) {
    std::lock_guard<std::recursive_mutex> lock(id_mutex());
    counter = value;
}
