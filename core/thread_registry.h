// Thread names: the kernel's name of a thread and the registry that the
// "/threads" request renders.
#pragma once
#include <cstdint>
#include <string>

void set_thread_name(const char* name);
void set_thread_name(const char* prefix, uint32_t number, bool counted);
void unregister_thread(bool counted);
std::string thread_list_xml();
