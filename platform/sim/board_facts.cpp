/*
 * Keeps one process-wide board_facts behind a mutex: readers get a copy, and set_board_facts
 * replaces the whole. The first access of either kind builds it from the defaults and the
 * environment, so a later change of the variable has no effect.
 */
#include "platform/sim/board_facts.h"

#include <stdlib.h>

#include <mutex>

namespace {

std::mutex& facts_lock() {
    static std::mutex m;
    return m;
}

board_facts& facts_storage() {
    // The environment is read once, on first use.
    static board_facts facts = [] {
        board_facts f;
        const char* env = getenv("ENCODERD_SIM_FACTS");
        if (env && *env) {
            // Parsing works on a copy because parse_board_facts writes fields as it goes: with
            // "id=A,foo=1" the bad second item leaves the defaults whole.
            board_facts parsed = f;
            if (parse_board_facts(env, parsed)) f = parsed;
        }
        return f;
    }();
    return facts;
}

}  // namespace

bool parse_board_facts(const std::string& text, board_facts& facts) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(start, comma - start);
        start = comma + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (eq == std::string::npos) return false;
        std::string name = item.substr(0, eq), value = item.substr(eq + 1);
        if (name == "id") {
            facts.device_id = value;
        } else if (name == "wlan0") {
            // "0" or nothing means no interface, "1" keeps the MAC already set, and other text
            // becomes the MAC as it stands.
            facts.wlan0_present = !value.empty() && value != "0";
            if (facts.wlan0_present && value != "1") facts.wlan0_mac = value;
        } else if (name == "modem") {
            facts.modem_present = value == "1";
        } else {
            return false;
        }
    }
    return true;
}

board_facts get_board_facts() {
    std::lock_guard<std::mutex> g(facts_lock());
    return facts_storage();
}

void set_board_facts(const board_facts& facts) {
    std::lock_guard<std::mutex> g(facts_lock());
    facts_storage() = facts;
}
