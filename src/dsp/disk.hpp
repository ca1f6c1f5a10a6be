// Disk streaming: DiskIn plays one channel of a sound file, DiskOut passes its
// input through while recording it into a mono WAV file. Each instance owns
// one streaming thread ("diskin" or "diskout") and one lock-free ring of
// samples between that thread and the thread that renders the synth; the
// rendering side only touches the ring, and in an offline render
// (ProcessCtx::offline) also waits on the link to its thread, giving up
// (and failing the render through ProcessCtx::fault) once the thread has
// moved nothing for kStallLimit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.hpp"
#include "core/spsc_ring.hpp"
#include "src/dsp/ugen.hpp"
#include "src/soundfile/sound_stream.hpp"

namespace tarnweave::dsp::disk {

// A sound file ready to decode, with a known channel count (at least 1).
// Errors are "path: reason".
Result<nrt::SoundStream> open_file(const std::string& path);

// Samples of one ring: channels × max(1, floor(65536 / channels)).
std::size_t diskin_ring_capacity(std::size_t channels) noexcept;

inline constexpr std::size_t kDiskOutRingCapacity = 65536;

// How long a streaming thread may move nothing while a render waits for it
// (or a drop for its end) before it is taken for stuck on its file.
inline constexpr std::chrono::seconds kStallLimit{30};
inline constexpr std::string_view kStallText = "30 s";

// What a streaming thread shares with its UGen besides the ring.
struct StreamLink {
    // "DiskIn" or "DiskOut" and the file, for the texts about a stuck thread;
    // set before the thread starts.
    std::string_view kind;
    std::string path;
    // Written by the thread that drops the UGen, read by the streaming thread.
    std::atomic<bool> stop{false};
    // Set by the streaming thread as it ends, for whatever reason: nothing
    // more moves through the ring.
    std::atomic<bool> ended{false};
    // Bumped by the streaming thread after it has moved samples through the
    // ring, and as it ends; an offline render sleeps on it.
    std::atomic<std::uint32_t> moved{0};
    // Threads sleeping on `moved` (a render, a drop).
    std::atomic<std::uint32_t> sleepers{0};
    // Set once a wait gave up on the thread (kStallLimit without a move):
    // nothing waits for it again.
    std::atomic<bool> stalled{false};
};

class DiskIn final : public UGen {
  public:
    // Opens `config.path` and starts the "diskin" thread; a file that cannot
    // be opened (or a thread that cannot start) is logged and gives a DiskIn
    // that outputs zeros.
    static DiskIn open(const UGenConfig& config);
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx&);

    DiskIn(DiskIn&&) noexcept = default;
    DiskIn& operator=(DiskIn&&) = delete;
    // Stops and joins the thread, then releases the ring. A thread that has
    // moved nothing for kStallLimit is left to end on its own (logged).
    ~DiskIn() override;

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

    [[nodiscard]] bool active() const noexcept { return active_ != nullptr; }

  private:
    struct Active {
        RingReceiver<float> ring;
        std::shared_ptr<StreamLink> link;
        std::size_t channels = 1;
        std::thread thread;
    };
    DiskIn() = default;
    std::unique_ptr<Active> active_;
};

class DiskOut final : public UGen {
  public:
    // Checks `config.format` (default "int16") and starts the "diskout"
    // thread, which creates `config.path` once the first call has published
    // the sample rate. An unsupported format (or a thread that cannot start)
    // is logged and gives a DiskOut that only passes its input through.
    static DiskOut open(const UGenConfig& config);
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx&);

    DiskOut(DiskOut&&) noexcept = default;
    DiskOut& operator=(DiskOut&&) = delete;
    // Stops the thread and waits while it writes what the ring still holds
    // and completes the file. A thread that has moved nothing for
    // kStallLimit is left to end on its own (logged).
    ~DiskOut() override;

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

    [[nodiscard]] bool active() const noexcept { return active_ != nullptr; }

  private:
    struct Active {
        RingSender<float> ring;
        std::shared_ptr<std::atomic<std::uint32_t>> sample_rate;
        std::shared_ptr<StreamLink> link;
        std::thread thread;
        bool published = false;
        // The writer creates its file only for a non-zero rate, so an
        // offline render waits for room only then.
        bool rate_nonzero = false;
    };
    DiskOut() = default;
    std::unique_ptr<Active> active_;
};

// The body of the "diskout" thread: waits for a sample rate, creates the
// file, writes what arrives until stopped, drains the ring and completes the
// file. It marks the link ended whenever it returns.
void writer_thread(std::string path, std::string format, RingReceiver<float> ring,
                   std::shared_ptr<StreamLink> link, std::shared_ptr<std::atomic<std::uint32_t>> sample_rate);

}  // namespace tarnweave::dsp::disk
