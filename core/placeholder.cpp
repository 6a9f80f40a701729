#include "core/placeholder.h"

#include <stdio.h>

#include <mutex>
#include <set>
#include <string>

void placeholder(const char* operation) {
    static std::mutex lock;
    static std::set<std::string> seen;
    std::lock_guard<std::mutex> g(lock);
    if (seen.insert(operation).second) printf("placeholder: %s\n", operation);
}
