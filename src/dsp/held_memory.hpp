// The ledger of the memory clients make the server hold.
//
// Every kind of memory a client can make the server keep is counted here by
// its bytes: buffers, the planar copies Faust synths read multi-channel
// buffers through, the delay lines of synths and the memory of Faust
// instances, timed bundles waiting for their frame, replies not yet sent and
// long frames being read. A kind may have a bound of its own; all kinds
// together have one total, by default half of the least memory the system
// lets the process have (read once, at the first use, which the program
// makes at start): the machine's physical memory, the address-space and
// data limits less what is mapped when they are read, and the memory limit
// of the process's cgroup. The other half is left to what the server needs
// besides (the engine, compiled programs, the passing copies a request makes
// while it is handled), to the page cache and to the other programs of the
// machine, which on an audio machine are the ones the sound is for.
//
// Kinds that are refused (buffers, planar copies, delay lines and Faust
// instances, timed bundles) take their bytes with `try_take`, which fails past
// the kind's bound or the total. Kinds bounded by a mechanism of their own
// (unsent replies drop the slowest readers, frames being read wait for room)
// are only counted with `add`; what they hold then leaves less room for the
// others. Taking happens on the server thread, the buffer-job worker and the
// connection threads; giving back wherever the memory is freed. The counts
// are lock-free atomics; the audio thread never takes or gives back.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace tarnweave::dsp {

enum class Held : std::uint8_t {
    buffers,        // samples of the buffers in the pool and of buffers being built
    planar_copies,  // per-channel copies of multi-channel buffers read by Faust synths
    synth_memory,   // delay lines of synths and the memory of Faust instances
    bundles,        // timed bundles waiting for their frame
    replies,        // replies TCP and WebSocket connections hold unsent
    frames,         // long frames connections are reading or have read
};
inline constexpr std::size_t kHeldKinds = 6;

// How a kind is named in texts and log lines.
[[nodiscard]] std::string_view held_name(Held kind) noexcept;

// What the system says about the memory this process may have. 0 stands for
// "not known" in `physical` and for "no limit" in the limits.
struct MemoryReadings {
    std::uint64_t physical = 0;             // the machine's physical memory
    std::uint64_t address_space_limit = 0;  // RLIMIT_AS (soft)
    std::uint64_t mapped = 0;               // address space mapped when read (VmSize)
    std::uint64_t data_limit = 0;           // RLIMIT_DATA (soft)
    std::uint64_t data_mapped = 0;          // data mapped when read (VmData)
    std::uint64_t cgroup_limit = 0;         // the least memory.max on the cgroup's path
};

// Which reading the default total was taken from.
enum class TotalSource : std::uint8_t {
    physical_memory,
    cgroup_limit,
    address_space_limit,
    data_limit,
    nothing_known,  // no reading at all: a fixed 1 GiB
};

struct DefaultTotal {
    std::uint64_t bytes = 0;
    TotalSource source = TotalSource::nothing_known;
    std::uint64_t room = 0;  // what the source leaves the process (0 for nothing_known)
};

// How a source is named in the log.
[[nodiscard]] std::string_view total_source_name(TotalSource source) noexcept;

// The default total for `r`: half the least room any reading leaves (the
// physical memory, the cgroup's limit, each limit less what it already
// counts), at least 1 byte, since a total of 0 would be no total; ties go to
// the earlier source in TotalSource's order. 1 GiB when nothing is known.
[[nodiscard]] DefaultTotal default_total_from(const MemoryReadings& r) noexcept;

// Reads the system: sysconf, getrlimit, /proc/self/status, /proc/self/cgroup
// and the cgroup v2 hierarchy's memory.max files. Files are read in bounded
// pieces; what cannot be read counts as not known.
[[nodiscard]] MemoryReadings read_memory() noexcept;

// The least memory.max of the cgroup named by `proc_self_cgroup` (the text of
// /proc/self/cgroup; its "0::" line) and of its ancestors, in the cgroup v2
// hierarchy mounted at `root`; 0 when none has a limit ("max") or nothing
// can be read.
[[nodiscard]] std::uint64_t cgroup_memory_limit(std::string_view proc_self_cgroup,
                                                const std::filesystem::path& root) noexcept;

// A refusal for want of room in the ledger: an allocation failure whose text
// says what is full. It passes through every handler of std::bad_alloc.
class HeldFull : public std::bad_alloc {
  public:
    explicit HeldFull(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    [[nodiscard]] const char* what() const noexcept override { return text_->c_str(); }

  private:
    std::shared_ptr<const std::string> text_;
};

class HeldMemory {
  public:
    // Takes `bytes` of `kind`; false, taking nothing, when the kind would
    // pass its bound or all kinds the total.
    [[nodiscard]] static bool try_take(Held kind, std::uint64_t bytes) noexcept;
    // As try_take; throws HeldFull with refusal() on refusal.
    static void take(Held kind, std::uint64_t bytes);
    // Counts `bytes` of a kind bounded elsewhere, whatever the total.
    static void add(Held kind, std::uint64_t bytes) noexcept;
    static void give_back(Held kind, std::uint64_t bytes) noexcept;

    [[nodiscard]] static std::uint64_t held(Held kind) noexcept;
    [[nodiscard]] static std::uint64_t total_held() noexcept;
    // The bound of one kind (the total for kinds without one of their own)
    // and the bound of all kinds together.
    [[nodiscard]] static std::uint64_t bound(Held kind) noexcept;
    [[nodiscard]] static std::uint64_t total_bound() noexcept;
    // The default total (default_total_from what read_memory said at the
    // ledger's first use) and where it came from.
    [[nodiscard]] static DefaultTotal default_total() noexcept;
    // Sets a kind's own bound (0: none); the owner of the mechanism that
    // bounds it sets it when it learns it.
    static void set_bound(Held kind, std::uint64_t bytes) noexcept;

    // "server memory for clients is full: buffers hold X, ... of the Y bytes
    // allowed", the refusal of a request past the total.
    [[nodiscard]] static std::string full_text();
    // Why `bytes` of `kind` would be refused: the kind's own bound, named
    // with what it holds, or else full_text().
    [[nodiscard]] static std::string refusal(Held kind, std::uint64_t bytes);
    // "buffers X, planar copies Y, ... (Z of W bytes)": where the ledger
    // stands, for log lines.
    [[nodiscard]] static std::string standing();

    // For tests: sets the total (0: back to the default).
    static void set_total_for_tests(std::uint64_t bytes) noexcept;
};

// Bytes of one kind held by whoever owns this value, given back when it
// ends. An optional share counts them for one owner as well,
// such as one client's timed bundles.
class HeldBytes {
  public:
    HeldBytes() noexcept = default;
    // Takes `bytes` of `kind` (try_take); an empty value when refused.
    [[nodiscard]] static HeldBytes try_take(Held kind, std::uint64_t bytes) noexcept {
        if (!HeldMemory::try_take(kind, bytes)) return {};
        return HeldBytes(kind, bytes);
    }
    // Takes them or throws HeldFull.
    [[nodiscard]] static HeldBytes take(Held kind, std::uint64_t bytes) {
        HeldMemory::take(kind, bytes);
        return HeldBytes(kind, bytes);
    }
    // Counts them whatever the total (add).
    [[nodiscard]] static HeldBytes count(Held kind, std::uint64_t bytes) noexcept {
        HeldMemory::add(kind, bytes);
        return HeldBytes(kind, bytes);
    }
    HeldBytes(HeldBytes&& o) noexcept
        : kind_(o.kind_), bytes_(std::exchange(o.bytes_, 0)), share_(std::move(o.share_)) {}
    HeldBytes& operator=(HeldBytes&& o) noexcept {
        if (this != &o) {
            release();
            kind_ = o.kind_;
            bytes_ = std::exchange(o.bytes_, 0);
            share_ = std::move(o.share_);
        }
        return *this;
    }
    // A copy (of a buffer, say) counts the same bytes again, whatever the
    // total, without the share.
    HeldBytes(const HeldBytes& o) noexcept : kind_(o.kind_), bytes_(o.bytes_) {
        if (bytes_ != 0) HeldMemory::add(kind_, bytes_);
    }
    HeldBytes& operator=(const HeldBytes& o) noexcept {
        if (this != &o) *this = HeldBytes(o);
        return *this;
    }
    ~HeldBytes() { release(); }

    [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }
    [[nodiscard]] bool holds() const noexcept { return bytes_ != 0; }
    // Counts the bytes in `share` too, until they are given back.
    void share_with(std::shared_ptr<std::atomic<std::uint64_t>> share) noexcept {
        if (share_) share_->fetch_sub(bytes_, std::memory_order_relaxed);
        share_ = std::move(share);
        if (share_) share_->fetch_add(bytes_, std::memory_order_relaxed);
    }
    // Moves `n` of the bytes (at most all) into a value of their own, the
    // ledger unchanged. Only for a value without a share.
    [[nodiscard]] HeldBytes split(std::uint64_t n) noexcept {
        n = n < bytes_ ? n : bytes_;
        bytes_ -= n;
        return HeldBytes(kind_, n);
    }
    // Takes over the bytes of `o`, of the same kind; neither has a share.
    void absorb(HeldBytes&& o) noexcept {
        if (bytes_ == 0) kind_ = o.kind_;
        bytes_ += std::exchange(o.bytes_, 0);
    }
    void release() noexcept {
        if (bytes_ != 0) HeldMemory::give_back(kind_, bytes_);
        if (share_) share_->fetch_sub(bytes_, std::memory_order_relaxed);
        share_.reset();
        bytes_ = 0;
    }

  private:
    HeldBytes(Held kind, std::uint64_t bytes) noexcept : kind_(kind), bytes_(bytes) {}

    Held kind_ = Held::buffers;
    std::uint64_t bytes_ = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> share_;
};

}  // namespace tarnweave::dsp
