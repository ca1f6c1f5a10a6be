// The benchmark scores and their renders are pinned by SHA-256:
// - make_scores writes, byte for byte, the 60 s score files that the Csound and
//   Pure Data comparisons give tarnweave, so `make bench` times the same work;
// - the first 2 s of each score, rendered by the real program, gives exactly
//   the WAV file the renderer gave before any speed work (the recorded digests
//   come from that earlier build). A change that moves one bit of the output
//   of Sine, Mul, Out, Saw, RLPF, EnvGen (linear attack, sustain, decay, done
//   action 2), Pan2 or the score timing fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/store/sha256.hpp"
#include "tests/support/run_to_end.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tw_test::run_stderr;
using tw_test::run_to_end;
using tw_test::TempDir;

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
    return tarnweave::digest::sha256_hex(
               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
        .value();
}

std::string sha256_of_file(const std::string& path) {
    return sha256_hex(tw_test::file_bytes(path));
}

struct Pinned {
    const char* name;
    const char* score_sha256;   // the 60 s score, as the peer comparison writes it
    const char* render_sha256;  // the first 2 s rendered with --seed 1, float WAV
};

constexpr Pinned kScores[] = {
    {"sines", "a97485f4a60839a347f69ff7151d6e31de70fa27e8150f1b61f608bfa94071cb",
     "bc2d0c7b68dfbf1acd47241367d092f1a421f3929baa248649ab8dbc2602b902"},
    {"voices", "d57c4d38cee527bda024997711b90c9102af30738b39b70b38278e7628aff6eb",
     "2b1388fee8ad5e6f100be1f003368602bb092133902670d5e3005a55da2b681f"},
    {"grains", "f883829a5f5a6443798404c3da678e269cec22378d61b6504a428749d07d6185",
     "ee615268a7200277713fdc2d0f3a04afb28afe25a77fcf0ea8012bac7a0bb50d"},
};

TEST(BenchScores, MakeScoresWritesThePeerWorkloadsByteForByte) {
    TempDir dir;
    const std::string out = dir.file("scores");
    ASSERT_EQ(run_to_end({TW_MAKE_SCORES_BIN, TW_BENCH_SCORES_DIR, out}, dir), 0) << run_stderr(dir);
    for (const Pinned& p : kScores)
        EXPECT_EQ(sha256_of_file(out + "/" + p.name + ".score"), p.score_sha256) << p.name;
}

TEST(BenchScores, RendersKeepEveryBitOfTheEarlierRenderer) {
    TempDir dir;
    const std::string out = dir.file("scores");
    ASSERT_EQ(run_to_end({TW_MAKE_SCORES_BIN, TW_BENCH_SCORES_DIR, out, "--seconds", "2"}, dir), 0)
        << run_stderr(dir);
    for (const Pinned& p : kScores) {
        const std::string score = out + "/" + p.name + ".score";
        const std::string wav = out + "/" + p.name + ".wav";
        ASSERT_EQ(
            run_to_end({TW_TARNWEAVE_BIN, "--nrt", score, wav, "--seed", "1", "--format", "float"}, dir), 0)
            << p.name << ": " << run_stderr(dir);
        EXPECT_EQ(sha256_of_file(wav), p.render_sha256) << p.name << ": the render's bits changed";
    }
}

}  // namespace
