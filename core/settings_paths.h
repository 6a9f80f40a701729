// Where the settings files live. The appliance uses "/duv/" and
// "/tmpbox/web/"; unit tests point both at a temporary directory.
#pragma once
#include <string>

struct settings_paths {
    std::string settings_dir = "/duv/";         // duv_persistent.ini, duv.ini
    std::string download_dir = "/tmpbox/web/";  // download copies
};

settings_paths settings_file_paths();
void set_settings_file_paths(const settings_paths& paths);

// Points the settings files elsewhere for the guard's lifetime.
class scoped_settings_paths {
public:
    explicit scoped_settings_paths(const settings_paths& paths);
    ~scoped_settings_paths();
    scoped_settings_paths(const scoped_settings_paths&) = delete;
    scoped_settings_paths& operator=(const scoped_settings_paths&) = delete;

private:
    settings_paths previous_;
};
