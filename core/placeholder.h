// Operations whose subsystem is not built yet print one line the first time
// they are called and do nothing else. Calls are counted, and the argument
// texts of the latest ones kept, so tests can see a placeholder was reached.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

void placeholder(const char* operation);
void placeholder_call(const char* operation, const std::string& arguments);
// Calls of `operation` since the last clear.
size_t placeholder_count(const char* operation);
// The argument texts of the latest calls (at most 64), oldest first.
std::vector<std::string> placeholder_calls(const char* operation);
void placeholder_calls_clear();
