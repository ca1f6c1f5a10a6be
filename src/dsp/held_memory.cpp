#include "src/dsp/held_memory.hpp"

#include <unistd.h>

#include "src/dsp/ring_budget.hpp"

namespace tarnweave::dsp {

namespace {

struct Ledger {
    Ledger() noexcept { bounds[static_cast<std::size_t>(Held::synth_memory)] = kTotalRingBudgetBytes; }
    std::array<std::atomic<std::uint64_t>, kHeldKinds> held{};
    std::array<std::atomic<std::uint64_t>, kHeldKinds> bounds{};  // 0: none of its own
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint64_t> total_bound{HeldMemory::default_total()};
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

}  // namespace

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

std::uint64_t HeldMemory::default_total() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return std::uint64_t{1} << 30;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2;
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
    ledger().total_bound.store(bytes != 0 ? bytes : default_total(), std::memory_order_relaxed);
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
