// The resolver file "/etc/resolv.conf".
#pragma once
#include <string>
#include <vector>

// "nameserver <line>\n" for every line that is a dotted quad, in order.
std::string resolv_conf_text(const std::vector<std::string>& servers);
// Prints the text and writes the resolver file (nothing when it cannot be
// opened).
void write_resolv_conf(const std::vector<std::string>& servers);
// Where the resolver file is written; tests point it elsewhere.
void set_resolv_conf_path(const std::string& path);
