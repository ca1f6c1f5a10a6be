// Memory running out inside the embedding library's C functions: a render
// or a sound-file read gives NULL with the exception's text as its error
// instead of letting std::bad_alloc unwind into the host. Each call runs
// once with each of its allocations failing in turn, then once with none
// failing, which must give the whole result.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "src/embed/tarnweave_embed.h"
#include "src/soundfile/wav.hpp"
#include "tests/support/alloc_counter.hpp"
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

}  // namespace
