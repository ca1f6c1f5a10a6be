// A map from node ids to values for the translator's per-node tables.
//
// Open addressing in one array (linear probing, at most half full, entries
// moved back on removal instead of tombstones), so that entering and dropping
// a node's entry allocates nothing once the table has grown to the number of
// nodes alive at once, and a lookup is a multiply and mostly one probe.
// Growing (doubling) is the only allocation; the table never shrinks.
//
// No iteration: the order of the entries is the hash's, which nothing may
// depend on. Values move when the table grows and when an entry is removed:
// a pointer from find is good until the next insertion or removal.
//
// An optional undo log: while it is open, every change records the id's
// value before it, and roll_back() replays the records newest first, so the
// map ends as it was when the log was opened. Closed, it costs one test per
// change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnweave::translate {

template <class V>
class IdMap {
  public:
    IdMap() = default;

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::size_t count(std::int32_t id) const noexcept { return find(id) != nullptr ? 1 : 0; }

    [[nodiscard]] V* find(std::int32_t id) noexcept {
        return const_cast<V*>(static_cast<const IdMap&>(*this).find(id));
    }
    [[nodiscard]] const V* find(std::int32_t id) const noexcept {
        if (size_ == 0) return nullptr;
        for (std::size_t i = home(id);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (!s.value) return nullptr;
            if (s.id == id) return &*s.value;
        }
    }

    // Sets the id's value, replacing any it had.
    template <class T>
    void insert_or_assign(std::int32_t id, T&& value) {
        note(id);
        Slot& s = slot_for(id);
        const bool fresh = !s.value;
        s.value = std::forward<T>(value);
        size_ += fresh ? 1 : 0;
    }
    // Sets the id's value unless it has one; true when it was set.
    template <class T>
    bool try_emplace(std::int32_t id, T&& value) {
        note(id);
        Slot& s = slot_for(id);
        if (s.value) return false;
        s.value.emplace(std::forward<T>(value));
        ++size_;
        return true;
    }
    // Drops the id's entry; false when it had none.
    bool erase(std::int32_t id) {
        if (size_ == 0) return false;
        note(id);
        std::size_t i = home(id);
        while (slots_[i].value && slots_[i].id != id) i = (i + 1) & mask_;
        if (!slots_[i].value) return false;
        erase_at(i);
        return true;
    }
    // Drops the id's entry when it holds `value` (one probe, where find and
    // erase take two); false when it holds another value or none.
    bool erase_if_holds(std::int32_t id, const V& value) {
        if (size_ == 0) return false;
        std::size_t i = home(id);
        while (slots_[i].value && slots_[i].id != id) i = (i + 1) & mask_;
        if (!slots_[i].value || !(*slots_[i].value == value)) return false;
        note(id);  // logging moves no slot
        erase_at(i);
        return true;
    }

    // The undo log (see the head of the file). Logs nest: open_log() while
    // one is open starts a level inside it; roll_back() undoes the changes
    // of the innermost level only and ends it, close_log() ends it keeping
    // its changes, which the enclosing level (if any) then undoes with its own.
    void open_log() {
        static_assert(std::is_copy_constructible_v<V>, "the undo log keeps copies of the values");
        marks_.push_back(log_.size());
    }
    void close_log() noexcept {
        if (marks_.empty()) return;
        marks_.pop_back();
        if (marks_.empty()) log_.clear();
    }
    void roll_back() {
        if (marks_.empty()) return;
        const std::size_t mark = marks_.back();
        marks_.pop_back();
        replaying_ = true;
        while (log_.size() > mark) {
            auto& e = log_.back();
            if (e.second)
                insert_or_assign(e.first, std::move(*e.second));
            else
                erase(e.first);
            log_.pop_back();
        }
        replaying_ = false;
    }

  private:
    // Empties the occupied slot i.
    void erase_at(std::size_t i) {
        // Backward shift: every later entry of the run whose home does not
        // lie cyclically in (i, j] moves into the hole.
        for (std::size_t j = (i + 1) & mask_; slots_[j].value; j = (j + 1) & mask_) {
            const std::size_t h = home(slots_[j].id);
            const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
            if (stays) continue;
            slots_[i].id = slots_[j].id;
            slots_[i].value = std::move(slots_[j].value);
            i = j;
        }
        slots_[i].value.reset();
        --size_;
    }

    void note(std::int32_t id) {
        if constexpr (std::is_copy_constructible_v<V>) {
            if (marks_.empty() || replaying_) return;
            const V* v = find(id);
            log_.emplace_back(id, v != nullptr ? std::optional<V>(*v) : std::nullopt);
        }
    }

    struct Slot {
        std::int32_t id = 0;
        std::optional<V> value;  // empty: a free slot
    };

    // Fibonacci hashing: consecutive ids land far apart.
    [[nodiscard]] std::size_t home(std::int32_t id) const noexcept {
        const std::uint64_t key = static_cast<std::uint32_t>(id);
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    // The id's slot: its entry, or the free slot where its entry goes (the
    // id written, no value yet; the caller counts it once it has one).
    Slot& slot_for(std::int32_t id) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        std::size_t i = home(id);
        while (slots_[i].value && slots_[i].id != id) i = (i + 1) & mask_;
        slots_[i].id = id;
        return slots_[i];
    }

    void grow() {
        const std::size_t entries = slots_.empty() ? 16 : 2 * slots_.size();
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(entries));
        mask_ = entries - 1;
        unsigned bits = 0;
        while ((std::size_t{1} << bits) < entries) ++bits;
        shift_ = 64 - bits;
        for (Slot& s : old) {
            if (!s.value) continue;
            std::size_t i = home(s.id);
            while (slots_[i].value) i = (i + 1) & mask_;
            slots_[i].id = s.id;
            slots_[i].value = std::move(s.value);
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::vector<std::size_t> marks_;  // where each open level's records start, innermost last
    bool replaying_ = false;
    std::vector<std::pair<std::int32_t, std::optional<V>>> log_;  // (id, value before), oldest first
};

}  // namespace tarnweave::translate
