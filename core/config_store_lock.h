// Serializes config_normalize and config_save: one pass or save at a time.
#pragma once
#include <mutex>

std::mutex& config_store_mutex();
