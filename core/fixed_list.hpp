// A list whose storage is allocated once, at construction, and never grown.
//
// Used wherever the audio thread keeps a list: inserting into a full list is
// refused instead of reallocating. Moving a list moves its storage pointer.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace tarnweave {

template <typename T>
class FixedList {
  public:
    FixedList() = default;
    explicit FixedList(std::size_t capacity) : cap_(capacity) {
        items_.reserve(capacity);
        // Touch the storage now, on the thread that builds the list, so that
        // the audio thread's first push onto a fresh page costs no fault.
        if (capacity > 0) std::memset(static_cast<void*>(items_.data()), 0, capacity * sizeof(T));
    }

    FixedList(FixedList&&) noexcept = default;
    FixedList& operator=(FixedList&&) noexcept = default;
    FixedList(const FixedList&) = delete;
    FixedList& operator=(const FixedList&) = delete;

    [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
    [[nodiscard]] std::size_t capacity() const noexcept { return cap_; }
    [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
    [[nodiscard]] bool full() const noexcept { return items_.size() >= cap_; }
    // The storage, which stays put while the list moves (also while empty,
    // once a capacity was given): it tells one list from another.
    [[nodiscard]] const T* data() const noexcept { return items_.data(); }

    // Both refuse (return false, leaving `v` untouched) when the list is full.
    [[nodiscard]] bool push_back(T&& v) noexcept {
        if (full()) return false;
        items_.push_back(std::move(v));
        return true;
    }
    [[nodiscard]] bool push_back(const T& v) noexcept {
        if (full()) return false;
        items_.push_back(v);
        return true;
    }
    [[nodiscard]] bool insert(std::size_t index, T&& v) noexcept {
        if (full() || index > items_.size()) return false;
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(v));
        return true;
    }
    [[nodiscard]] bool insert(std::size_t index, const T& v) noexcept {
        T copy = v;
        return insert(index, std::move(copy));
    }

    void erase(std::size_t index) noexcept {
        assert(index < items_.size());
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    T take(std::size_t index) noexcept {
        T v = std::move(items_[index]);
        erase(index);
        return v;
    }
    T pop_back() noexcept {
        T v = std::move(items_.back());
        items_.pop_back();
        return v;
    }
    void clear() noexcept { items_.clear(); }

    T& operator[](std::size_t i) noexcept { return items_[i]; }
    const T& operator[](std::size_t i) const noexcept { return items_[i]; }
    T& front() noexcept { return items_.front(); }
    T& back() noexcept { return items_.back(); }

    auto begin() noexcept { return items_.begin(); }
    auto end() noexcept { return items_.end(); }
    auto begin() const noexcept { return items_.begin(); }
    auto end() const noexcept { return items_.end(); }

  private:
    std::vector<T> items_;
    std::size_t cap_ = 0;
};

}  // namespace tarnweave
