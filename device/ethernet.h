// Wired network: start-up set-up and interface facts.
#pragma once
#include <string>

#include "core/interface_facts.h"

void start_network();
