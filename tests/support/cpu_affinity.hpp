// The CPUs a thread may run on, as the kernel reports them.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace tw_test {

// The CPUs thread `tid` may run on, ascending (0: the calling thread; empty
// when the kernel does not answer).
inline std::vector<std::uint64_t> affinity_of(pid_t tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<std::uint64_t> cpus;
    if (sched_getaffinity(tid, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(static_cast<std::uint64_t>(c));
    return cpus;
}

// The CPUs the calling thread may run on, ascending.
inline std::vector<std::uint64_t> allowed_cpus() {
    return affinity_of(0);
}

}  // namespace tw_test
