// The body of the device status document ("/get_status"): version and
// times, SoC readings, the recording disk, connectivity, the wired lease,
// the 4G modem, Wi-Fi, both inputs and, per encoded stream, its encoder
// state and the URLs of its enabled outputs.
#pragma once
#include <ostream>

#include "api/status_sources.h"

// Appends the document to `out`, each value read as its line is written.
void build_status_xml(std::ostream& out, const status_sources& sources);
// The same with the table the program has installed.
void build_status_xml(std::ostream& out);
