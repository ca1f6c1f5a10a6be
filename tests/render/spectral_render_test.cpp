// Spectral chains and Conv end to end: scores rendered offline into WAV
// files, read back and checked sample by sample against the input channel
// rendered beside them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/jobs/audio_file.hpp"
#include "src/render/render.hpp"
#include "src/soundfile/wav.hpp"
#include "tests/support/score_builder.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/ugen_rig.hpp"

using namespace tarnweave;
using namespace tarnweave::render;
using osc::Value;

namespace {

using tw_test::at;
using tw_test::score_of;

constexpr double kRate = 48000.0;

osc::Message msg(std::string address, std::vector<Value> args = {}) {
    return osc::Message{std::move(address), std::move(args)};
}


osc::Message def(const std::string& json) {
    return msg("/def_send", {std::string("synth"), json});
}

// Renders `score` into a float WAV of `channels` channels and returns each
// channel read back from the file.
std::vector<std::vector<float>> render_channels(const Score& score, std::uint32_t channels) {
    tw_test::TempDir dir;
    const std::string path = dir.file("out.wav");
    RenderOptions o;
    o.seed = 3;
    o.channels = channels;
    o.sample_rate = kRate;
    o.limits = engine::Limits{256, 64, 64, 32};
    auto stats = render_to_wav(score, o, path, "float");
    if (!stats) throw std::runtime_error(stats.error());
    auto buf = nrt::read_audio(path, 0, -1);
    if (!buf) throw std::runtime_error(buf.error());
    std::vector<std::vector<float>> out(channels, std::vector<float>((*buf)->frames));
    for (std::size_t f = 0; f < (*buf)->frames; ++f)
        for (std::size_t c = 0; c < channels; ++c) out[c][f] = (*buf)->samples[f * channels + c];
    return out;
}

// Noise on channel 0; the same noise through FFT -> IFFT on channel 1; and
// through FFT -> PV_Kernel (magnitude times the control "gain") -> IFFT on
// channel 2. The FFT's hop and window reach both IFFTs by inheritance.
const std::string kChains = R"({"name": "chains", "controls": [{"name": "gain", "default": 0.5}], "ugens": [
  {"kind": "WhiteNoise", "inputs": []},
  {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 0}]},
  {"kind": "FFT", "inputs": [{"ugen": 0}, {"const": 1}], "fft_size": 1024, "hop": 0.25, "wintype": 3},
  {"kind": "IFFT", "inputs": [{"ugen": 2}]},
  {"kind": "Out", "inputs": [{"const": 1}, {"ugen": 3}]},
  {"kind": "FFT", "inputs": [{"ugen": 0}, {"const": 1}], "fft_size": 512, "hop": 0.25, "wintype": 1},
  {"kind": "PV_Kernel", "inputs": [{"ugen": 5}, {"control": 0}], "mag_expr": ["mag", "p0", "mul"]},
  {"kind": "IFFT", "inputs": [{"ugen": 6}]},
  {"kind": "Out", "inputs": [{"const": 2}, {"ugen": 7}]}
]})";

// Largest |out[t] - gain * in[t - delay]| over [from, to).
float worst_error(const std::vector<float>& out, const std::vector<float>& in, std::size_t delay, float gain,
                  std::size_t from, std::size_t to) {
    float worst = 0.0f;
    for (std::size_t t = from; t < to && t < out.size(); ++t)
        worst = std::max(worst, std::abs(out[t] - gain * in[t - delay]));
    return worst;
}

}  // namespace

// FFT -> IFFT plays the input 2N - hop - 64 samples late: 1728 for N = 1024
// and hop 256, 576 for N = 512 and hop 128. At 0.512 s the IFFT of channel 2
// gets the "window" command -1 (rectangular); a command with another word, to
// channel 1's IFFT, changes nothing. Commands fall on block boundaries, so
// every call is a whole block. Tolerance as in the UGen tests
// (single-precision transforms).
TEST(SpectralRender, ChainsReconstructTheInputSampleBySample) {
    const Score s = score_of({
        at(0.0, {def(kChains), msg("/synth_new", {std::string("chains"), 1000, 0, 0})}),
        at(0.256, {msg("/node_ugenCmd", {1000, 3, std::string("windows"), -1.0f})}),
        at(0.512, {msg("/node_ugenCmd", {1000, 7, std::string("window"), -1.0f})}),
        at(1.0, {}),
    });
    const auto ch = render_channels(s, 3);
    ASSERT_EQ(ch[0].size(), 48000u);
    float rms = 0.0f;
    for (float v : ch[0]) rms += v * v;
    EXPECT_GT(rms, 1000.0f) << "the noise plays";

    // Before the command: both chains reconstruct (gain 0.5 on channel 2).
    const std::size_t d1 = 2 * 1024 - 256 - 64, d2 = 2 * 512 - 128 - 64;
    EXPECT_EQ(d1, 1728u);
    EXPECT_LT(worst_error(ch[1], ch[0], d1, 1.0f, 3 * 1024, 48000), 4e-6f)
        << "the wrong word changed nothing";
    EXPECT_LT(worst_error(ch[2], ch[0], d2, 0.5f, 3 * 512, 24576), 4e-6f);

    // After the command, channel 2's IFFT resynthesises with a rectangular
    // window: each output sample is the input times the sum of the 4
    // overlapping sine analysis windows over 4 (the summed squared rectangular
    // windows), a gain that depends only on the sample's position in its
    // frame. Frames start on multiples of 128 input samples (the synth starts
    // at frame 0 and id 1000 staggers nothing: 1000 mod 2 = 0).
    const std::size_t from = 24576 + 2 * 512;
    std::vector<float> gain(128, 0.0f);
    for (std::size_t p = 0; p < 128; ++p) {
        float sum = 0.0f;
        for (std::size_t m = p; m < 512; m += 128)
            sum += std::sin((static_cast<float>(m) * 3.1415927f) / 512.0f);
        gain[p] = sum / 4.0f;
    }
    float worst = 0.0f;
    bool changed = false;
    for (std::size_t t = from; t < 48000; ++t) {
        const float in = ch[0][t - d2];
        const float want = 0.5f * in * gain[(t - d2) % 128];
        worst = std::max(worst, std::abs(ch[2][t] - want));
        changed = changed || std::abs(ch[2][t] - 0.5f * in) > 1e-3f;
    }
    EXPECT_TRUE(changed) << "the window command reached the IFFT";
    EXPECT_LT(worst, 4e-6f);
}

// Conv with a kernel read from a WAV file and prepared by "prepare_partconv":
// channel 1 is channel 0 convolved with the kernel (double-precision direct
// convolution), 512 samples late.
TEST(SpectralRender, ConvPlaysTheDirectConvolutionAtItsLatency) {
    tw_test::TempDir dir;
    const std::string kernel_path = dir.file("kernel.wav");
    std::vector<float> h = tw_test::uniform_noise(3000, 21, -0.05f, 0.05f);
    {
        auto format = nrt::wav_format("float");
        ASSERT_TRUE(format.ok());
        auto w = nrt::WavWriter::create(kernel_path, nrt::WavSpec{1, 48000, *format});
        ASSERT_TRUE(w.ok()) << w.error();
        ASSERT_TRUE(w->write(h).ok());
        ASSERT_TRUE(w->finish().ok());
    }
    const std::string conv = R"({"name": "conv", "ugens": [
      {"kind": "WhiteNoise", "inputs": []},
      {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 0}]},
      {"kind": "Conv", "inputs": [{"ugen": 0}, {"const": 0}], "fft_size": 1024, "partitions": 8},
      {"kind": "Out", "inputs": [{"const": 1}, {"ugen": 2}]}]})";
    const Score s = score_of({
        at(0.0,
           {def(conv), msg("/buffer_allocRead", {1, kernel_path}), msg("/buffer_alloc", {0, 2 + 6 * 1024, 1}),
            msg("/buffer_gen", {0, std::string("prepare_partconv"), 1024, 1})}),
        at(0.01, {msg("/synth_new", {std::string("conv"), 1001, 0, 0})}),
        at(0.5, {}),
    });
    const auto ch = render_channels(s, 2);
    const std::size_t start = 480;  // the synth's first frame
    ASSERT_EQ(ch[0][start - 1], 0.0f);
    ASSERT_NE(ch[0][start], 0.0f);
    double worst = 0.0;
    for (std::size_t t = start; t < ch[1].size(); ++t) {
        double ref = 0.0;
        if (t >= start + 512) {
            const std::size_t y = t - 512;
            for (std::size_t k = 0; k < h.size() && k <= y - start; ++k)
                ref += static_cast<double>(h[k]) * ch[0][y - k];
        }
        worst = std::max(worst, std::abs(ch[1][t] - ref));
    }
    // Outputs have an RMS of about 0.9 (3000 taps of RMS 0.05 / sqrt(3) on
    // noise of RMS 1 / sqrt(3)); the single-precision transforms err by
    // about 1e-6 of that.
    EXPECT_LT(worst, 2e-5);
}
