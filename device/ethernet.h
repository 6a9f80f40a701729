// Wired network: start-up set-up and interface facts.
#pragma once
#include <cstdint>
#include <string>

#include "core/interface_facts.h"

void start_network();

// IPv4 in host form: the first dotted part in the most significant byte.
// A missing part counts as 0.
uint32_t ipv4_from_string(const std::string& text);
std::string ipv4_to_string(uint32_t address);
