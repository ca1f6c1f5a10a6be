// The embedded server: the whole real-time server inside a host process.
//
// Opening builds an in-memory segment, starts the audio backend on the
// default output device, binds the OSC server to a loopback UDP port the
// system chooses, attaches the segment's two packet rings as the host's
// channel and runs the server loop on a thread of its own. The host talks to
// the server only through the rings, the control buses and the segment's
// header. Each command the host writes wakes the server loop through the
// engine's LoopWake. Dropping the handle writes "/server_quit" into the
// command ring, joins the server thread and stops the audio.
//
// Nothing of the program's set-up is here: no command line, configuration,
// logger, TCP or WebSocket listener, MIDI port, file-backed segment, real-time
// measures or audio input. The UDP socket's port is never told, and
// datagrams that reach it anyway are ignored.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "core/result.hpp"
#include "src/backend/backend.hpp"
#include "src/engine/workers.hpp"
#include "src/engine/loop_wake.hpp"
#include "src/engine/segment.hpp"

namespace tarnweave::embed {

inline constexpr std::uint32_t kAbiVersion = engine::Segment::kAbiVersion;
inline constexpr std::size_t kControlBuses = 16384;
inline constexpr std::size_t kTaps = 8;
inline constexpr std::size_t kTapFrames = 16384;
inline constexpr std::size_t kAudioBuses = 128;
// The most DSP worker threads a server or a render may ask for.
inline constexpr std::uint32_t kMaxWorkers = engine::kMaxWorkers;
inline constexpr const char* kThreadName = "tarnweave-embed-server";
inline constexpr std::string_view kTarget = "tarnweave::embed";

// One side of the segment's two packet rings: the host writes the command
// ring and reads the reply ring.
class RingEndpoint {
  public:
    RingEndpoint() = default;
    // With a wake-up, every command written signals it, so that the server
    // loop takes the command at once instead of at its next poll.
    explicit RingEndpoint(std::shared_ptr<engine::Segment> segment,
                          std::shared_ptr<engine::LoopWake> wake = nullptr)
        : segment_(std::move(segment)), wake_(std::move(wake)) {}

    // One record into the command ring; false (nothing written) for an empty
    // or too long packet, or while the ring lacks room. Never blocks.
    [[nodiscard]] bool send(std::span<const std::uint8_t> packet) noexcept;

    // What one poll of the reply ring found.
    struct Polled {
        enum class Kind : std::uint8_t {
            empty,      // nothing pending, or a ring out of step that was emptied
            too_small,  // the next reply is `length` bytes; it stays in the ring
            reply,      // `length` bytes copied
        };
        Kind kind = Kind::empty;
        std::size_t length = 0;
    };
    Polled poll(std::span<std::uint8_t> buf) noexcept;

    void reset() noexcept {
        segment_.reset();
        wake_.reset();
    }

  private:
    std::shared_ptr<engine::Segment> segment_;
    std::shared_ptr<engine::LoopWake> wake_;
};

}  // namespace tarnweave::embed

// The handle of one embedded server (opaque to C hosts).
struct Tarnweave {
  public:
    // Opens a server with `workers` DSP workers; with a data directory, what
    // is stored there is reloaded and new definitions are kept there.
    static tarnweave::Result<std::unique_ptr<Tarnweave>> open_with_data_dir(
        std::uint32_t workers, std::optional<std::filesystem::path> data_dir);
    ~Tarnweave();
    Tarnweave(const Tarnweave&) = delete;
    Tarnweave& operator=(const Tarnweave&) = delete;

    [[nodiscard]] tarnweave::embed::RingEndpoint& rings() noexcept { return rings_; }
    // The segment's header and control buses.
    [[nodiscard]] tarnweave::engine::Segment& segment() noexcept { return *segment_; }
    // Whether the server loop has ended (quit handled, or an error).
    [[nodiscard]] bool server_ended() const noexcept;

  private:
    struct ServerThread;
    Tarnweave(tarnweave::embed::RingEndpoint rings, tarnweave::backend::AudioBackend audio,
              std::unique_ptr<ServerThread> thread, std::shared_ptr<tarnweave::engine::Segment> segment);

    // Released in this order by the destructor, after the thread is joined.
    tarnweave::embed::RingEndpoint rings_;
    tarnweave::backend::AudioBackend audio_;
    std::unique_ptr<ServerThread> thread_;
    std::shared_ptr<tarnweave::engine::Segment> segment_;
};
