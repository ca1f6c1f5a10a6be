// The audio device layer: block adaptation, sample conversion, the input
// ring, the candidate search of backend::start on a scripted host, and the
// real PipeWire and ALSA backends against the headless PipeWire stack.
#include "src/backend/backend.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/backend/block_adapter.hpp"
#include "src/engine/engine.hpp"
#include "src/node/ugen_synth.hpp"
#include "src/platform/rt_hooks.hpp"
#include "src/synthdef/compiler.hpp"

// GCC 12 reports a spurious maybe-uninitialized when a variant is moved out of an optional.
#ifndef __clang__  // a warning of GCC's only
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using namespace tarnweave;
using namespace tarnweave::backend;

namespace {

const engine::Limits kLimits{64, 4, 16, 32};

// A stereo engine playing the built-in "default" at 440 Hz, so that every
// rendered block differs from the one before.
std::pair<std::unique_ptr<engine::Engine>, engine::EngineHandle> playing_engine() {
    // Compiled on the first call and shared by the synths of all later calls through the pointer
    // to const. The check inside is EXPECT because ASSERT returns void, which a lambda that yields
    // a value cannot do.
    static const auto def = [] {
        auto d = synthdef::compile(synthdef::default_spec());
        EXPECT_TRUE(d.ok());
        return std::make_shared<const synthdef::SynthDef>(std::move(d.value()));
    }();
    // Two outputs and no inputs at 48 kHz. The arguments are the same on each call, so two engines
    // from here render identical samples; the tests rely on this when they compare one engine's
    // output bit for bit with another's.
    auto pair = engine::engine_pair_full(2, 0, nullptr, 8, 16, 48000.0f, kLimits);
    auto synth = std::make_unique<node::UGenSynth>(def, 1234, 48000.0f);
    synth->set_control(*def->control_index("freq"), 440.0f);
    // The synth is queued before any block is rendered, so each engine receives it at the same
    // point of its timeline. A false result from send means the command was accepted.
    EXPECT_FALSE(pair.second.send(engine::cmd::AddSynth{1, 1000, 0, std::move(synth), {}}));
    return pair;
}

// Renders the reference: interleaved stereo straight from the engine, with no adapter between. It
// renders whole blocks until there is enough, then cuts the surplus. For 3000 frames that is 47
// blocks of 128 samples, 6016 in all, cut to 6000.
std::vector<float> direct_render(std::size_t frames) {
    auto [eng, handle] = playing_engine();
    std::vector<float> out;
    std::vector<float> block(2 * backend::kBlockFrames);
    while (out.size() < 2 * frames) {
        eng->process_block(block);
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(2 * frames);
    return out;
}

}  // namespace

TEST(BlockAdapter, AnyCallbackSizeGivesTheSamplesOfDirectBlockRendering) {
    constexpr std::size_t kFrames = 3000;
    const std::vector<float> expected = direct_render(kFrames);
    float peak = 0.0f;
    // Two silent renderings would compare equal whatever the adapter did, so the reference has to
    // show a real signal first.
    for (float x : expected) peak = std::max(peak, std::fabs(x));
    ASSERT_GT(peak, 0.01f) << "the reference must not be silence";

    // One frame takes 64 callbacks to use up a block, 63 and 65 shift the block boundary a little
    // further on each callback, 64 lines up exactly, and 1000 spans 15 whole blocks and part of
    // another.
    for (const std::size_t frames_per_callback : {1u, 63u, 64u, 65u, 1000u}) {
        SCOPED_TRACE(frames_per_callback);
        auto [eng, handle] = playing_engine();
        BlockAdapter adapter(std::move(eng));
        ASSERT_EQ(adapter.channels(), 2u);
        std::vector<float> got;
        // The fill value lies far outside full scale, so a sample the first callback left
        // unwritten would show up as -7 in the comparison.
        std::vector<float> device(2 * frames_per_callback, -7.0f);
        while (got.size() < 2 * kFrames) {
            adapter.fill(std::span<float>(device));
            got.insert(got.end(), device.begin(), device.end());
        }
        // The last callback may run past the end of the reference. With 65 frames, 47 callbacks
        // give 6110 samples, of which the first 6000 are compared.
        got.resize(2 * kFrames);
        // Exact equality, with no tolerance: the adapter only cuts the blocks up differently and
        // must not change a value. ASSERT stops at the first wrong sample instead of reporting
        // thousands.
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "sample " << i;
    }
}

TEST(BlockAdapter, RendersOnlyWhenTheBlockIsUsedUp) {
    // Stereo, 100 frames per callback: the first callback renders two blocks
    // (128 + 72 samples); the second first finishes the 56 samples left, then
    // needs two more blocks (128 + 16); the third finishes those 112 and
    // renders one block for the last 88.
    auto [eng, handle] = playing_engine();
    BlockAdapter adapter(std::move(eng));
    std::vector<float> device(200);
    EXPECT_EQ(adapter.engine().frames(), 0u);
    adapter.fill(std::span<float>(device));
    EXPECT_EQ(adapter.engine().frames(), 128u);
    adapter.fill(std::span<float>(device));
    EXPECT_EQ(adapter.engine().frames(), 256u);
    adapter.fill(std::span<float>(device));
    // Three callbacks delivered 300 frames while five blocks of 64 were rendered, so 20 frames
    // remain in the adapter for the next call.
    EXPECT_EQ(adapter.engine().frames(), 320u);
    adapter.fill(std::span<float>(device.data(), 0));
    EXPECT_EQ(adapter.engine().frames(), 320u) << "an empty buffer renders nothing";
}

namespace {
// The hooks below capture nothing, so they count through these globals. The test sets both back to
// zero before it installs the hooks.
std::atomic<int> starts{0};
std::atomic<int> settles{0};
}  // namespace

TEST(BlockAdapter, CallsTheThreadHooksOnceOnTheFirstAnd65thCallback) {
    starts = 0;
    settles = 0;
    rt::set_audio_thread_hooks([]() noexcept { starts.fetch_add(1); },
                               []() noexcept { settles.fetch_add(1); });
    auto [eng, handle] = playing_engine();
    BlockAdapter adapter(std::move(eng));
    // One stereo frame per callback. The hooks go by the number of callbacks, not of frames or
    // blocks: the 65th callback here delivers only the 65th frame.
    std::vector<float> device(2);
    adapter.fill(std::span<float>(device));
    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(settles.load(), 0);
    // Runs callbacks 2 to 64; the single call after the next check is the 65th.
    for (int i = 1; i < 64; ++i) adapter.fill(std::span<float>(device));
    EXPECT_EQ(settles.load(), 0) << "64 callbacks so far";
    adapter.fill(std::span<float>(device));
    EXPECT_EQ(settles.load(), 1);
    EXPECT_EQ(adapter.callbacks(), 65u);
    for (int i = 0; i < 200; ++i) adapter.fill(std::span<float>(device));
    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(settles.load(), 1);
    EXPECT_EQ(adapter.callbacks(), 65u) << "the counter stays at 65";
    // The hooks are set apart from any adapter and would outlive this one. Clearing them keeps
    // adapters in later tests from calling these counters.
    rt::set_audio_thread_hooks(nullptr, nullptr);
}

TEST(BlockAdapter, SixteenBitDevicesGetConvertedSamples) {
    // 256 frames are 512 samples, exactly four blocks. Each half below builds its own engine,
    // because rendering moves an engine on and the reference starts at the first block.
    const std::vector<float> expected = direct_render(256);
    {
        auto [eng, handle] = playing_engine();
        BlockAdapter adapter(std::move(eng));
        std::vector<std::int16_t> device(512);
        adapter.fill(std::span<std::int16_t>(device));
        for (std::size_t i = 0; i < device.size(); ++i) ASSERT_EQ(device[i], to_i16(expected[i])) << i;
    }
    {
        auto [eng, handle] = playing_engine();
        BlockAdapter adapter(std::move(eng));
        std::vector<std::uint16_t> device(512);
        adapter.fill(std::span<std::uint16_t>(device));
        for (std::size_t i = 0; i < device.size(); ++i) ASSERT_EQ(device[i], to_u16(expected[i])) << i;
    }
}

// The table pins the rule for output: multiply by 32768, truncate toward zero, clamp to the 16-bit
// range, and turn NaN into silence. 1.0 would give 32768, one more than fits, so it becomes 32767,
// while -1.0 reaches -32768 exactly.
TEST(SampleConversion, OutputTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float x;
        std::int16_t s;
        // The unsigned value is the signed one plus 32768, added after truncation. For -0.00002
        // the product is -0.655, which truncates to 0 and gives 32768; adding the offset first
        // would give 32767.345 and truncate to 32767.
        std::uint16_t u;
    };
    const Case cases[] = {
        {0.0f, 0, 32768},         {1.5f, 32767, 65535}, {1.0f, 32767, 65535},
        {-1.0f, -32768, 0},       {-3.0f, -32768, 0},   {0.5f, 16384, 49152},
        {-0.5f, -16384, 16384},   {0.00002f, 0, 32768},  // 0.655 truncates to 0
        {-0.00002f, 0, 32768},                           // -0.655 truncates toward zero
        {0.99999f, 32767, 65535}, {nan, 0, 32768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(to_i16(c.x), c.s);
        EXPECT_EQ(to_u16(c.x), c.u);
    }
}

TEST(SampleConversion, InputTable) {
    EXPECT_EQ(from_i16(0), 0.0f);
    EXPECT_EQ(from_i16(-32768), -1.0f);
    EXPECT_EQ(from_i16(16384), 0.5f);
    EXPECT_EQ(from_i16(32767), 32767.0f / 32768.0f);
    EXPECT_EQ(from_u16(32768), 0.0f);
    EXPECT_EQ(from_u16(0), -1.0f);
    EXPECT_EQ(from_u16(65535), 32767.0f / 32768.0f);
    EXPECT_EQ(from_u16(49152), 0.5f);
}

TEST(InputRing, HoldsInputsTimes512SamplesAndDropsWhatDoesNotFit) {
    auto [tx, rx] = make_input_ring(2);
    // Two inputs times 512 samples. The capacity counts single samples, not frames.
    EXPECT_EQ(tx.capacity(), 1024u);
    std::vector<float> in(1030);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    // The push does not wait for room: it stores what fits and returns that number. Of 1030
    // samples the newest 6 are lost and those already in the ring stay untouched.
    EXPECT_EQ(push_input(tx, std::span<const float>(in)), 1024u);
    for (std::size_t i = 0; i < 1024; ++i) {
        auto v = rx.try_pop();
        ASSERT_TRUE(v.has_value());
        ASSERT_EQ(*v, static_cast<float>(i)) << "the first 1024 samples in order; the last 6 were dropped";
    }
    EXPECT_FALSE(rx.try_pop().has_value());

    // Room again after the consumer read: 16-bit input converted on the way in.
    const std::int16_t s[] = {-32768, 16384, 0};
    EXPECT_EQ(push_input(tx, std::span<const std::int16_t>(s)), 3u);
    EXPECT_EQ(*rx.try_pop(), -1.0f);
    EXPECT_EQ(*rx.try_pop(), 0.5f);
    EXPECT_EQ(*rx.try_pop(), 0.0f);
    const std::uint16_t u[] = {0, 65535};
    EXPECT_EQ(push_input(tx, std::span<const std::uint16_t>(u)), 2u);
    EXPECT_EQ(*rx.try_pop(), -1.0f);
    EXPECT_EQ(*rx.try_pop(), 32767.0f / 32768.0f);
}

// ---- backend::start on a scripted host ------------------------------------

namespace {

// A stream that calls nobody back. Its start returns the status it was given, so a test can let
// the build succeed and the start fail.
class NullStream final : public Stream {
  public:
    explicit NullStream(Status start_result) : start_result_(std::move(start_result)) {}
    Status start() override { return start_result_; }

  private:
    Status start_result_;
};

// Accepts only the listed (channels, rate) pairs and records every attempt.
struct ScriptedHost final : Host {
    // Held by shared pointer because start_on takes ownership of the host. A test copies the
    // pointer before it moves the host away and can then read the log whatever became of the host.
    struct Log {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> attempts;
        // The channel count of the adapter that came with each attempt; entry i belongs to attempt
        // i.
        std::vector<std::size_t> engine_outputs;
    };
    std::shared_ptr<Log> log = std::make_shared<Log>();
    bool output_device = true;
    bool input_device = false;
    // Reported as the default for output and for input alike. The text is the device's own name
    // for its format, which the failure for an unsupported format quotes.
    DeviceConfig device{48000, 2, SampleFormat::f32, "F32"};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> accepted;
    Status start_result = ok_status();

    const char* name() const noexcept override { return "scripted"; }
    bool has_output_device() override { return output_device; }
    bool has_input_device() override { return input_device; }
    Result<DeviceConfig> default_output_config() override { return device; }
    Result<DeviceConfig> default_input_config() override { return device; }
    Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& c,
                                                        std::unique_ptr<BlockAdapter> a,
                                                        ErrorCallback) override {
        // Logged before the decision, so refused attempts are on record too. The adapter is not
        // kept, so an engine handed to this host never renders.
        log->attempts.emplace_back(c.channels, c.rate);
        log->engine_outputs.push_back(a->channels());
        for (const auto& ok : accepted) {
            if (ok == std::pair(c.channels, c.rate))
                return std::unique_ptr<Stream>(new NullStream(start_result));
        }
        // The text names the attempt, which lets a test tell which of several refusals start_on
        // passed on.
        return error("refused " + std::to_string(c.channels) + "ch@" + std::to_string(c.rate));
    }
    // Takes any configuration, whatever the accepted list says; that list governs output only.
    Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig&, RingSender<float>,
                                                       ErrorCallback) override {
        return std::unique_ptr<Stream>(new NullStream(ok_status()));
    }
};

using Attempts = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

}  // namespace

TEST(BackendStart, TriesChannelThenRateCandidatesInOrder) {
    struct Case {
        const char* name;
        // No value means the device's own channel count is used. Zero is raised to one, as the
        // second case shows.
        std::optional<std::size_t> outputs;
        // The rate below counts only when this is set. The first case passes 44100 without it, and
        // only the device's 48000 is tried.
        bool imposed;
        std::uint32_t rate;
        Attempts accepted;
        Attempts tried;
        // Zero marks a case in which each attempt is refused and the start must fail.
        std::size_t channels_in_use;
        float rate_in_use;
    };
    // Channels form the outer loop and rates the inner, the requested value before the device's.
    // Asking for 4 channels at 44100 on a 2 channel, 48000 device gives 4 at 44100, 4 at 48000, 2
    // at 44100, 2 at 48000. A request equal to the device's value adds no second candidate, and
    // the search ends at the first accepted pair.
    const Case cases[] = {
        {"device defaults", std::nullopt, false, 44100, {{2, 48000}}, {{2, 48000}}, 2, 48000.0f},
        {"outputs 0 tries one channel first",
         0,
         false,
         44100,
         {{2, 48000}},
         {{1, 48000}, {2, 48000}},
         2,
         48000.0f},
        {"outputs equal to the device: one candidate", 2, false, 44100, {}, {{2, 48000}}, 0, 0.0f},
        {"imposed rate equal to the device: one candidate",
         4,
         true,
         48000,
         {},
         {{4, 48000}, {2, 48000}},
         0,
         0.0f},
        {"both differ: four attempts",
         4,
         true,
         44100,
         {},
         {{4, 44100}, {4, 48000}, {2, 44100}, {2, 48000}},
         0,
         0.0f},
        {"imposed rate refused, device rate taken",
         2,
         true,
         44100,
         {{2, 48000}},
         {{2, 44100}, {2, 48000}},
         2,
         48000.0f},
        {"imposed rate accepted", std::nullopt, true, 96000, {{2, 96000}}, {{2, 96000}}, 2, 96000.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = std::make_unique<ScriptedHost>();
        host->accepted = c.accepted;
        // Has to be copied before the host is moved into start_on.
        auto log = host->log;
        auto r = start_on(std::move(host), 0, nullptr, c.imposed, c.rate, 8, 16, kLimits, c.outputs, 0);
        EXPECT_EQ(log->attempts, c.tried);
        for (std::size_t i = 0; i < log->attempts.size(); ++i) {
            EXPECT_EQ(log->engine_outputs[i], log->attempts[i].first)
                << "the engine is built for the attempt";
        }
        if (c.channels_in_use == 0) {
            ASSERT_FALSE(r.ok());
            const auto& last = c.tried.back();
            EXPECT_EQ(r.error(),
                      "refused " + std::to_string(last.first) + "ch@" + std::to_string(last.second))
                << "the last refusal's text";
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->outputs, c.channels_in_use);
            EXPECT_EQ(r->sample_rate, c.rate_in_use);
            // The handle must carry the values actually opened, not those asked for, since its
            // user sees only the handle.
            EXPECT_EQ(r->handle.sample_rate, c.rate_in_use);
            EXPECT_EQ(r->handle.outputs, c.channels_in_use);
            EXPECT_EQ(r->inputs, 0u);
        }
    }
}

TEST(BackendStart, Failures) {
    {
        auto host = std::make_unique<ScriptedHost>();
        host->output_device = false;
        auto r = start_on(std::move(host), 0, nullptr, false, 48000, 8, 16, kLimits, std::nullopt, 0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "no output device available");
    }
    {
        // A null host gives the same answer as a host without an output device.
        auto r = start_on(nullptr, 0, nullptr, false, 48000, 8, 16, kLimits, std::nullopt, 0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "no output device available");
    }
    {
        auto host = std::make_unique<ScriptedHost>();
        host->device = DeviceConfig{48000, 2, SampleFormat::other, "S24_3LE"};
        // The host would accept this pair, so the failure can only come from the format check. The
        // empty log shows that the check runs before any stream is built.
        host->accepted = {{2, 48000}};
        auto log = host->log;
        auto r = start_on(std::move(host), 0, nullptr, false, 48000, 8, 16, kLimits, std::nullopt, 0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "unsupported sample format: S24_3LE");
        EXPECT_TRUE(log->attempts.empty());
    }
    {
        auto host = std::make_unique<ScriptedHost>();
        host->accepted = {{2, 48000}};
        // The stream is built, then fails to start; the start's own text must reach the caller
        // unchanged.
        host->start_result = error("device went away");
        auto r = start_on(std::move(host), 0, nullptr, false, 48000, 8, 16, kLimits, std::nullopt, 0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "device went away");
    }
    {
        // More than the engine's 128 outputs is refused before the engine is built.
        auto host = std::make_unique<ScriptedHost>();
        host->device.channels = 129;
        // Accepted by the host as well, so only the limit in start_on can refuse it.
        host->accepted = {{129, 48000}};
        auto log = host->log;
        auto r = start_on(std::move(host), 0, nullptr, false, 48000, 8, 16, kLimits, std::nullopt, 0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "unsupported output channel count: 129 (at most 128)");
        EXPECT_TRUE(log->attempts.empty());
    }
}

TEST(BackendStart, InputsWithoutAnInputDeviceRunWithZeroInputs) {
    auto host = std::make_unique<ScriptedHost>();
    host->accepted = {{2, 48000}};
    // Two inputs are asked for and the host has no input device. Playback still starts, and both
    // the result and the handle report zero inputs rather than the number requested.
    auto r = start_on(std::move(host), 0, nullptr, false, 48000, 8, 16, kLimits, std::nullopt, 2);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->inputs, 0u);
    EXPECT_EQ(r->handle.inputs, 0u);
    EXPECT_FALSE(r->backend.has_input());

    auto with_input = std::make_unique<ScriptedHost>();
    with_input->accepted = {{2, 48000}};
    with_input->input_device = true;
    auto r2 = start_on(std::move(with_input), 0, nullptr, false, 48000, 8, 16, kLimits, std::nullopt, 2);
    ASSERT_TRUE(r2.ok()) << r2.error();
    EXPECT_EQ(r2->inputs, 2u);
    EXPECT_EQ(r2->handle.inputs, 2u) << "the server reports the handle's input count";
    EXPECT_TRUE(r2->backend.has_input());
    EXPECT_GE(r2->handle.audio_buses, 4u) << "room for outputs + inputs";
}

// ---- the real device layers against the headless PipeWire stack -----------

namespace {

// Asks the shell, whose exit status is zero only when it finds the command. The name goes into the
// command line as it stands, so pass a bare program name.
bool have(const char* program) {
    const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Starts a private headless stack for this test process and points the
// process at it; stops it again at the end.
class HeadlessStack {
  public:
    HeadlessStack() {
        // The process id in the path keeps test processes that run at the same time from sharing a
        // stack.
        dir_ = "/tmp/tw-backend-test-" + std::to_string(::getpid());
        const std::string script = std::string(TW_SOURCE_DIR) + "/scripts/headless-audio";
        up_ = std::system(("TW_HEADLESS_DIR=" + dir_ + " " + script + " up").c_str()) == 0;
        // PipeWire clients look for the server's socket in this directory. The variable changes
        // for the whole process and is not put back by down(), so after the stack stops the
        // process still does not turn to the user's own server.
        if (up_) ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        ::unsetenv("PIPEWIRE_REMOTE");
    }
    ~HeadlessStack() { down(); }
    // Called by the destructor and also directly by a test, so the script may be asked twice to
    // stop the same stack. The exit status is dropped because nothing here depends on it.
    void down() {
        const std::string script = std::string(TW_SOURCE_DIR) + "/scripts/headless-audio";
        [[maybe_unused]] const int rc =
            std::system(("TW_HEADLESS_DIR=" + dir_ + " " + script + " down").c_str());
        up_ = false;
    }
    [[nodiscard]] bool up() const { return up_; }
    [[nodiscard]] const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    bool up_ = false;
};

bool stack_binaries_present() {
    return have("pipewire") && have("wireplumber") && have("dbus-daemon") && have("pw-metadata");
}

// The least share of real pace a driven engine shows. The headless stack's
// daemon runs at ordinary priority: on a machine with twice as many busy
// threads as cores its timer gets about half a core and the graph skips
// cycles. Only an engine that the graph does not drive (or drives in a few
// of its cycles) falls below a fifth; one that runs free shows above 1.5.
constexpr double kLeastPace = 0.2;

// Runs the engine for two seconds of wall time and returns frames / second.
double measured_rate(const engine::EngineHandle& handle) {
    // Wait for the graph to start pulling before measuring: a loaded machine
    // (or a sanitizer build) can take seconds to link a new stream.
    for (int i = 0; i < 1000 && handle.clocks().frame_clock.load() == 0; ++i) {
        // Waits ten seconds or a little more, then measures anyway. If the graph never pulled, the
        // rate comes out as 0 and the caller's lower bound fails.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t f0 = handle.clocks().frame_clock.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const std::uint64_t f1 = handle.clocks().frame_clock.load();
    // Divides by the time that really passed, since a sleep may last longer than asked. 96000
    // frames in 2.0 seconds give 48000; the same pace over 2.5 seconds gives 120000 frames and
    // still 48000.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(f1 - f0) / secs;
}

}  // namespace

TEST(LiveBackend, PipeWireAndAlsaRunTheEngineAtRealPace) {
    if (!stack_binaries_present()) GTEST_SKIP() << "PipeWire binaries not installed (scripts/install-deps)";
    HeadlessStack stack;
    ASSERT_TRUE(stack.up()) << "scripts/headless-audio up failed";

    {
        auto r = start(0, nullptr, false, 48000, 8, 16, kLimits, std::nullopt, 0, HostChoice::pipewire);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_STREQ(r->backend.host_name(), "PipeWire");
        EXPECT_EQ(r->outputs, 2u);
        EXPECT_EQ(r->sample_rate, 48000.0f);
        const double rate = measured_rate(r->handle);
        // The bounds are 9600 and 72000 frames per second: wide enough for a loaded machine,
        // narrow enough to catch an engine that stands still or runs free.
        EXPECT_GT(rate, 48000.0 * kLeastPace) << "the PipeWire graph drives the engine";
        EXPECT_LT(rate, 48000.0 * 1.5);
        EXPECT_EQ(r->handle.clocks().frame_clock.load() % backend::kBlockFrames, 0u) << "whole blocks only";
    }
    {
        // The automatic choice finds the PipeWire server.
        auto r = start(0, nullptr, false, 48000, 8, 16, kLimits, 1, 0);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_STREQ(r->backend.host_name(), "PipeWire");
        EXPECT_EQ(r->outputs, 1u);
    }
    // This configuration routes ALSA's default device to PipeWire. Without it the part below might
    // open some other device or none. The checks above have already run, and their failures still
    // count.
    if (!std::filesystem::exists("/usr/share/alsa/alsa.conf.d/50-pipewire.conf")) {
        GTEST_SKIP() << "pipewire-alsa not installed";
    }
    {
        auto r = start(0, nullptr, false, 48000, 8, 16, kLimits, std::nullopt, 0, HostChoice::alsa);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_STREQ(r->backend.host_name(), "ALSA");
        const double rate = measured_rate(r->handle);
        EXPECT_GT(rate, 48000.0 * kLeastPace) << "ALSA \"default\" reaches the sink through pipewire-alsa";
        EXPECT_LT(rate, 48000.0 * 1.5);
    }
}

TEST(LiveBackend, PipeWireCaptureFeedsTheInputs) {
    if (!stack_binaries_present()) GTEST_SKIP() << "PipeWire binaries not installed (scripts/install-deps)";
    HeadlessStack stack;
    ASSERT_TRUE(stack.up()) << "scripts/headless-audio up failed";
    // Declared after the stack and so destroyed before it: the streams close while the server is
    // still running.
    auto r = start(0, nullptr, false, 48000, 8, 16, kLimits, std::nullopt, 2, HostChoice::pipewire);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->inputs, 2u);
    EXPECT_TRUE(r->backend.has_input());
    EXPECT_GT(measured_rate(r->handle), 48000.0 * kLeastPace);
}

// Playback and capture streams closed while PipeWire's data thread calls
// them, many times over, with a synth sounding: each close stops the data
// thread's calls before the stream's callbacks go (the sanitizer build
// reports any call that comes after, or into a cleared callback), the
// moment of the close moves across the device cycle from round to round,
// and closes of our own report no stream error.
TEST(LiveBackend, PipeWireStreamsCloseWhileTheDataThreadRunsThem) {
    if (!stack_binaries_present()) GTEST_SKIP() << "PipeWire binaries not installed (scripts/install-deps)";
    HeadlessStack stack;
    ASSERT_TRUE(stack.up()) << "scripts/headless-audio up failed";
    // Opens the host directly instead of through start, because the test has to build, start and
    // close each stream itself.
    auto host = open_pipewire_host();
    ASSERT_TRUE(host.ok()) << host.error();
    ASSERT_TRUE((*host)->has_input_device());
    // Errors may be reported from another thread. The callback holds references to the mutex and
    // the list, so both are declared outside the loop and outlive each round's streams.
    std::mutex mutex;
    std::vector<std::string> errors;
    const ErrorCallback on_error = [&](const std::string& text) {
        const std::lock_guard lock(mutex);
        errors.push_back(text);
    };
    constexpr int kRounds = 40;
    int pulled = 0, captured = 0;
    for (int i = 0; i < kRounds; ++i) {
        // The engine and the ring's sender move into the streams, so each round needs new ones.
        // The handle and the receiver stay here and let the test watch both directions.
        auto [eng, handle] = playing_engine();
        auto [tx, rx] = make_input_ring(2);
        const StreamConfig cfg{2, 48000, SampleFormat::f32};
        auto out =
            (*host)->build_output_stream(cfg, std::make_unique<BlockAdapter>(std::move(eng)), on_error);
        ASSERT_TRUE(out.ok()) << out.error();
        auto in = (*host)->build_input_stream(cfg, std::move(tx), on_error);
        ASSERT_TRUE(in.ok()) << in.error();
        ASSERT_TRUE((*out)->start().ok());
        ASSERT_TRUE((*in)->start().ok());
        // Both streams called by the data thread: blocks rendered, samples
        // captured. A loaded machine may take seconds to link new streams.
        bool got_input = false;
        // Allows about 20 seconds a round and ends early once both directions have moved. Emptying
        // the ring on each pass also keeps room for new capture samples.
        for (int waited = 0; waited < 20000; ++waited) {
            while (rx.try_pop()) got_input = true;
            if (got_input && handle.clocks().frame_clock.load() >= 4 * backend::kBlockFrames) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A round that ran out of time is only counted as missing, so the remaining rounds still
        // run and the totals after the loop report it.
        pulled += handle.clocks().frame_clock.load() >= 4 * backend::kBlockFrames ? 1 : 0;
        captured += got_input ? 1 : 0;
        // 0 to 1.3 ms more: one device cycle of 64 frames at 48 kHz.
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 14)));
        // Alternates which stream closes first, so each is closed both while the other is still
        // running and after the other has gone.
        if (i % 2 == 0) {
            in->reset();
            out->reset();
        } else {
            out->reset();
            in->reset();
        }
    }
    EXPECT_EQ(pulled, kRounds);
    EXPECT_EQ(captured, kRounds);
    const std::lock_guard lock(mutex);
    // The text after the check is evaluated only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(errors.empty()) << errors.size() << " stream errors, the first: " << errors.front();
}

TEST(LiveBackend, WithTheStackDownThereIsNoOutputDevice) {
    if (!stack_binaries_present()) GTEST_SKIP() << "PipeWire binaries not installed (scripts/install-deps)";
    HeadlessStack stack;
    ASSERT_TRUE(stack.up());
    // Stops the stack but leaves the runtime directory variable pointing at its place, which is
    // what makes the connection below fail.
    stack.down();
    // The runtime directory is gone with the stack: nothing to connect to.
    auto r = start(0, nullptr, false, 48000, 8, 16, kLimits, std::nullopt, 0, HostChoice::pipewire);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no output device available");
    // The automatic choice may fall back on ALSA, which could open real hardware and succeed, so
    // the last part runs only where no such device exists.
    if (std::filesystem::exists("/dev/snd")) {
        GTEST_SKIP() << "this machine has sound hardware that ALSA may open";
    }
    auto any = start(0, nullptr, false, 48000, 8, 16, kLimits, std::nullopt, 0);
    ASSERT_FALSE(any.ok());
    EXPECT_EQ(any.error(), "no output device available");
}
