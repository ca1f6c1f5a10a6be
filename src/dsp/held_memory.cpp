#include "src/dsp/held_memory.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "src/dsp/ring_budget.hpp"

namespace tarnweave::dsp {

namespace {

struct Ledger {
    Ledger() noexcept { bounds[static_cast<std::size_t>(Held::synth_memory)] = kTotalRingBudgetBytes; }
    std::array<std::atomic<std::uint64_t>, kHeldKinds> held{};
    std::array<std::atomic<std::uint64_t>, kHeldKinds> bounds{};  // 0: none of its own
    std::atomic<std::uint64_t> total{0};
    const DefaultTotal default_total{default_total_from(read_memory())};
    std::atomic<std::uint64_t> total_bound{default_total.bytes};
};

Ledger& ledger() noexcept {
    static Ledger l;
    return l;
}

std::size_t index(Held kind) noexcept {
    return static_cast<std::size_t>(kind);
}

// Adds `bytes` to `count` unless it would pass `bound` (0: no bound).
bool take_within(std::atomic<std::uint64_t>& count, std::uint64_t bytes, std::uint64_t bound) noexcept {
    std::uint64_t now = count.load(std::memory_order_relaxed);
    do {
        if (bound != 0 && (now > bound || bytes > bound - now)) return false;
    } while (!count.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

constexpr std::uint64_t kMax = ~std::uint64_t{0};

// Up to `cap` bytes of the file at `path` into `buf`: files of /proc and
// /sys are read in a few calls and may be of any length, so the read stops
// at `cap`. 0 when it cannot be opened or read.
std::size_t read_bounded(const char* path, char* buf, std::size_t cap) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return 0;
    std::size_t got = 0;
    while (got < cap) {
        const ssize_t n = ::read(fd, buf + got, cap - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got;
}

// The decimal number at the start of `text` (after blanks), saturated at
// kMax; nothing when no digit comes first.
std::optional<std::uint64_t> leading_number(std::string_view text) noexcept {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at == text.size() || text[at] < '0' || text[at] > '9') return std::nullopt;
    std::uint64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const auto digit = static_cast<std::uint64_t>(text[at] - '0');
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

// The line of `text` that starts with `prefix`, without the prefix and the
// line's end; nothing when there is none.
std::optional<std::string_view> line_after(std::string_view text, std::string_view prefix) noexcept {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (line.starts_with(prefix)) return line.substr(prefix.size());
        at = end + 1;
    }
    return std::nullopt;
}

// A "Name:   123 kB" field of /proc/self/status in bytes; 0 when absent.
std::uint64_t status_bytes(std::string_view status, std::string_view field_with_colon) noexcept {
    const auto line = line_after(status, field_with_colon);
    if (!line) return 0;
    const std::uint64_t kib = leading_number(*line).value_or(0);
    return kib > kMax / 1024 ? kMax : kib * 1024;
}

// The soft limit of `resource`; 0 for none.
std::uint64_t soft_limit(int resource) noexcept {
    rlimit l{};
    if (::getrlimit(resource, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return 0;
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(l.rlim_cur), 1);
}

// Whether `path` is a cgroup path as the kernel writes it: absolute, of
// bounded length, without "." or ".." components or a NUL.
bool plain_cgroup_path(std::string_view path) noexcept {
    if (path.empty() || path.front() != '/' || path.size() > 4096 || path.find('\0') != std::string_view::npos)
        return false;
    for (std::size_t at = 1; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

std::string_view total_source_name(TotalSource source) noexcept {
    switch (source) {
        case TotalSource::physical_memory:
            return "physical memory";
        case TotalSource::cgroup_limit:
            return "the cgroup's memory.max";
        case TotalSource::address_space_limit:
            return "the address-space limit (RLIMIT_AS) less what was mapped";
        case TotalSource::data_limit:
            return "the data limit (RLIMIT_DATA) less the data mapped";
        case TotalSource::nothing_known:
            break;
    }
    return "nothing known of the system's memory";
}

DefaultTotal default_total_from(const MemoryReadings& r) noexcept {
    std::optional<DefaultTotal> least;
    const auto consider = [&least](std::uint64_t room, TotalSource source) {
        if (!least || room < least->room) least = DefaultTotal{0, source, room};
    };
    const auto left = [](std::uint64_t limit, std::uint64_t used) { return limit > used ? limit - used : 0; };
    if (r.physical != 0) consider(r.physical, TotalSource::physical_memory);
    if (r.cgroup_limit != 0) consider(r.cgroup_limit, TotalSource::cgroup_limit);
    if (r.address_space_limit != 0) consider(left(r.address_space_limit, r.mapped), TotalSource::address_space_limit);
    if (r.data_limit != 0) consider(left(r.data_limit, r.data_mapped), TotalSource::data_limit);
    if (!least) return DefaultTotal{std::uint64_t{1} << 30, TotalSource::nothing_known, 0};
    // Half, as with physical memory alone: the rest is for what the server
    // needs besides. A bound of 0 would mean none, so nothing fits under 1.
    least->bytes = std::max<std::uint64_t>(least->room / 2, 1);
    return *least;
}

std::uint64_t cgroup_memory_limit(std::string_view proc_self_cgroup, const std::filesystem::path& root) noexcept {
    const auto path = line_after(proc_self_cgroup, "0::");
    if (!path || !plain_cgroup_path(*path)) return 0;
    try {
        std::uint64_t least = 0;
        std::string_view at = *path;
        for (;;) {
            // The limit of a cgroup bounds all below it: the least on the
            // way up is the one that applies.
            const std::string file = root.string() + std::string(at == "/" ? "" : at) + "/memory.max";
            char text[64];
            const std::size_t n = read_bounded(file.c_str(), text, sizeof text);
            // "max" is no limit; a limit of 0 still is one (nothing fits).
            if (const auto limit = leading_number(std::string_view(text, n))) {
                const std::uint64_t bytes = std::max<std::uint64_t>(*limit, 1);
                least = least == 0 ? bytes : std::min(least, bytes);
            }
            if (at == "/") break;
            const std::size_t slash = at.find_last_of('/');
            at = slash == 0 ? std::string_view("/") : at.substr(0, slash);
        }
        return least;
    } catch (...) {
        return 0;
    }
}

MemoryReadings read_memory() noexcept {
    MemoryReadings r;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0) r.physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    r.address_space_limit = soft_limit(RLIMIT_AS);
    r.data_limit = soft_limit(RLIMIT_DATA);

    // The fields wanted come near the start; a machine with many processors
    // makes the file's later lines long.
    char status[16384];
    const std::string_view status_text(status, read_bounded("/proc/self/status", status, sizeof status));
    r.mapped = status_bytes(status_text, "VmSize:");
    r.data_mapped = status_bytes(status_text, "VmData:");

    char cgroups[8192];
    const std::string_view cgroup_text(cgroups, read_bounded("/proc/self/cgroup", cgroups, sizeof cgroups));
    // The v2 hierarchy: at /sys/fs/cgroup alone, or beside the v1 ones at
    // /sys/fs/cgroup/unified.
    struct Hierarchy {
        const char* root;
        const char* marker;  // a file only the root of a v2 hierarchy has
    };
    for (const Hierarchy h : {Hierarchy{"/sys/fs/cgroup", "/sys/fs/cgroup/cgroup.controllers"},
                              Hierarchy{"/sys/fs/cgroup/unified", "/sys/fs/cgroup/unified/cgroup.controllers"}}) {
        if (::access(h.marker, F_OK) != 0) continue;
        // The root becomes a path, which allocates: memory that runs out
        // leaves the cgroup's limit unknown.
        try {
            r.cgroup_limit = cgroup_memory_limit(cgroup_text, h.root);
        } catch (const std::bad_alloc&) {
            r.cgroup_limit = 0;
        }
        break;
    }
    return r;
}

std::string_view held_name(Held kind) noexcept {
    switch (kind) {
        case Held::buffers:
            return "buffers";
        case Held::planar_copies:
            return "planar copies of buffers";
        case Held::synth_memory:
            return "delay lines and Faust instances";
        case Held::bundles:
            return "timed bundles";
        case Held::replies:
            return "unsent replies";
        case Held::frames:
            return "frames being read";
    }
    return "memory";
}

DefaultTotal HeldMemory::default_total() noexcept {
    return ledger().default_total;
}

bool HeldMemory::try_take(Held kind, std::uint64_t bytes) noexcept {
    Ledger& l = ledger();
    auto& count = l.held[index(kind)];
    if (!take_within(count, bytes, l.bounds[index(kind)].load(std::memory_order_relaxed))) return false;
    if (!take_within(l.total, bytes, l.total_bound.load(std::memory_order_relaxed))) {
        count.fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void HeldMemory::take(Held kind, std::uint64_t bytes) {
    if (!try_take(kind, bytes)) throw HeldFull(refusal(kind, bytes));
}

std::string HeldMemory::refusal(Held kind, std::uint64_t bytes) {
    const std::uint64_t own = ledger().bounds[index(kind)].load(std::memory_order_relaxed);
    const std::uint64_t now = held(kind);
    if (own != 0 && (now > own || bytes > own - now)) {
        return std::string(held_name(kind)) + " hold " + std::to_string(now) + " of the " + std::to_string(own) +
               " bytes they may hold; " + std::to_string(bytes) + " more do not fit";
    }
    return full_text();
}

void HeldMemory::add(Held kind, std::uint64_t bytes) noexcept {
    Ledger& l = ledger();
    l.held[index(kind)].fetch_add(bytes, std::memory_order_relaxed);
    l.total.fetch_add(bytes, std::memory_order_relaxed);
}

void HeldMemory::give_back(Held kind, std::uint64_t bytes) noexcept {
    Ledger& l = ledger();
    l.held[index(kind)].fetch_sub(bytes, std::memory_order_relaxed);
    l.total.fetch_sub(bytes, std::memory_order_relaxed);
}

std::uint64_t HeldMemory::held(Held kind) noexcept {
    return ledger().held[index(kind)].load(std::memory_order_relaxed);
}

std::uint64_t HeldMemory::total_held() noexcept {
    return ledger().total.load(std::memory_order_relaxed);
}

std::uint64_t HeldMemory::bound(Held kind) noexcept {
    const std::uint64_t own = ledger().bounds[index(kind)].load(std::memory_order_relaxed);
    return own != 0 ? own : total_bound();
}

std::uint64_t HeldMemory::total_bound() noexcept {
    return ledger().total_bound.load(std::memory_order_relaxed);
}

void HeldMemory::set_bound(Held kind, std::uint64_t bytes) noexcept {
    ledger().bounds[index(kind)].store(bytes, std::memory_order_relaxed);
}

void HeldMemory::set_total_for_tests(std::uint64_t bytes) noexcept {
    ledger().total_bound.store(bytes != 0 ? bytes : default_total().bytes, std::memory_order_relaxed);
}

std::string HeldMemory::standing() {
    std::string out;
    for (std::size_t k = 0; k < kHeldKinds; ++k) {
        if (k != 0) out += ", ";
        out += std::string(held_name(static_cast<Held>(k))) + " " + std::to_string(held(static_cast<Held>(k)));
    }
    return out + " (" + std::to_string(total_held()) + " of " + std::to_string(total_bound()) + " bytes)";
}

std::string HeldMemory::full_text() {
    std::string out = "server memory for clients is full: ";
    for (std::size_t k = 0; k < kHeldKinds; ++k) {
        const auto kind = static_cast<Held>(k);
        if (k != 0) out += ", ";
        out += std::string(held_name(kind)) + (k == 0 ? " hold " : " ") + std::to_string(held(kind));
    }
    return out + " of the " + std::to_string(total_bound()) + " bytes allowed";
}

}  // namespace tarnweave::dsp
