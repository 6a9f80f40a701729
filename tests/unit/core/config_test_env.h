// Shared set-up of the configuration store tests: settings files in a fresh
// temporary directory, fixed board facts, factory defaults loaded.
#pragma once
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/config_keys.h"
#include "core/config_records.h"
#include "core/file_utils.h"
#include "core/settings_paths.h"
#include "platform/sim/board_facts.h"

// Create one per test before touching the configuration: the constructor replaces shared state,
// and the destructor body restores the board facts and the option port. Values a test stores are
// not put back there; the next object loads the defaults again.
class config_test_env {
public:
    explicit config_test_env(const board_facts& facts = board_facts())
        : saved_facts_(get_board_facts()), root_(make_root()), paths_(make_paths(root_)) {
        // The chosen facts and port are in place before the defaults are loaded.
        set_board_facts(facts);
        saved_http_port_ = config_system().option_http_port;
        config_system().option_http_port = 80;
        config_set_defaults();
    }
    ~config_test_env() {
        set_board_facts(saved_facts_);
        config_system().option_http_port = saved_http_port_;
        // FTW_DEPTH visits a directory after its contents, because remove fails on one that is not
        // empty. FTW_PHYS keeps the walk from following symbolic links.
        nftw(root_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    config_test_env(const config_test_env&) = delete;
    config_test_env& operator=(const config_test_env&) = delete;

    std::string settings(const std::string& name) const { return root_ + "/duv/" + name; }
    std::string download(const std::string& name) const { return root_ + "/web/" + name; }
    static void put(const std::string& path, const std::string& text) { write_file(path, text); }

private:
    static std::string make_root() {
        // mkdtemp writes the final name into this buffer, so it must be a writable array.
        char tmpl[] = "/tmp/config_test_XXXXXX";
        std::string root = mkdtemp(tmpl);
        mkdir((root + "/duv").c_str(), 0700);
        mkdir((root + "/web").c_str(), 0700);
        return root;
    }
    static settings_paths make_paths(const std::string& root) {
        settings_paths p;
        p.settings_dir = root + "/duv/";
        p.download_dir = root + "/web/";
        return p;
    }

    board_facts saved_facts_;
    int32_t saved_http_port_ = 80;
    // Must stay declared before paths_, which is built from it.
    std::string root_;
    scoped_settings_paths paths_;
};

// Stores a value into a keyed field without its check (what a monitor or a
// corrupted store may hold), for the normalization cases.
inline void raw_store(const std::string& key_text, const std::string& value) {
    const config_key* key = nullptr;
    config_index index;
    if (!config_find_key(key_text, &key, &index)) {
        ADD_FAILURE() << "unknown key " << key_text;
        return;
    }
    void* f = key->field(index);
    switch (key->type) {
        // Parsing as long long lets 4294967295 through before it is narrowed; a negative number
        // wraps around in an unsigned field. Text that is not a number throws.
        case config_type::u32: static_cast<cfg_u32*>(f)->store(static_cast<uint32_t>(std::stoll(value))); break;
        case config_type::i32: static_cast<cfg_i32*>(f)->store(static_cast<int32_t>(std::stoll(value))); break;
        case config_type::text: static_cast<cfg_text*>(f)->assign(value); break;
        // Byte lists have no text form here; tests set them on the record.
        case config_type::bytes: ADD_FAILURE() << "byte list " << key_text; break;
    }
}

// The value of a key as the settings file writes it.
inline std::string stored(const std::string& key_text) {
    const config_key* key = nullptr;
    config_index index;
    if (!config_find_key(key_text, &key, &index)) return "<unknown key " + key_text + ">";
    return config_value_text(*key, index);
}
