// XML element writer of the configuration views and the status document.
#pragma once
#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>

// Escapes < > & ' " and drops control bytes other than tab, CR and LF.
std::string xml_escape(const std::string& text);

void xml_write_element(std::ostream& out, const char* tag, const std::string& value);
void xml_write_element(std::ostream& out, const char* tag, const char* value);
void xml_write_element(std::ostream& out, const char* tag, int32_t value);
void xml_write_element(std::ostream& out, const char* tag, uint32_t value);
void xml_write_element(std::ostream& out, const char* tag, const std::atomic<uint32_t>& value);
