// Files under tests/fixtures. The directory comes from the build: __FILE__
// is relative when a compiler cache rewrites paths, so it cannot lead there.
#pragma once
#include <string>

inline std::string fixture_path(const std::string& name) {
    return std::string(ENCODERD_TEST_FIXTURES) + "/" + name;
}
