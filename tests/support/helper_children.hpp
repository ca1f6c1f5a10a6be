// The compile helpers a process runs, for tests that check none is left
// behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "src/faust/helper.hpp"
#include "tests/support/live_server.hpp"

namespace tw_test {

// The children of process `parent` that run the compile helper, read from
// /proc.
inline std::vector<int> helper_children(pid_t parent) {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
        std::istringstream children(read_all(task.path() / "children"));
        for (int pid = 0; children >> pid;) {
            std::string comm = read_all("/proc/" + std::to_string(pid) + "/comm");
            comm = comm.substr(0, comm.find('\n'));  // the name's first 15 bytes
            if (!comm.empty() && std::string(tarnweave::faust::helper::kProgramName).starts_with(comm))
                found.push_back(pid);
        }
    }
    return found;
}

}  // namespace tw_test
