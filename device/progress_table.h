// The progress of uploads by their session id, shared by the upload handler,
// the background writer and "/up_progress": 0..50 while receiving, 50..100
// while writing, -1 on failure. Bounded: a new entry beyond the limit drops
// the oldest one.
#pragma once
#include <cstddef>
#include <string>

constexpr size_t progress_table_limit = 64;

void long_progress_set(const std::string& item, int percent);
// 0 for an item that is not in the table.
int long_progress_get(const std::string& item);
void long_progress_clear();
// Tests see every value stored, in order (null: none).
using progress_observer = void (*)(const std::string& item, int percent);
void set_progress_observer(progress_observer observer);
