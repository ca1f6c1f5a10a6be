/*
 * Checks how thread names are fitted into the 15 bytes Linux keeps for one: first the shortening
 * alone, then a name set through a thread handle, then the names of a whole worker pool as the
 * kernel reports them.
 */
#include "src/platform/thread_name.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/engine/workers.hpp"

namespace tarnweave::engine {
namespace {

// Gives an empty string when the thread no longer exists, so a worker that has ended fails the
// comparison.
std::string comm_of(std::int32_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

TEST(ThreadName, LongNamesTakeTheShortProductWord) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"nrt", "nrt"},
        {"tarnweave-dsp-9", "tarnweave-dsp-9"},  // 15 bytes: fits
        {"tarnweave-dsp-10", "tw-dsp-10"},
        {"tarnweave-dsp-12345678", "tw-dsp-12345678"},
        {"tarnweave-tcp-accept", "tw-tcp-accept"},
        {"tarnweave-ws-accept", "tw-ws-accept"},
        {"tarnweave-tcp-4294967295", "tw-tcp-42949672"},  // still too long: cut at 15 bytes
        {"tarnweave-embed-server", "tw-embed-server"},
        {"faust-compiler", "faust-compiler"},
        {"some-other-long-name", "some-other-long"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(kernel_thread_name(name), want) << name;
}

TEST(ThreadName, TheKernelTakesTheNameOfAThreadByItsHandle) {
    // The sleep keeps the thread alive while it is named and read back.
    std::thread t([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    EXPECT_TRUE(name_thread(t.native_handle(), "tarnweave-embed-server"));
    char name[32] = {};
    ASSERT_EQ(pthread_getname_np(t.native_handle(), name, sizeof name), 0);
    EXPECT_STREQ(name, "tw-embed-server");
    t.join();
}

// Twelve workers: the first ten keep their full names, the rest the short
// form; every name is distinct and every thread id is known.
TEST(ThreadName, EveryWorkerOfALargePoolIsNamed) {
    WorkerPool pool(12);
    const std::vector<std::int32_t> tids = pool.thread_ids();
    ASSERT_EQ(tids.size(), 12u);
    // Plain cutting at 15 bytes would turn "tarnweave-dsp-10" and "tarnweave-dsp-11" into
    // "tarnweave-dsp-1", the name of worker 1; the set would then hold fewer than twelve names.
    std::set<std::string> names;
    for (std::size_t w = 0; w < tids.size(); ++w) {
        ASSERT_GT(tids[w], 0) << "worker " << w;
        const std::string want =
            w < 10 ? "tarnweave-dsp-" + std::to_string(w) : "tw-dsp-" + std::to_string(w);
        EXPECT_EQ(comm_of(tids[w]), want) << "worker " << w;
        names.insert(comm_of(tids[w]));
    }
    EXPECT_EQ(names.size(), 12u);
}

}  // namespace
}  // namespace tarnweave::engine
