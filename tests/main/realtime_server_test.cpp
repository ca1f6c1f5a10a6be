// The real server, end to end: the `tarnweave` program on a headless
// PipeWire stack (no sound card), driven over real UDP on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/osc.hpp"
#include "src/jobs/audio_file.hpp"
#include "tests/support/cpu_affinity.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnweave;
using tw_test::HeadlessStack;
using tw_test::PortLock;
using tw_test::read_all;
using tw_test::spawn_with_stack;
using tw_test::wait_for_banner;

struct Client {
    int fd = -1;
    sockaddr_in server{};
    Client() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        server.sin_family = AF_INET;
        server.sin_port = htons(57110);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~Client() { close(fd); }
    void send(osc::Message m) {
        const auto bytes = osc::encode_message(m);
        (void)sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                     sizeof server);
    }
    std::optional<osc::Message> recv() {
        std::vector<std::uint8_t> buf(65536);
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return std::nullopt;
        auto p = osc::decode_packet(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
        if (!p || !std::holds_alternative<osc::Message>(*p)) return std::nullopt;
        return std::get<osc::Message>(std::move(*p));
    }
};

// Sends "/server_quit", expects "/done" and waits for the program; returns
// its exit status (-1 when it did not exit normally or did not answer).
int quit_and_wait(Client& c, pid_t server) {
    c.send({"/server_quit", {}});
    auto done = c.recv();
    EXPECT_TRUE(done && done->address == "/done");
    return tw_test::wait_exit(server);
}

// The program on `stack` with "--no-persist" and `args`, its standard output
// and error in dir/stdout.txt and dir/stderr.txt.
pid_t start_program(const HeadlessStack& stack, const std::vector<std::string>& args, const fs::path& dir,
                    const std::vector<std::string>& env) {
    std::vector<std::string> argv{TW_TARNWEAVE_BIN, "--no-persist"};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn_with_stack(argv, stack.runtime_dir(), dir / "stdout.txt", dir / "stderr.txt", env);
}

// pw-record taking what reaches the sink of `stack` into `take`.
pid_t start_recorder(const HeadlessStack& stack, const fs::path& take, const fs::path& dir) {
    return spawn_with_stack({"pw-record", "-P", "{ stream.capture.sink = true }", take.string()},
                            stack.runtime_dir(), dir / "rec.out", dir / "rec.err");
}

// Stops the recorder and waits until it has closed its file.
void stop_recorder(pid_t recorder) {
    kill(recorder, SIGINT);
    (void)tw_test::wait_exit(recorder);
}

// The pitch of channel 0: the median length of the tone's clean periods past
// the attack; 0 when fewer than fifty periods are clean. On a loaded machine
// the graph loses parts of quanta (the server's stream or the recorder comes
// late), hundreds in a take, and a period that holds such a splice is shorter
// or longer than the note's: so only periods that are smooth throughout
// count. Between two upward zero crossings that is a swing of at least 0.05
// and no second difference beyond a twentieth of that swing: a sine keeps it
// within (2 pi f / rate)^2 of its swing, under a twentieth up to 1.7 kHz at
// 48 kHz, while the step of a splice, and the ringing the graph's resampler
// puts around it, go far past it.
double measured_pitch(const dsp::Buffer& b) {
    const auto at = [&b](std::size_t i) { return b.samples[i * b.channels]; };
    std::size_t first = 0;
    while (first < b.frames && std::fabs(at(first)) < 0.1f) ++first;
    const std::size_t rate = static_cast<std::size_t>(b.sample_rate);
    const std::size_t from = first + rate / 10;
    std::vector<std::size_t> periods;
    std::size_t last = 0;
    float swing = 0.0f;
    float bend = 0.0f;
    for (std::size_t i = from + 2; i < b.frames; ++i) {
        swing = std::max(swing, std::fabs(at(i)));
        bend = std::max(bend, std::fabs(at(i) - 2.0f * at(i - 1) + at(i - 2)));
        if (at(i - 1) <= 0.0f && at(i) > 0.0f) {
            if (last != 0 && swing >= 0.05f && bend <= swing / 20.0f) periods.push_back(i - last);
            last = i;
            swing = 0.0f;
            bend = 0.0f;
        }
    }
    if (periods.size() < 50) return 0.0;
    std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2),
                     periods.end());
    return static_cast<double>(rate) / static_cast<double>(periods[periods.size() / 2]);
}

std::optional<std::int64_t> frame_clock(Client& c) {
    c.send({"/clock_query", {}});
    auto r = c.recv();
    if (!r || r->address != "/clock_query.reply" || r->args.empty()) return std::nullopt;
    const auto* frames = std::get_if<std::int64_t>(&r->args[0]);
    if (frames == nullptr) return std::nullopt;
    return *frames;
}

// The frame clock and when it was read: no earlier than the question was
// sent and no later than the answer arrived.
struct ClockReading {
    std::int64_t frames = 0;
    std::chrono::steady_clock::time_point asked;
    std::chrono::steady_clock::time_point answered;
};

// One "/clock_query" from a socket of its own, so that the answer is to
// this question and no earlier one; nothing when none came within two seconds.
std::optional<ClockReading> read_clock() {
    Client c;
    ClockReading r;
    r.asked = std::chrono::steady_clock::now();
    const auto frames = frame_clock(c);
    r.answered = std::chrono::steady_clock::now();
    if (!frames) return std::nullopt;
    r.frames = *frames;
    return r;
}

// Waits (up to thirty seconds) until the device runs: the frame clock has
// moved since a reading that was already past zero. A device that takes its
// time to start on a loaded machine must not count as lost audio.
std::optional<ClockReading> clock_once_running() {
    std::optional<ClockReading> first;
    for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < give_up;) {
        const auto r = read_clock();
        if (r && r->frames > 0) {
            if (first && r->frames > first->frames) return r;
            if (!first) first = r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// One whole run of the program on a fresh headless stack with the device
// layer's host forced: banner, replies over real UDP, the frame clock at real
// pace, a "default" note that reaches the sink at its pitch, and
// "/server_quit" with exit status 0.
void play_default_and_quit(const std::string& host, std::size_t workers, const fs::path& dir) {
    HeadlessStack stack(dir / "audio", TW_SOURCE_DIR);
    ASSERT_TRUE(stack.up) << "the headless audio stack did not come up";
    const fs::path take = dir / "sink.wav";
    const pid_t recorder = start_recorder(stack, take, dir);
    ASSERT_GT(recorder, 0);
    const pid_t server =
        start_program(stack, {"--workers", std::to_string(workers)}, dir, {"TARNWEAVE_AUDIO_HOST=" + host});
    ASSERT_GT(server, 0);
    const std::string banner = wait_for_banner(dir / "stdout.txt");
    EXPECT_EQ(banner, "tarnweave \xE2\x80\x94 silent until /synth_new | 48000 Hz, 2 out / 0 in ch | " +
                          std::to_string(workers) +
                          " DSP worker(s) | OSC on 127.0.0.1:57110 | /server_quit or Ctrl-C to stop\n")
        << read_all(dir / "stderr.txt");

    Client c;
    c.send({"/server_status", {}});
    auto status = c.recv();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->address, "/server_status.reply");

    if (workers == 0) {
        c.send({"/synth_new",
                {std::string("default"), std::int32_t{1000}, std::int32_t{0}, std::int32_t{0},
                 std::string("freq"), 440.0f, std::string("amp"), 0.5f}});
    } else {
        // Two voices in a parallel group, so the DSP workers take part.
        c.send({"/group_new", {std::int32_t{100}, std::int32_t{0}, std::int32_t{0}}});
        c.send({"/group_parallel", {std::int32_t{100}, std::int32_t{1}}});
        for (std::int32_t id : {1000, 1001})
            c.send({"/synth_new",
                    {std::string("default"), id, std::int32_t{0}, std::int32_t{100}, std::string("freq"),
                     440.0f, std::string("amp"), 0.25f}});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.send({"/node_query", {std::int32_t{1000}}});
    auto q = c.recv();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->address, "/node_query.reply");
    ASSERT_FALSE(q->args.empty());
    EXPECT_EQ(q->args[0], osc::Value(std::int32_t{1000}));

    // The device drives the engine: once it runs, over a second of wall time
    // the frame clock moves by about a second of frames (loose bounds: pacing
    // on a virtual machine jitters).
    const auto f0 = clock_once_running();
    ASSERT_TRUE(f0) << "the frame clock never moved";
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const auto f1 = read_clock();
    ASSERT_TRUE(f1);
    const auto mid = [](const ClockReading& r) { return r.asked + (r.answered - r.asked) / 2; };
    const double wall = std::chrono::duration<double>(mid(*f1) - mid(*f0)).count();
    const double pace = static_cast<double>(f1->frames - f0->frames) / (wall * 48000.0);
    EXPECT_GT(pace, 0.6);
    EXPECT_LT(pace, 1.4);

    EXPECT_EQ(quit_and_wait(c, server), 0);
    stop_recorder(recorder);

    auto buffer = nrt::read_audio(take.string(), 0, -1);
    ASSERT_TRUE(buffer) << buffer.error();
    ASSERT_GT((*buffer)->channels, 0u);
    EXPECT_NEAR(measured_pitch(**buffer), 440.0, 5.0) << "the tone did not reach the sink at its pitch";
}

}  // namespace

// Both device layers, one after the other (the server always takes UDP port
// 57110, so the runs cannot overlap): PipeWire directly, with and without DSP
// workers, and ALSA "default", which reaches the same sink through
// pipewire-alsa.
TEST(RealtimeServer, PlaysDefaultOnEachHostAndQuits) {
    if (!fs::exists("/usr/bin/pipewire") || !fs::exists("/usr/bin/pw-record")) GTEST_SKIP() << "no PipeWire";
    PortLock port;
    std::vector<std::pair<std::string, std::size_t>> runs{{"pipewire", 0}, {"pipewire", 2}};
    if (fs::exists("/usr/share/alsa/alsa.conf.d/50-pipewire.conf")) runs.emplace_back("alsa", 0);
    for (const auto& [host, workers] : runs) {
        SCOPED_TRACE(host + " with " + std::to_string(workers) + " workers");
        const tw_test::TempDir dir;
        play_default_and_quit(host, workers, dir.path());
    }
}

// The audio server going away while the program runs: the device layer
// reports it at ERROR, the OSC server goes on answering, and "/server_quit"
// still shuts down in order with status 0.
TEST(RealtimeServer, LosingTheAudioServerIsLoggedAndTheServerGoesOn) {
    if (!fs::exists("/usr/bin/pipewire")) GTEST_SKIP() << "no PipeWire";
    PortLock port;
    const tw_test::TempDir temp;
    const fs::path& dir = temp.path();
    {
        HeadlessStack stack(dir / "audio", TW_SOURCE_DIR);
        ASSERT_TRUE(stack.up) << "the headless audio stack did not come up";
        const pid_t server = start_program(stack, {}, dir, {"NO_COLOR=1"});
        ASSERT_GT(server, 0);
        ASSERT_NE(wait_for_banner(dir / "stdout.txt").find("OSC on"), std::string::npos)
            << read_all(dir / "stderr.txt");

        const pid_t pipewire = static_cast<pid_t>(std::stol(read_all(dir / "audio" / "pipewire.pid")));
        ASSERT_EQ(kill(pipewire, SIGTERM), 0);
        std::string err;
        for (int i = 0; i < 50 && err.find("stream error") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            err = read_all(dir / "stderr.txt");
        }
        EXPECT_NE(err.find(" ERROR stream error: disconnected from the PipeWire server\n"), std::string::npos)
            << err;

        Client c;
        c.send({"/server_status", {}});
        auto status = c.recv();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->address, "/server_status.reply");
        EXPECT_EQ(quit_and_wait(c, server), 0);
    }
}

// Several clients create and free nodes as fast as they can for a few
// seconds: the command path slows down, the audio does not. From the moment
// the device runs to the first answer after the flood, the frame clock loses
// less than half a second against the wall clock (an audio thread held up for
// a second would lose that second however long the flood took to drain);
// "/server_status" is answered while the flood runs; and the refusals it
// causes are logged about once a second, not once each.
TEST(RealtimeServer, CommandFloodNeverStopsTheAudio) {
    if (!fs::exists("/usr/bin/pipewire")) GTEST_SKIP() << "no PipeWire";
    PortLock port;
    const tw_test::TempDir temp;
    const fs::path& dir = temp.path();
    {
        HeadlessStack stack(dir / "audio", TW_SOURCE_DIR);
        ASSERT_TRUE(stack.up) << "the headless audio stack did not come up";
        const pid_t server = start_program(stack, {}, dir, {"NO_COLOR=1"});
        ASSERT_GT(server, 0);
        ASSERT_NE(wait_for_banner(dir / "stdout.txt").find("OSC on"), std::string::npos)
            << read_all(dir / "stderr.txt");

        Client c;
        const auto t0 = std::chrono::steady_clock::now();
        const auto before = clock_once_running();
        if (!before) {
            kill(server, SIGKILL);
            (void)tw_test::wait_exit(server);
            FAIL() << "the frame clock never moved: " << read_all(dir / "stderr.txt");
        }

        constexpr auto kFlood = std::chrono::seconds(3);
        const auto end = std::chrono::steady_clock::now() + kFlood;
        std::vector<std::thread> flood;
        for (std::int32_t k = 0; k < 4; ++k) {
            flood.emplace_back([k, end] {
                Client s;
                // Sixteen ids per client: a free that the full ring refused
                // leaves at most these behind.
                for (std::int32_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
                    const std::int32_t id = 100000 + k * 100 + i % 16;
                    s.send({"/synth_new",
                            {std::string("default"), id, std::int32_t{0}, std::int32_t{0}, std::string("amp"),
                             0.01f}});
                    s.send({"/node_free", {id}});
                }
            });
        }
        // Status asked every few milliseconds: some questions are lost with
        // the flood's datagrams in the full receive buffer, but the server
        // keeps answering.
        int answered = 0;
        {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            timeval tv{0, 20000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const auto ask = osc::encode_message({"/server_status", {}});
            std::vector<std::uint8_t> buf(65536);
            while (std::chrono::steady_clock::now() < end) {
                (void)sendto(fd, ask.data(), ask.size(), 0, reinterpret_cast<const sockaddr*>(&c.server),
                             sizeof c.server);
                if (::recv(fd, buf.data(), buf.size(), 0) > 0) ++answered;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            close(fd);
        }
        for (auto& t : flood) t.join();

        // The server first works through the flood still queued in its deep
        // receive buffer (where a question may also be lost); it answers once
        // it reaches one.
        std::optional<ClockReading> after;
        for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             !after && std::chrono::steady_clock::now() < give_up;)
            after = read_clock();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!after) {
            // Leave no server behind to hold the port for the tests after.
            kill(server, SIGKILL);
            (void)tw_test::wait_exit(server);
            FAIL() << "no answer after the flood";
        }
        // From the first question to the last answer: at least the time
        // between the two readings, so a slow answer counts against the engine.
        const double elapsed = std::chrono::duration<double>(after->answered - before->asked).count();
        const double played = static_cast<double>(after->frames - before->frames) / 48000.0;
        EXPECT_LT(elapsed - played, 0.5) << "seconds of audio lost during the flood: the frame clock played "
                                         << played << " s in " << elapsed << " s";
        EXPECT_GT(answered, 0) << "\"/server_status\" went unanswered for the whole flood";
        EXPECT_EQ(quit_and_wait(c, server), 0);

        // One line a second per kind of refusal, at most (plus the first).
        const std::string err = read_all(dir / "stderr.txt");
        const auto count = [&err](std::string_view needle) {
            std::size_t n = 0;
            for (std::size_t at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1))
                ++n;
            return n;
        };
        const auto seconds = static_cast<std::size_t>(wall) + 2;
        EXPECT_LE(count("command FIFO full"), seconds) << err.substr(0, 4000);
        EXPECT_LE(count("engine rejected node"), seconds) << err.substr(0, 4000);
    }
}

namespace {

// Thread id and name of every thread of process `pid`.
std::vector<std::pair<pid_t, std::string>> threads_of(pid_t pid) {
    std::vector<std::pair<pid_t, std::string>> threads;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name = read_all(entry.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        threads.emplace_back(static_cast<pid_t>(std::stol(entry.path().filename().string())), name);
    }
    return threads;
}

}  // namespace

// Twelve DSP workers with "--pin": each has its own name the kernel accepted
// (the full name up to worker 9, the short "tw-" form from 10 on), and each is
// pinned, in ascending thread-id order, round-robin over the CPUs after the
// first.
TEST(RealtimeServer, EveryWorkerIsNamedAndPinned) {
    if (!fs::exists("/usr/bin/pipewire")) GTEST_SKIP() << "no PipeWire";
    const auto cpus = tw_test::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    std::vector<std::uint64_t> worker_cpus{cpus.front()};
    if (cpus.size() >= 3) worker_cpus = {cpus[1], cpus[2]};
    std::string pin = std::to_string(cpus.front());
    for (const std::uint64_t c : worker_cpus) pin += "," + std::to_string(c);

    PortLock port;
    const tw_test::TempDir temp;
    const fs::path& dir = temp.path();
    {
        HeadlessStack stack(dir / "audio", TW_SOURCE_DIR);
        ASSERT_TRUE(stack.up) << "the headless audio stack did not come up";
        const pid_t server = start_program(stack, {"--workers", "12", "--pin", pin}, dir, {"NO_COLOR=1"});
        ASSERT_GT(server, 0);
        ASSERT_NE(wait_for_banner(dir / "stdout.txt").find("| 12 DSP worker(s) |"), std::string::npos)
            << read_all(dir / "stderr.txt");

        std::vector<pid_t> workers;
        std::vector<std::string> names;
        for (const auto& [tid, name] : threads_of(server)) {
            if (name.starts_with("tarnweave-dsp-") || name.starts_with("tw-dsp-")) {
                workers.push_back(tid);
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> want_names;
        for (int w = 0; w < 12; ++w)
            want_names.push_back((w < 10 ? "tarnweave-dsp-" : "tw-dsp-") + std::to_string(w));
        std::sort(want_names.begin(), want_names.end());
        EXPECT_EQ(names, want_names);

        std::sort(workers.begin(), workers.end());
        for (std::size_t i = 0; i < workers.size(); ++i)
            EXPECT_EQ(tw_test::affinity_of(workers[i]),
                      std::vector<std::uint64_t>{worker_cpus[i % worker_cpus.size()]})
                << "worker tid " << workers[i];
        const std::string err = read_all(dir / "stderr.txt");
        EXPECT_EQ(err.find("cannot name thread"), std::string::npos) << err;
        EXPECT_EQ(err.find("--pin:"), std::string::npos) << err;

        Client c;
        EXPECT_EQ(quit_and_wait(c, server), 0);
    }
}

namespace {

// Waits (up to thirty seconds) until `take` holds more than its header: the
// recorder has begun to write what reaches the sink.
bool recording(const fs::path& take) {
    for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < give_up;) {
        std::error_code ec;
        const auto size = fs::file_size(take, ec);
        if (!ec && size > 4096) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Waits (up to sixty seconds) until the frame clock has moved `frames` past
// its reading now.
bool clock_moved_by(std::int64_t frames) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<ClockReading> start;
    while (!start && std::chrono::steady_clock::now() < give_up) start = read_clock();
    while (start && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto now = read_clock();
        if (now && now->frames - start->frames >= frames) return true;
    }
    return false;
}

struct DeviceRun {
    std::string banner;
    std::string err;
    double pitch = 0.0;
};

// One run of the program with `args` on `stack`: the banner, the log, and the
// pitch at the sink of a "default" note at 440 Hz.
DeviceRun play_on(const HeadlessStack& stack, const std::vector<std::string>& args, const fs::path& dir) {
    DeviceRun run;
    const fs::path take = dir / "sink.wav";
    std::error_code ec;
    fs::remove(take, ec);
    const pid_t recorder = start_recorder(stack, take, dir);
    EXPECT_GT(recorder, 0);
    const pid_t server = start_program(stack, args, dir, {"NO_COLOR=1", "TARNWEAVE_AUDIO_HOST=pipewire"});
    EXPECT_GT(server, 0);
    run.banner = wait_for_banner(dir / "stdout.txt");
    // The note starts once the device runs and the recorder takes what
    // reaches the sink, and lasts a second and a half of the engine's frames
    // however slowly a loaded machine delivers them.
    EXPECT_TRUE(clock_once_running()) << "the frame clock never moved";
    EXPECT_TRUE(recording(take)) << "the recorder took nothing";
    Client c;
    c.send({"/synth_new",
            {std::string("default"), std::int32_t{1000}, std::int32_t{0}, std::int32_t{0},
             std::string("freq"), 440.0f, std::string("amp"), 0.5f}});
    EXPECT_TRUE(clock_moved_by(72000)) << "the frame clock stopped";
    EXPECT_EQ(quit_and_wait(c, server), 0);
    stop_recorder(recorder);
    run.err = read_all(dir / "stderr.txt");
    auto buffer = nrt::read_audio(take.string(), 0, -1);
    if (buffer && (*buffer)->channels > 0) run.pitch = measured_pitch(**buffer);
    return run;
}

std::string banner_of(const std::string& rate, int outputs, int inputs) {
    return "tarnweave \xE2\x80\x94 silent until /synth_new | " + rate + " Hz, " + std::to_string(outputs) +
           " out / " + std::to_string(inputs) +
           " in ch | 0 DSP worker(s) | OSC on 127.0.0.1:57110 | /server_quit or Ctrl-C to stop\n";
}

}  // namespace

// A graph at 44.1 kHz with a mono sink: "--sample-rate 0" runs the engine at
// the device's rate, the output count follows the sink, an imposed rate is
// resampled by the graph (so no rate warning), and the note reaches the sink
// at its pitch either way. Without a default source, inputs asked for are
// refused with the warning and the server runs without them.
TEST(RealtimeServer, FollowsTheDevicesRateAndChannels) {
    if (!fs::exists("/usr/bin/pipewire") || !fs::exists("/usr/bin/pw-record")) GTEST_SKIP() << "no PipeWire";
    PortLock port;
    const tw_test::TempDir temp;
    const fs::path& dir = temp.path();
    {
        HeadlessStack stack(dir / "audio", TW_SOURCE_DIR, "TW_HEADLESS_RATE=44100 TW_HEADLESS_CHANNELS=1");
        ASSERT_TRUE(stack.up) << "the headless audio stack did not come up";

        DeviceRun r = play_on(stack, {"--sample-rate", "0"}, dir);
        EXPECT_EQ(r.banner, banner_of("44100", 1, 0)) << r.err;
        EXPECT_EQ(r.err.find("requested"), std::string::npos) << r.err;
        EXPECT_NEAR(r.pitch, 440.0, 5.0) << "the tone did not reach the sink at its pitch: " << r.err;

        r = play_on(stack, {}, dir);
        EXPECT_EQ(r.banner, banner_of("48000", 1, 0)) << r.err;
        EXPECT_EQ(r.err.find("requested"), std::string::npos) << r.err;
        EXPECT_NEAR(r.pitch, 440.0, 5.0) << "the tone did not reach the sink at its pitch: " << r.err;

        r = play_on(stack, {"--outputs", "2", "--sample-rate", "0"}, dir);
        EXPECT_EQ(r.banner, banner_of("44100", 2, 0)) << r.err;

        // The session names the sink's monitor as its source while it has no
        // other; take that away and there is no input device.
        const std::string forget = "XDG_RUNTIME_DIR='" + stack.runtime_dir().string() +
                                   "' pw-metadata -d 0 default.audio.source >/dev/null 2>&1";
        ASSERT_EQ(std::system(forget.c_str()), 0);
        r = play_on(stack, {"--inputs", "2", "--sample-rate", "0"}, dir);
        EXPECT_EQ(r.banner, banner_of("44100", 1, 0)) << r.err;
        EXPECT_NE(r.err.find(" WARN no audio input (2 ch): no input device available\n"), std::string::npos)
            << r.err;
    }
}
