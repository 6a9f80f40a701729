#pragma once
#include <string>
#include <vector>

// Cuts `text` at every `separator`, appending the pieces before each one to
// `pieces`; an empty piece ends the cutting; text after the last separator
// stays in `text`.
void split_string(std::vector<std::string>& pieces, std::string& text, const char* separator);
