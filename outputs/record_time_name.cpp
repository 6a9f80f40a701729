/*
 * Formats the local time as a fixed-width stamp.
 */
#include "outputs/record_time_name.h"

#include <stdio.h>
#include <time.h>

std::string record_time_name() {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char name[32];
    // tm_year counts from 1900 and tm_mon from 0: 124 and 0 give 202401.
    snprintf(name, sizeof name, "%04d%02d%02d_%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    return name;
}
