// Minimal registry; completed with the statistics and the "/threads" document.
#include "core/thread_registry.h"

#include <sys/prctl.h>

#include <string>

void set_thread_name(const char* name) { prctl(PR_SET_NAME, name, 0, 0, 0); }

void set_thread_name(const char* prefix, uint32_t number, bool counted) {
    std::string name = std::string(prefix) + std::to_string(number);
    set_thread_name(name.c_str());
}

void unregister_thread(bool) {}

std::string thread_list_xml() { return "<list>\r\n</list>\r\n"; }
