// Memory running out inside the embedding library's C functions: a render
// or a sound-file read gives NULL with the exception's text as its error
// instead of letting std::bad_alloc unwind into the host. Each call runs
// once with each of its allocations failing in turn, then once with none
// failing, which must give the whole result. Closing a server likewise
// survives any of its allocations failing and still ends every thread the
// server started.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "src/embed/tarnweave_embed.h"
#include "src/soundfile/wav.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/score_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tarnweave::osc::Message;

char g_err[256];

// Runs `call` with each allocation failing in turn: NULL with an error text
// when one failed (or the whole result anyway: an allocation the code gets
// by without), the whole result, judged by `whole`, when none did.
void expect_clean_failures(const std::function<float*()>& call, const std::function<void(float*)>& whole) {
    long failures = 0;
    const auto each = [&] {
        g_err[0] = '\0';
        return call();
    };
    tw_test::with_each_allocation_failing(each, [&](float* samples, bool failed) {
        if (failed && samples == nullptr) {
            ++failures;
            EXPECT_STRNE(g_err, "");
            return;
        }
        ASSERT_NE(samples, nullptr) << g_err;
        whole(samples);
    });
    EXPECT_GT(failures, 0);
}

TEST(EmbedGuard, RenderGivesNullAndTheText) {
    const char* dc = R"({"name": "dc", "controls": [{"name": "v", "default": 0}],
        "ugens": [{"kind": "Out", "inputs": [{"const": 0}, {"control": 0}]}]})";
    const auto score = tw_test::score_bytes(
        {tw_test::at(0.0, {Message{"/def_send", {std::string("synth"), std::string(dc)}},
                           Message{"/synth_new", {std::string("dc"), 1000, 0, 0, std::string("v"), 0.25f}}}),
         tw_test::at(0.01, {})});
    std::uint64_t frames = 0, events = 0, seed_out = 0;
    const std::uint64_t seed = 7;
    expect_clean_failures(
        [&] {
            return tarnweave_render(score.data(), score.size(), 48000.0, 1, 0, &seed, &frames, &events,
                                    &seed_out, g_err, sizeof g_err);
        },
        [&](float* s) {
            EXPECT_EQ(frames, 480u);
            EXPECT_EQ(s[0], 0.25f);
            EXPECT_EQ(s[479], 0.25f);
            tarnweave_free_samples(s, frames);
        });
}

TEST(EmbedGuard, SoundFileReadGivesNullAndTheText) {
    tw_test::TempDir dir;
    const std::string path = (dir.path() / "ramp.wav").string();
    {
        tarnweave::nrt::WavSpec spec;
        spec.channels = 2;
        spec.format = *tarnweave::nrt::wav_format("float");
        auto w = tarnweave::nrt::WavWriter::create(path, spec);
        ASSERT_TRUE(w) << w.error();
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(w->write_sample(static_cast<float>(i) / 256.0f));
        ASSERT_TRUE(w->finish());
    }
    std::uint64_t frames = 0;
    std::uint32_t channels = 0;
    double rate = 0.0;
    expect_clean_failures(
        [&] {
            return tarnweave_read_soundfile(path.c_str(), 10, 50, &frames, &channels, &rate, g_err,
                                            sizeof g_err);
        },
        [&](float* s) {
            EXPECT_EQ(frames, 50u);
            EXPECT_EQ(channels, 2u);
            EXPECT_EQ(rate, 48000.0);
            EXPECT_EQ(s[0], 20.0f / 256.0f);
            EXPECT_EQ(s[99], 119.0f / 256.0f);
            tarnweave_free_samples(s, frames * channels);
        });
}

// Threads of this process: the entries of /proc/self/task.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Waits up to ten seconds for the process to be back at `count` threads (a
// joined thread leaves the task list a moment after the join returns).
std::size_t settle_at(std::size_t count) {
    std::size_t now = thread_count();
    for (int i = 0; i < 1000 && now != count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = thread_count();
    }
    return now;
}

// The thread count once it has stopped changing: unchanged for half a
// second, waiting up to ten. A thread that was joined a moment ago may still
// be in the task list; counted now, it would be taken for one the process
// keeps.
std::size_t settled_count() {
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    std::size_t last = thread_count();
    auto since = Clock::now();
    while (Clock::now() - since < std::chrono::milliseconds(500) && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::size_t now = thread_count();
        if (now != last) {
            last = now;
            since = Clock::now();
        }
    }
    return last;
}

TEST(EmbedGuard, CloseEndsTheServerWhicheverAllocationFails) {
    tw_test::TempDir dir;
    tw_test::HeadlessStack stack(dir.path() / "audio", TW_SOURCE_DIR);
    ASSERT_TRUE(stack.up) << "the headless audio stack did not come up";
    ::setenv("XDG_RUNTIME_DIR", stack.runtime_dir().c_str(), 1);
    ::unsetenv("PIPEWIRE_REMOTE");
    ::unsetenv("TARNWEAVE_AUDIO_HOST");
    // A first server leaves behind what the libraries keep for the process.
    Tarnweave* first = tarnweave_open(0, g_err, sizeof g_err);
    ASSERT_NE(first, nullptr) << g_err;
    tarnweave_close(first);
    const std::size_t before = settled_count();

    for (long n = 0;; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " of the close failing");
        Tarnweave* h = tarnweave_open(0, g_err, sizeof g_err);
        ASSERT_NE(h, nullptr) << g_err;
        ASSERT_GT(thread_count(), before) << "the server runs threads of its own";
        bool fired = false;
        {
            const tw_test::FailAllocation fail(n);
            tarnweave_close(h);
            fired = tw_test::FailAllocation::fired();
        }
        EXPECT_EQ(settle_at(before), before) << "every thread of the server has ended";
        if (!fired) break;
    }
}

}  // namespace
