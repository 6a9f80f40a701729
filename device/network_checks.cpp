/*
 * Tests address settings before use and prints the name and value of a rejected one.
 */
#include <stdio.h>

#include <cctype>

#include "core/config_checks.h"
#include "device/ethernet.h"

bool usable_ipv4(const char* setting, const std::string& value) {
    std::string v = value;
    if (check_ipv4(v)) return true;
    printf("network: %s \"%s\" is not an IPv4 address; left out\n", setting, value.c_str());
    return false;
}

bool usable_mac(const char* setting, const std::string& value) {
    bool ok = value.size() == 17;
    // Indexes 2, 5, 8, 11 and 14 must hold ':', the other twelve a hex digit of either case.
    for (size_t i = 0; ok && i < value.size(); ++i)
        ok = i % 3 == 2 ? value[i] == ':' : std::isxdigit(static_cast<unsigned char>(value[i])) != 0;
    if (!ok) printf("network: %s \"%s\" is not a MAC address; left out\n", setting, value.c_str());
    return ok;
}
