// Static files of the web server: the file a path names and its content type.
#pragma once
#include <string>

// The web directory beside the program (program_directory() + "/web/");
// tests point it elsewhere.
std::string web_directory();
void set_web_directory(const std::string& directory);

// The file a request path names, and the directory it must stay inside.
struct static_file {
    std::string name;
    std::string root;
};
static_file static_file_for(const std::string& path);
std::string content_type_for(const std::string& file_name);
// Reads a regular file that lies inside `root` (no symbolic link on the
// way out of it); false when there is none.
bool read_static_file(const std::string& name, const std::string& root, std::string& bytes);
