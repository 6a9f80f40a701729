// Wi-Fi code under test: its files and the DHCP client's files in a fresh
// temporary directory, the route check's waits recorded instead of slept
// (a waiter that answers false ends the thread), the thread stopped and
// the station state and scan store cleared afterwards.
#pragma once
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "device/udhcpc.h"
#include "device/wifi.h"
#include "device/wifi_files.h"
#include "device/wifi_station.h"
#include "device/wpa_cli.h"

class wifi_test_env {
public:
    explicit wifi_test_env(bool keep_waiting = true) : keep_waiting_(keep_waiting) {
        char tmpl[] = "/tmp/wifi_test_XXXXXX";
        dir_ = mkdtemp(tmpl);
        dir_ += "/";
        set_wifi_file_directory(dir_);
        set_lease_directory(dir_);
        set_route_check_waiter([this](unsigned seconds) {
            std::lock_guard<std::mutex> g(lock_);
            waits_.push_back(seconds);
            return keep_waiting_;
        });
        reset();
    }
    ~wifi_test_env() {
        stop_route_check();
        set_route_check_waiter(nullptr);
        set_wifi_file_directory("");
        set_lease_directory("");
        reset();
        std::string cmd = "rm -rf " + dir_;
        if (system(cmd.c_str()) != 0) perror("rm");
    }
    wifi_test_env(const wifi_test_env&) = delete;
    wifi_test_env& operator=(const wifi_test_env&) = delete;

    const std::string& dir() const { return dir_; }
    std::vector<unsigned> waits() {
        std::lock_guard<std::mutex> g(lock_);
        return waits_;
    }
    void clear_waits() {
        std::lock_guard<std::mutex> g(lock_);
        waits_.clear();
    }

private:
    static void reset() {
        clear_wifi_scan_store();
        reset_wifi_station_state();
    }
    bool keep_waiting_;
    std::mutex lock_;
    std::vector<unsigned> waits_;
    std::string dir_;
};
