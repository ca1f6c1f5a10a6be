#include "src/main/realtime.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/config.hpp"
#include "core/format.hpp"
#include "src/backend/backend.hpp"
#include "src/dsp/held_memory.hpp"
#include "src/engine/segment.hpp"
#include "src/logging/logging.hpp"
#include "src/main/realtime_args.hpp"
#include "src/osc/server/server.hpp"
#include "src/platform/rt.hpp"
#include "src/store/defstore.hpp"

namespace tarnweave::cli {

namespace {

constexpr std::string_view kTarget = "tarnweave";
constexpr std::uint16_t kOscPort = 57110;

// The segment of the settings: file-backed with "--shm", in memory when only
// taps are wanted, else none.
Result<std::shared_ptr<engine::Segment>> make_segment(const RealtimeSettings& s) {
    const std::size_t frames = s.tap_ring_length();
    if (!s.shm && s.taps == 0) return std::shared_ptr<engine::Segment>();
    if (Status st = engine::Segment::check_sizes(s.control_buses, s.taps, frames); !st)
        return std::move(st).take_error();
    if (s.shm) {
        auto seg = engine::Segment::create_full(*s.shm, s.control_buses, s.taps, frames);
        if (!seg) return std::move(seg).take_error();
        return std::move(seg.value());
    }
    return engine::Segment::in_memory_full(s.control_buses, s.taps, frames);
}

// SIGINT and SIGTERM end the program as they always did, by the signal,
// but only once the server loop has stored what it had deferred (the MIDI
// bindings it writes at most once in a short interval). The handler does
// what a handler may: it raises the flag the loop checks every turn and
// wakes the loop through its eventfd. It runs once; a second signal finds
// the default action again and ends the program at once.
std::atomic<int> g_stop_signal{0};
std::atomic<int> g_loop_wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int sig) {
    const int saved = errno;
    g_stop_signal.store(sig, std::memory_order_relaxed);
    if (const int fd = g_loop_wake_fd.load(std::memory_order_relaxed); fd >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
    errno = saved;
}

void install_stop_handlers(int loop_wake_fd) {
    g_loop_wake_fd.store(loop_wake_fd, std::memory_order_relaxed);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    (void)::sigaction(SIGINT, &sa, nullptr);
    (void)::sigaction(SIGTERM, &sa, nullptr);
}

// The ledger reads the system's memory at its first use: here, before the
// engine and its threads map anything, so that what the limits leave is
// measured from the program's start.
void log_held_memory_total() {
    const dsp::DefaultTotal t = dsp::HeldMemory::default_total();
    std::string line = "memory clients may make the server hold: " + std::to_string(t.bytes) + " bytes, ";
    if (t.source == dsp::TotalSource::nothing_known)
        line += "a fixed amount (" + std::string(dsp::total_source_name(t.source)) + ")";
    else
        line += "half of the " + std::to_string(t.room) + " bytes of " + std::string(dsp::total_source_name(t.source));
    logging::log_info(kTarget, line);
}

// Under an address-space limit, each of the allocator's per-thread arenas
// reserves 64 MiB of address space (PROT_NONE until used) that the limit
// counts in full and the ledger cannot see. By default there may be eight
// for every processor, so a few dozen connection threads would reserve
// gigabytes and leave nothing of the total the ledger promises: a request it
// admits would fail at the allocator. A few arenas bound that reservation to
// a small fixed amount, whatever the number of clients; threads then share
// them (the audio thread and DSP workers never allocate, so none of them
// waits on an arena's lock). A data limit counts only the pages an arena
// has made writable, so it needs no such bound; nor does a process without
// limits. Called before any thread starts.
void bound_heap_arenas() {
    constexpr int kArenasUnderAddressLimit = 4;
    rlimit l{};
    if (::getrlimit(RLIMIT_AS, &l) == 0 && l.rlim_cur != RLIM_INFINITY)
        (void)::mallopt(M_ARENA_MAX, kArenasUnderAddressLimit);
}

}  // namespace

// Start-up in the fixed order: configuration, the allocator's arenas,
// segment, CPU-budget guard, memory locking, audio device and engine, worker
// pinning and the scheduling report, the OSC server, its store, the
// shared-memory rings and the stream listeners, the banner; then the server
// loop until "/server_quit". Leaving the scope drops the server before the
// audio backend.
Status realtime_main(std::vector<std::string> args) {
    const config::Config cfg = config::Config::load();
    auto parsed = realtime_settings(args, cfg.server);
    if (!parsed) return std::move(parsed).take_error();
    const RealtimeSettings& s = parsed.value();
    bound_heap_arenas();
    log_held_memory_total();

    auto segment = make_segment(s);
    if (!segment) return std::move(segment).take_error();

    (void)rt::install_sigxcpu_guard();
    rt::start_promoter();
    if (!s.pin.empty()) rt::request_audio_pin(s.pin.front());
    (void)rt::lock_memory();

    const engine::Limits limits{s.max_nodes, s.max_buffers, s.max_graph_children, s.max_ugen_inputs,
                                engine::kRealtimeCommandBudget};
    auto host = backend::host_choice_from_env();
    if (!host) return std::move(host).take_error();
    auto started = backend::start(s.workers, segment.value(), s.rate_imposed(), s.sample_rate, s.audio_buses,
                                  s.control_buses, limits, s.outputs, s.inputs, host.value());
    if (!started) return std::move(started).take_error();
    backend::Started& audio = started.value();

    if (s.pin.size() > 1) {
        std::vector<std::uint64_t> rest(s.pin.begin() + 1, s.pin.end());
        (void)rt::pin_workers(audio.worker_tids, rest);
    }
    rt::spawn_diag_report();

    const double device_rate = audio.sample_rate;
    const double requested = s.rate_imposed() ? static_cast<double>(s.sample_rate) : device_rate;
    if (requested != device_rate)
        logging::log_warn(kTarget, "requested " + fmt::plain(requested) + " Hz but the device runs at " +
                                       fmt::plain(static_cast<double>(audio.sample_rate)) + " Hz");

    auto bound =
        oscserver::OscServer::bind("127.0.0.1", kOscPort, std::move(audio.handle), requested, device_rate);
    if (!bound) return std::move(bound).take_error();
    std::unique_ptr<oscserver::OscServer> server = std::move(bound.value());
    static_assert(cli::kMaxFrameBytes == oscserver::kMaxFrameCeiling);
    server->set_max_frame(s.max_frame);
    server->set_max_clients(s.max_clients);

    if (s.persist) {
        std::optional<std::filesystem::path> dir;
        if (s.data_dir) dir = std::filesystem::path(*s.data_dir);
        if (auto resolved = server::defstore::resolve_data_dir(dir)) {
            auto store = server::DefStore::open(*resolved);
            if (store) {
                server->attach_store(std::move(store.value()));
                logging::log_info(kTarget, "persisting defs in " + resolved->string());
            } else {
                logging::log_warn(kTarget, "def persistence disabled: cannot open " + resolved->string() +
                                               ": " + store.error());
            }
        }
    }
    if (s.shm) {
        if (auto st = server->attach_ipc(segment.value(), 0); !st) return st;
        logging::log_info(kTarget, "shared segment at " + *s.shm + " (ABI v" +
                                       std::to_string(engine::Segment::kAbiVersion) + ")");
    }
    segment.value().reset();  // the engine and the server keep their own references
    if (s.tcp) {
        auto addr = server->listen_tcp(s.bind, s.tcp_port);
        if (!addr) return std::move(addr).take_error();
        logging::log_info(kTarget, "OSC on TCP " + addr->to_string() + " (length-prefixed)");
    }
    if (s.ws) {
        auto addr = server->listen_ws(s.bind, s.ws_port);
        if (!addr) return std::move(addr).take_error();
        logging::log_info(kTarget, "OSC on WebSocket " + addr->to_string() + " (ws://, browser-reachable)");
    }
    if (s.midi) {
        // A machine without a MIDI sequencer still serves OSC: the port's
        // error is logged and the server goes on without MIDI input.
        if (Status st = server->listen_midi(*s.midi); !st)
            logging::log_error(kTarget, st.error());
        else
            logging::log_info(kTarget, "MIDI input on virtual ALSA port \"" + *s.midi + "\" (connect with aconnect)");
    }

    auto local = server->local_addr();
    if (!local) return std::move(local).take_error();
    std::printf(
        "tarnweave \xE2\x80\x94 silent until /synth_new | %s Hz, %zu out / %zu in ch | %zu DSP worker(s) | "
        "OSC on %s | /server_quit or Ctrl-C to stop\n",
        fmt::plain(static_cast<double>(audio.sample_rate)).c_str(), audio.outputs, audio.inputs, s.workers,
        local.value().to_string().c_str());
    std::fflush(stdout);

    if (const auto& wake = server->engine().loop_wake(); wake && wake->is_open()) {
        server->stop_on(g_stop_signal);
        install_stop_handlers(wake->fd());
    }
    Status ran = server->run();
    // The descriptor closes with the server: a signal from here on only
    // raises the flag, and never writes into a number since reused.
    g_loop_wake_fd.store(-1, std::memory_order_relaxed);
    if (const int sig = g_stop_signal.load(std::memory_order_relaxed); sig != 0) {
        // The deferred state is stored (run did that on its way out): the
        // signal now takes its default course, at once, as it would have.
        std::fflush(stdout);
        (void)std::signal(sig, SIG_DFL);
        (void)std::raise(sig);
    }
    if (ran) logging::log_info(kTarget, "received /server_quit, shutting down");
    server.reset();        // the OSC server first
    audio.backend.stop();  // then the output stream, then the input stream
    return ran;
}

}  // namespace tarnweave::cli
