// What shared libraries this process has mapped, read from its own memory
// map: for tests of libraries loaded on first use.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tw_test {

// Whether a library whose path holds `name` is mapped into this process.
inline bool mapped(const std::string& name) {
    std::ifstream in("/proc/self/maps");
    const std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(maps.find("libc.so.6"), std::string::npos) << "cannot read /proc/self/maps";
    return maps.find(name) != std::string::npos;
}

}  // namespace tw_test
