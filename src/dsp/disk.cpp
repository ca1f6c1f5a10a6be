// The disk-streaming family (DiskIn, DiskOut, each with its own streaming
// thread) and the synth-local feedback pair LocalIn / LocalOut, which the
// synth carries out itself.
//
// Streaming: the rendering thread and the streaming thread meet only at a
// single-producer single-consumer ring of samples. DiskIn's thread decodes
// ahead until its ring is full (at most 65536 samples of read-ahead), then
// polls every 2 ms; the rendering side reads whole frames or outputs zeros
// (an underrun never splits a frame, so the channels stay aligned). DiskOut's
// thread waits for the sample rate the first call publishes, then writes
// what the ring brings through the WAV writer, polling every 2 ms; samples
// that do not fit in the ring are dropped, never waited for. Files are only
// opened, read, written and closed on the streaming threads (and DiskIn's
// first open on the thread that builds the synth).
//
// An offline render has no deadline, so there the rendering side waits
// instead: DiskIn for the next frame until its reader has ended, DiskOut
// for room until its writer has ended. It sleeps on the link's counter,
// which each streaming thread bumps after moving samples (before sleeping on
// a full ring too, or a render waiting for the rest of a piece would never
// wake) and as it ends. The real-time path reads only the offline flag, and
// only where it would output a zero or drop a sample.
//
// A thread stuck on its file (a FIFO nobody opens, a hung network mount)
// never bumps the counter. After kStallLimit without a move, a waiting
// render gives up on it: the link is marked stalled, nothing waits on it
// again, and the render fails with a text naming the file. Dropping a UGen
// waits for its thread to end by the same rule, and leaves a thread that
// stopped moving behind (it owns what it uses) instead of joining it.
#include "src/dsp/disk.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <chrono>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "src/dsp/offline_fault.hpp"
#include "src/dsp/registry_tables.hpp"
#include "src/logging/logging.hpp"
#include "src/soundfile/wav.hpp"

namespace tarnweave::dsp::disk {

namespace {

constexpr std::string_view kTarget = "tarnweave::dsp::disk";
constexpr auto kPoll = std::chrono::milliseconds(2);
constexpr std::size_t kRingSamples = 65536;

using Link = std::shared_ptr<StreamLink>;

bool stopping(const Link& link) noexcept {
    // Written by the thread that drops the UGen (release), read here (acquire).
    return link->stop.load(std::memory_order_acquire);
}

// The counter is waited on and woken through the futex call itself, which
// takes a time limit (std::atomic::wait does not).
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t* futex_word(std::atomic<std::uint32_t>& a) noexcept {
    return reinterpret_cast<std::uint32_t*>(&a);
}

// Sleeps while the counter still reads `seen`, at most `limit`. The count
// of sleepers lets a streaming thread skip the wake-up call when nobody
// sleeps (always in real time): a sleeper counts itself before the kernel
// compares the counter, a streaming thread bumps the counter before it
// looks at the count (both in the single total order), so either the
// sleeper sees the bump and does not sleep, or the streaming thread sees
// the sleeper and wakes it.
void wait_for_move(StreamLink& link, std::uint32_t seen, std::chrono::nanoseconds limit) noexcept {
    const auto ns = std::max<std::int64_t>(limit.count(), 0);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    link.sleepers.fetch_add(1, std::memory_order_seq_cst);
    (void)::syscall(SYS_futex, futex_word(link.moved), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
    link.sleepers.fetch_sub(1, std::memory_order_relaxed);
}

// Tells a waiting render that samples moved or the thread ended.
void announce(StreamLink& link) noexcept {
    // Also a release: the ring's moves before it are seen by a render that wakes.
    link.moved.fetch_add(1, std::memory_order_seq_cst);
    if (link.sleepers.load(std::memory_order_seq_cst) != 0)
        (void)::syscall(SYS_futex, futex_word(link.moved), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

enum class Waited : std::uint8_t { done, stalled };

// Blocks until `done()` holds, or until the thread has gone kStallLimit
// without bumping the counter: the link is then marked stalled, and every
// later wait on it gives up at once.
template <class Done>
Waited wait_for(StreamLink& link, Done done) noexcept {
    using Clock = std::chrono::steady_clock;
    std::uint32_t seen = link.moved.load(std::memory_order_acquire);
    Clock::time_point last_move = Clock::now();
    for (;;) {
        // `seen` is read before the check: a move or an end after it
        // changes the counter, and the wait then returns at once.
        if (done()) return Waited::done;
        if (link.stalled.load(std::memory_order_acquire)) return Waited::stalled;
        const auto quiet = Clock::now() - last_move;
        if (quiet >= kStallLimit) {
            link.stalled.store(true, std::memory_order_release);
            return Waited::stalled;
        }
        wait_for_move(link, seen, kStallLimit - quiet);
        if (const std::uint32_t now = link.moved.load(std::memory_order_acquire); now != seen) {
            seen = now;
            last_move = Clock::now();
        }
    }
}

// Offline only, as it blocks: true once `ready()` holds, false once the
// streaming thread has ended without making it hold or has stopped moving.
template <class Ready>
bool wait_until(StreamLink& link, OfflineFault* fault, Ready ready) noexcept {
    const Waited w = wait_for(link, [&] { return ready() || link.ended.load(std::memory_order_acquire); });
    if (w == Waited::stalled) {
        if (fault != nullptr)
            fault->raise({link.kind, ": ", link.path, ": its streaming thread made no progress for ",
                          kStallText});
        return false;
    }
    return ready();
}

// Marks the link ended on every way out of a streaming thread, so a waiting
// render never waits for a thread that is gone.
struct EndsLink {
    StreamLink& link;
    explicit EndsLink(StreamLink& l) noexcept : link(l) {}
    EndsLink(const EndsLink&) = delete;
    EndsLink& operator=(const EndsLink&) = delete;
    ~EndsLink() {
        link.ended.store(true, std::memory_order_release);
        announce(link);
    }
};

// Decodes the file into the ring until stopped, at the end of the file
// without looping, or at a read or decode error. With looping, the file is
// opened again (a new probe) at its end, unless the pass that just ended
// yielded no samples: such a file would be reopened without pause forever,
// so the thread ends as for an unreadable file. A reopened file must have the
// channel count the ring's frames were laid out for.
void reader_thread(std::string path, nrt::SoundStream file, RingSender<float> ring, Link link,
                   bool loop) noexcept {
    const EndsLink ends{*link};
    try {
        const std::size_t channels = file.channels();
        std::vector<float> pending;
        bool yielded = false;  // this pass of the file has produced samples
        while (!stopping(link)) {
            for (float& x : pending) {
                for (;;) {
                    if (stopping(link)) return;
                    if (ring.try_push(x)) break;
                    announce(*link);
                    std::this_thread::sleep_for(kPoll);
                }
            }
            if (!pending.empty()) announce(*link);
            pending.clear();
            Result<bool> more = file.read(pending);
            if (!more) return;
            if (*more) {
                yielded = yielded || !pending.empty();
                continue;
            }
            if (!loop || !yielded) return;
            Result<nrt::SoundStream> again = open_file(path);
            if (!again || again->channels() != channels) return;
            file = std::move(*again);
            yielded = false;
        }
    } catch (...) {
        // Out of memory while decoding: the thread ends, the UGen goes silent.
    }
}

// Stops a streaming thread and waits for its end, unless it has stopped
// moving: it is then left to end on its own.
void stop_and_join(StreamLink& link, std::thread& thread) noexcept {
    link.stop.store(true, std::memory_order_release);
    if (!thread.joinable()) return;
    if (wait_for(link, [&] { return link.ended.load(std::memory_order_acquire); }) == Waited::done) {
        try {
            thread.join();
            return;
        } catch (const std::system_error&) {
        }
    } else {
        try {
            TW_LOG_WARN(kTarget, std::string(link.kind) + ": " + link.path +
                                     ": its streaming thread made no progress for " + std::string(kStallText) +
                                     "; it is left to end on its own");
        } catch (...) {
        }
    }
    try {
        thread.detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace

Result<nrt::SoundStream> open_file(const std::string& path) {
    Result<nrt::SoundStream> file = nrt::SoundStream::open(path);
    if (!file) return file;
    if (file->channels() == 0) return error(path + ": could not determine channel count");
    return file;
}

std::size_t diskin_ring_capacity(std::size_t channels) noexcept {
    const std::size_t ch = std::max<std::size_t>(channels, 1);
    return ch * std::max<std::size_t>(1, kRingSamples / ch);
}

// ---- DiskIn -----------------------------------------------------------------------

DiskIn DiskIn::open(const UGenConfig& config) {
    DiskIn d;
    const std::string path = config.path.value_or("");
    Result<nrt::SoundStream> file = open_file(path);
    if (!file) {
        TW_LOG_WARN(kTarget, "DiskIn: " + file.error() + "; it will be silent");
        return d;
    }
    auto active = std::make_unique<Active>();
    active->channels = file->channels();
    auto [producer, consumer] = make_ring<float>(diskin_ring_capacity(active->channels));
    active->ring = std::move(consumer);
    active->link = std::make_shared<StreamLink>();
    active->link->kind = "DiskIn";
    active->link->path = path;
    try {
        active->thread = std::thread(reader_thread, path, std::move(*file), std::move(producer), active->link,
                                     config.loop);
    } catch (const std::system_error&) {
        TW_LOG_WARN(kTarget, "failed to spawn the DiskIn thread");
        return d;
    }
    (void)pthread_setname_np(active->thread.native_handle(), "diskin");
    d.active_ = std::move(active);
    return d;
}

std::unique_ptr<UGen> DiskIn::build(const UGenConfig& config, BuildCtx&) {
    return std::make_unique<DiskIn>(open(config));
}

DiskIn::~DiskIn() {
    if (active_) stop_and_join(*active_->link, active_->thread);
}

void DiskIn::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (!active_) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    const std::size_t channels = active_->channels;
    const float want = (!inputs.empty() && !inputs[0].empty()) ? inputs[0][0] : 0.0f;
    // At least 0 (NaN too), truncated, at most the last channel.
    std::size_t c = 0;
    if (want >= static_cast<float>(channels - 1)) {
        c = channels - 1;
    } else if (want >= 1.0f) {
        c = static_cast<std::size_t>(want);
    }
    RingReceiver<float>& ring = active_->ring;
    std::size_t ready = ring.size() / channels;  // whole frames known readable
    for (float& y : out) {
        if (ready == 0) ready = ring.size() / channels;
        if (ready == 0 && ctx.offline) {
            // Zeros only once the reader has ended (end of file, error).
            (void)wait_until(*active_->link, ctx.fault, [&] { return ring.size() >= channels; });
            ready = ring.size() / channels;
        }
        if (ready == 0) {
            y = 0.0f;
            continue;
        }
        for (std::size_t k = 0; k < channels; ++k) {
            const std::optional<float> x = ring.try_pop();
            if (k == c) y = x.value_or(0.0f);
        }
        --ready;
    }
}

// ---- DiskOut ----------------------------------------------------------------------

void writer_thread(std::string path, std::string format, RingReceiver<float> ring, Link link,
                   std::shared_ptr<std::atomic<std::uint32_t>> sample_rate) {
    const EndsLink ends{*link};
    try {
        std::uint32_t rate = 0;
        // Written once by the rendering thread (release), read here (acquire).
        while ((rate = sample_rate->load(std::memory_order_acquire)) == 0) {
            if (stopping(link)) return;
            std::this_thread::sleep_for(kPoll);
        }
        Result<nrt::WavFormat> wav_format = nrt::wav_format(format);
        if (!wav_format) return;
        Result<nrt::WavWriter> created = nrt::WavWriter::create(path, {1, rate, *wav_format});
        if (!created) {
            TW_LOG_WARN(kTarget, "DiskOut: " + created.error());  // the error begins with the path
            return;
        }
        nrt::WavWriter& file = *created;

        std::vector<float> batch(1024);
        // Moves what the ring holds now into the file; false after a write error.
        std::string write_error;
        auto drain = [&]() -> std::size_t {
            std::size_t n = 0;
            while (n < batch.size()) {
                std::optional<float> x = ring.try_pop();
                if (!x) break;
                batch[n++] = *x;
            }
            if (n > 0 && write_error.empty()) {
                if (Status s = file.write(std::span<const float>(batch.data(), n)); !s)
                    write_error = s.error();
            }
            return n;
        };
        while (write_error.empty()) {
            if (drain() > 0) {
                announce(*link);  // room for a render waiting to push
                continue;
            }
            if (stopping(link)) {
                // The rendering side has stopped pushing: take the rest.
                while (write_error.empty() && drain() > 0) {
                }
                break;
            }
            std::this_thread::sleep_for(kPoll);
        }
        // After a write error the file is completed as far as written; that
        // error itself is not reported.
        if (Status s = file.finish(); !s && s.error() != write_error)
            TW_LOG_WARN(kTarget, "DiskOut: " + s.error());
    } catch (...) {
        // Out of memory: the thread ends; the file, if any, was completed by
        // the writer's destructor.
    }
}

DiskOut DiskOut::open(const UGenConfig& config) {
    DiskOut d;
    const std::string format = config.format.value_or("int16");
    if (Result<nrt::WavFormat> f = nrt::wav_format(format); !f) {
        TW_LOG_WARN(kTarget, "DiskOut: " + f.error() + "; it will discard its input");
        return d;
    }
    auto active = std::make_unique<Active>();
    auto [producer, consumer] = make_ring<float>(kDiskOutRingCapacity);
    active->ring = std::move(producer);
    active->link = std::make_shared<StreamLink>();
    active->link->kind = "DiskOut";
    active->link->path = config.path.value_or("");
    active->sample_rate = std::make_shared<std::atomic<std::uint32_t>>(0);
    try {
        active->thread = std::thread(writer_thread, config.path.value_or(""), format, std::move(consumer),
                                     active->link, active->sample_rate);
    } catch (const std::system_error&) {
        TW_LOG_WARN(kTarget, "failed to spawn the DiskOut thread");
        return d;
    }
    (void)pthread_setname_np(active->thread.native_handle(), "diskout");
    d.active_ = std::move(active);
    return d;
}

std::unique_ptr<UGen> DiskOut::build(const UGenConfig& config, BuildCtx&) {
    return std::make_unique<DiskOut>(open(config));
}

DiskOut::~DiskOut() {
    if (active_) stop_and_join(*active_->link, active_->thread);
}

void DiskOut::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    static constexpr float kSilence = 0.0f;
    const Lane in = lane(inputs, 0, out.size(), kSilence);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = in[i];
    if (!active_) return;
    if (!active_->published) {
        // Truncated to an unsigned 32-bit rate; negative or NaN gives 0.
        std::uint32_t rate = 0;
        if (ctx.rate >= 4294967295.0f) {
            rate = 0xFFFFFFFFu;
        } else if (ctx.rate >= 1.0f) {
            rate = static_cast<std::uint32_t>(ctx.rate);
        }
        active_->sample_rate->store(rate, std::memory_order_release);
        active_->published = true;
        active_->rate_nonzero = rate != 0;
    }
    RingSender<float>& ring = active_->ring;
    for (float x : out) {
        if (ring.try_push(x)) continue;
        // Full. In real time the value is dropped; offline it waits for the
        // writer to make room, and is dropped only once the writer has ended.
        if (ctx.offline && active_->rate_nonzero &&
            wait_until(*active_->link, ctx.fault, [&] { return ring.size() < ring.capacity(); }))
            (void)ring.try_push(x);
    }
}

}  // namespace tarnweave::dsp::disk

// ---- LocalIn / LocalOut -----------------------------------------------------------

#include <memory>

namespace tarnweave::dsp::local {

// Stateless: the synth reads and writes its local buses itself and never
// calls this object; it only has to exist. LocalOut uses the same type.
class LocalIn final : public UGen {
  public:
    void process(const ProcessCtx&, Inputs, Output out) noexcept override {
        std::fill(out.begin(), out.end(), 0.0f);
    }
    static std::unique_ptr<UGen> build(const UGenConfig&, BuildCtx&) { return std::make_unique<LocalIn>(); }
};

}  // namespace tarnweave::dsp::local

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::disk {

using namespace rows;

namespace {
constexpr InputDescriptor kDiskIn[] = {{"chan", 0.0f}};
constexpr InputDescriptor kDiskOut[] = {{"signal", 0.0f}};
constexpr InputDescriptor kLocalIn[] = {{"channel", 0.0f}};
constexpr InputDescriptor kLocalOut[] = {{"channel", 0.0f}, {"signal", 0.0f}};
}  // namespace

constexpr std::array<UGenDescriptor, 4> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(1),
     .name = "DiskIn",
     .inputs = kDiskIn,
     .rates = kAr,
     .build = &dsp::disk::DiskIn::build,
     .needs_path = true,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "DiskOut",
     .inputs = kDiskOut,
     .rates = kAr,
     .build = &dsp::disk::DiskOut::build,
     .needs_path = true,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "LocalIn",
     .inputs = kLocalIn,
     .rates = kAr,
     .build = &dsp::local::LocalIn::build,
     .default_rate = UGenRate::Ar,
     .kind = UGenKind::LocalIn},
    {.arity = exact(2),
     .name = "LocalOut",
     .inputs = kLocalOut,
     .rates = kAr,
     .build = &dsp::local::LocalIn::build,
     .default_rate = UGenRate::Ar,
     .kind = UGenKind::LocalOut},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::disk
