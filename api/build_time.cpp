/*
 * Joins the compiler's date and time, fixed when this unit is compiled.
 */
#include "api/status_sources.h"

std::string build_time_text() { return std::string(__DATE__) + " " + __TIME__; }
