#include "core/registry.hpp"

#include <algorithm>
#include <cstring>

namespace tarnweave {

NodeIdPartition NodeIdPartition::from_max_nodes(std::uint64_t max_nodes) noexcept {
    const std::uint64_t n = std::max<std::uint64_t>(max_nodes, 1);
    NodeIdPartition p;
    p.client_base = 1000;
    p.client_count = 4 * n;
    p.auto_base = p.client_base + p.client_count;
    p.auto_count = 2 * n;
    p.midi_base = p.auto_base + p.auto_count;
    p.midi_count = 2 * n;
    return p;
}

Registry::Registry(std::int64_t base, std::uint64_t capacity) : base_(base), slots_(capacity, 0) {}

Registry Registry::counter(std::int64_t base) {
    Registry r;
    r.base_ = base;
    r.counter_ = true;
    return r;
}

std::optional<std::uint64_t> Registry::find_run(std::uint64_t from, std::uint64_t k) const noexcept {
    const std::uint64_t len = slots_.size();
    std::uint64_t s = from;
    // Check the window from its last slot backwards: the first taken slot met
    // is the rightmost one, so the next candidate window starts just past it
    // and no slot before it can start a free run overlapping it.
    while (s <= len && k <= len - s) {
        std::uint64_t j = s + k;
        while (j > s && slots_[j - 1] == 0) --j;
        if (j == s) return s;
        s = j;  // slot j-1 is taken
    }
    return std::nullopt;
}

std::optional<std::int64_t> Registry::alloc(std::uint64_t count) {
    const std::uint64_t k = std::max<std::uint64_t>(count, 1);
    if (counter_) {
        // Unsigned arithmetic: a counter that ran past the top of the id
        // space wraps instead of invoking signed overflow.
        const std::int64_t id = static_cast<std::int64_t>(static_cast<std::uint64_t>(base_) + cursor_);
        cursor_ += k;
        in_use_ = (in_use_ > UINT64_MAX - k) ? UINT64_MAX : in_use_ + k;
        return id;
    }
    const std::uint64_t len = slots_.size();
    if (k > len) return std::nullopt;
    std::optional<std::uint64_t> s;
    if (k <= len - cursor_) s = find_run(cursor_, k);
    if (!s) s = find_run(0, k);
    if (!s) return std::nullopt;
    std::memset(slots_.data() + *s, 1, k);
    cursor_ = *s + k;
    in_use_ += k;
    return static_cast<std::int64_t>(static_cast<__int128>(base_) + static_cast<__int128>(*s));
}

ReleaseOutcome Registry::release(std::int64_t first, std::uint64_t count) {
    const std::uint64_t k = std::max<std::uint64_t>(count, 1);
    // 128-bit sums: first + k and base + capacity cannot overflow there.
    const __int128 lo = first;
    const __int128 hi = lo + static_cast<__int128>(k);
    if (counter_) {
        const __int128 next = static_cast<__int128>(base_) + static_cast<__int128>(cursor_);
        if (lo < base_ || hi > next) return ReleaseOutcome::OutOfRange;
        in_use_ = in_use_ >= k ? in_use_ - k : 0;
        return ReleaseOutcome::Released;
    }
    if (lo < base_ || hi > static_cast<__int128>(base_) + static_cast<__int128>(slots_.size())) {
        return ReleaseOutcome::OutOfRange;
    }
    const auto off = static_cast<std::uint64_t>(lo - base_);
    const auto* run = slots_.data() + off;
    if (std::find(run, run + k, std::uint8_t{0}) != run + k) return ReleaseOutcome::NotInUse;
    std::memset(slots_.data() + off, 0, k);
    in_use_ -= k;
    return ReleaseOutcome::Released;
}

void Registry::clear() noexcept {
    in_use_ = 0;
    if (counter_) return;
    std::fill(slots_.begin(), slots_.end(), std::uint8_t{0});
    cursor_ = 0;
}

bool Registry::is_allocated(std::int64_t id) const noexcept {
    if (counter_) return false;
    const __int128 off = static_cast<__int128>(id) - base_;
    return off >= 0 && off < static_cast<__int128>(slots_.size()) &&
           slots_[static_cast<std::size_t>(off)] != 0;
}

}  // namespace tarnweave
