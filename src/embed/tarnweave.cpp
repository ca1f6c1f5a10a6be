#include "src/embed/tarnweave.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>

#include "core/c_guard.hpp"
#include "src/logging/logging.hpp"
#include "src/osc/server/server.hpp"
#include "src/platform/thread_name.hpp"
#include "src/store/defstore.hpp"

namespace tarnweave::embed {

bool RingEndpoint::send(std::span<const std::uint8_t> packet) noexcept {
    if (!segment_->ring_write(engine::Segment::kRingA, packet)) return false;
    if (wake_) wake_->signal();
    return true;
}

// The length is looked at before the record is taken, so that a reply longer
// than the caller's buffer stays where it is. Anything that cannot be a
// record the writer published (length 0, longer than any packet, beyond the
// published bytes) means the ring is out of step: the reader skips all of it.
RingEndpoint::Polled RingEndpoint::poll(std::span<std::uint8_t> buf) noexcept {
    engine::Segment& seg = *segment_;
    constexpr std::size_t ring = engine::Segment::kRingB;
    const auto next = seg.ring_peek(ring);
    if (next.kind == engine::Segment::RingPeek::Kind::record && next.length > buf.size())
        return {Polled::Kind::too_small, next.length};
    const auto r = seg.ring_read(ring, buf);
    if (r.kind != engine::Segment::RingRead::Kind::packet) return {};
    return {Polled::Kind::reply, r.length};
}

}  // namespace tarnweave::embed

using namespace tarnweave;

// The join handle of the server thread and the flag the thread raises when
// its loop has ended (so that closing stops retrying a quit nobody reads).
struct Tarnweave::ServerThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

Tarnweave::Tarnweave(embed::RingEndpoint rings, backend::AudioBackend audio,
                     std::unique_ptr<ServerThread> thread, std::shared_ptr<engine::Segment> segment)
    : rings_(std::move(rings)),
      audio_(std::move(audio)),
      thread_(std::move(thread)),
      segment_(std::move(segment)) {}

Result<std::unique_ptr<Tarnweave>> Tarnweave::open_with_data_dir(
    std::uint32_t workers, std::optional<std::filesystem::path> data_dir) {
    std::shared_ptr<engine::Segment> segment =
        engine::Segment::in_memory_full(embed::kControlBuses, embed::kTaps, embed::kTapFrames);

    const engine::Limits limits{8192, 4096, 512, 32, engine::kRealtimeCommandBudget};
    auto started = backend::start(workers, segment, false, 0, embed::kAudioBuses, embed::kControlBuses,
                                  limits, std::nullopt, 0);
    if (!started) return std::move(started).take_error();
    backend::Started& audio = started.value();

    const double rate = audio.sample_rate;
    // The server opens it on bind; the host's sends signal it.
    std::shared_ptr<engine::LoopWake> wake = audio.handle.loop_wake();
    auto bound = oscserver::OscServer::bind("127.0.0.1", 0, std::move(audio.handle), rate, rate);
    if (!bound) return std::move(bound).take_error();
    std::unique_ptr<oscserver::OscServer> server = std::move(bound.value());
    server->ignore_udp_packets();
    if (Status st = server->attach_ipc(segment, 0); !st) return std::move(st).take_error();

    if (data_dir) {
        auto store = server::DefStore::open(*data_dir);
        if (store) {
            server->attach_store(std::move(store.value()));
            logging::log_info(embed::kTarget, "embed: loaded persisted defs from " + data_dir->string());
        } else {
            logging::log_warn(embed::kTarget, "embed: def store at " + data_dir->string() +
                                                  " unavailable, starting empty: " + store.error());
        }
    }

    auto thread = std::make_unique<ServerThread>();
    try {
        thread->thread = std::thread([server = std::move(server), ended = thread->ended]() mutable {
            // The loop's error, if any, has nobody to go to: the handle only
            // joins. Whatever the loop throws ends the loop, not the host.
            c_guard([&] { (void)server->run(); });
            server.reset();
            ended->store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        return error("failed to spawn the embedded server thread");
    }
    // Named from here, so that the name is there when the handle is.
    (void)engine::name_thread(thread->thread.native_handle(), embed::kThreadName);
    return std::unique_ptr<Tarnweave>(new Tarnweave(embed::RingEndpoint(segment, std::move(wake)),
                                                    std::move(audio.backend), std::move(thread), segment));
}

bool Tarnweave::server_ended() const noexcept {
    return thread_->ended->load(std::memory_order_acquire);
}

// "/server_quit" without arguments as it goes on the wire, so that closing
// allocates nothing for it.
constexpr std::array<std::uint8_t, 20> kQuitPacket{'/', 's', 'e', 'r', 'v', 'e', 'r', '_', 'q', 'u',
                                                   'i', 't', 0,   0,   0,   0,   ',', 0,   0,   0};

// The quit goes through the command ring like any host packet. While the ring
// is full it is retried: the server drains the ring every turn (at most 2 ms
// apart), unless its loop has already ended, and then nobody would read it.
//
// A C host drops the handle through tarnweave_close, so nothing here may
// throw (from a destructor it would end the host): the packet is ready-made,
// and a join that fails leaves the thread detached, or, should detaching fail
// too, leaves its handle unreleased rather than destroying a joinable one.
Tarnweave::~Tarnweave() {
    while (!rings_.send(kQuitPacket) && !server_ended()) {
        const timespec pause{0, 1000000};
        (void)::nanosleep(&pause, nullptr);
    }
    std::thread& thread = thread_->thread;
    if (thread.joinable()) {
        try {
            thread.join();
        } catch (const std::system_error&) {
            try {
                thread.detach();
            } catch (const std::system_error&) {
            }
        }
    }
    if (thread.joinable()) (void)thread_.release();
    rings_.reset();
    audio_.stop();
    thread_.reset();
    segment_.reset();
}
