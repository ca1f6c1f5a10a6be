// A group's children in the server thread's tree mirror, head first.
//
// One array with room kept at both ends: the children occupy a window of it,
// so adding or removing at the head or at the tail moves no other child, and
// a change in the middle moves only the shorter side. When the side a change
// needs is full the window is laid out again in the middle of an array twice
// its size, which leaves room of about half the count on each side: adding n
// children at either end costs O(n) in all, where a plain vector shifts every
// child for each one added at the head.
//
// A copy holds just the children, with no room around them (copies go to the
// undo log and to saved subtrees, which rarely grow again).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace tarnweave::translate {

class ChildList {
  public:
    using value_type = std::int32_t;
    using const_iterator = const std::int32_t*;
    using iterator = const_iterator;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    ChildList() = default;
    ChildList(std::initializer_list<std::int32_t> ids) : buf_(ids), size_(ids.size()) {}
    ChildList(const ChildList& other) : buf_(other.begin(), other.end()), size_(other.size_) {}
    ChildList& operator=(const ChildList& other) {
        if (this != &other) *this = ChildList(other);
        return *this;
    }
    ChildList(ChildList&&) noexcept = default;
    ChildList& operator=(ChildList&&) noexcept = default;

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] const std::int32_t* data() const noexcept { return buf_.data() + head_; }
    [[nodiscard]] const_iterator begin() const noexcept { return data(); }
    [[nodiscard]] const_iterator end() const noexcept { return data() + size_; }
    [[nodiscard]] const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
    [[nodiscard]] const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
    [[nodiscard]] std::int32_t operator[](std::size_t i) const noexcept { return data()[i]; }
    [[nodiscard]] std::int32_t front() const noexcept { return data()[0]; }
    [[nodiscard]] std::int32_t back() const noexcept { return data()[size_ - 1]; }
    [[nodiscard]] std::vector<std::int32_t> to_vector() const { return {begin(), end()}; }

    // Puts the id at index `pos` (clamped to the end).
    void insert(std::size_t pos, std::int32_t id) {
        pos = std::min(pos, size_);
        // The shorter side moves; when its end of the array is full the
        // window is laid out again, so that a run of additions at one end
        // never shifts the whole list once per child.
        std::int32_t* d = buf_.data() + head_;
        if (pos < size_ - pos) {
            if (head_ == 0) return relayout(pos, id);
            std::memmove(d - 1, d, pos * sizeof(std::int32_t));
            --head_;
        } else {
            if (head_ + size_ == buf_.size()) return relayout(pos, id);
            std::memmove(d + pos + 1, d + pos, (size_ - pos) * sizeof(std::int32_t));
        }
        buf_[head_ + pos] = id;
        ++size_;
    }
    // Takes out the id at index `pos` (< size()).
    void erase(std::size_t pos) noexcept {
        std::int32_t* d = buf_.data() + head_;
        if (pos < size_ - 1 - pos) {
            std::memmove(d + 1, d, pos * sizeof(std::int32_t));
            ++head_;
        } else {
            std::memmove(d + pos, d + pos + 1, (size_ - 1 - pos) * sizeof(std::int32_t));
        }
        --size_;
    }
    void clear() noexcept {
        head_ = 0;
        size_ = 0;
    }
    void assign(const std::vector<std::int32_t>& ids) {
        buf_ = ids;
        head_ = 0;
        size_ = ids.size();
    }

    friend bool operator==(const ChildList& a, const ChildList& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const ChildList& a, const std::vector<std::int32_t>& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

  private:
    // A new array with the id at `pos`, the children centred in it.
    void relayout(std::size_t pos, std::int32_t id) {
        const std::size_t count = size_ + 1;
        std::vector<std::int32_t> next(std::max<std::size_t>(2 * count, 8));
        const std::size_t head = (next.size() - count) / 2;
        std::copy(begin(), begin() + pos, next.begin() + static_cast<std::ptrdiff_t>(head));
        next[head + pos] = id;
        std::copy(begin() + pos, end(), next.begin() + static_cast<std::ptrdiff_t>(head + pos + 1));
        buf_ = std::move(next);
        head_ = head;
        size_ = count;
    }

    std::vector<std::int32_t> buf_;
    std::size_t head_ = 0;  // index in buf_ of the first child
    std::size_t size_ = 0;
};

}  // namespace tarnweave::translate
