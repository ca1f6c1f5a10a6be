// Lock-free single-producer single-consumer ring of preallocated slots.
//
// The ring is split into a sending end and a receiving end, each used by
// exactly one thread. Storage is a power of two of slots so that positions are
// masked instead of divided, while the logical capacity is exactly the one
// asked for. Positions run freely as 64-bit counters and never wrap in practice.
//
// Whatever is still queued when the last end is dropped is destroyed with the
// ring, on the thread that drops it.
#pragma once

#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/large_alloc.hpp"

namespace tarnweave {

inline constexpr std::size_t kCacheLine = 64;

template <typename T>
class SpscRing {
    static_assert(std::is_nothrow_move_constructible_v<T>, "ring elements move without throwing");

  public:
    explicit SpscRing(std::size_t capacity)
        : capacity_(capacity == 0 ? 1 : capacity),
          mask_(std::bit_ceil(capacity_) - 1),
          slots_(static_cast<Slot*>(allocate_large(storage_bytes(), alignof(Slot)))) {
        // Touch every slot now, on the thread that builds the ring, so that
        // the first pass of the audio thread over a fresh page costs no fault.
        std::memset(static_cast<void*>(slots_), 0, storage_bytes());
    }

    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    ~SpscRing() {
        std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        for (; head != tail; ++head) slot(head)->~T();
        free_large(slots_, storage_bytes(), alignof(Slot));
    }

    // Producer side. Moves `value` in and returns true, or leaves it untouched
    // and returns false when the ring is full.
    [[nodiscard]] bool try_push(T& value) noexcept {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_cache_ >= capacity_) {
            head_cache_ = head_.load(std::memory_order_acquire);
            if (tail - head_cache_ >= capacity_) return false;
        }
        new (slot(tail)) T(std::move(value));
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer side.
    [[nodiscard]] std::optional<T> try_pop() noexcept {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_cache_) {
            tail_cache_ = tail_.load(std::memory_order_acquire);
            if (head == tail_cache_) return std::nullopt;
        }
        T* p = slot(head);
        std::optional<T> out(std::move(*p));
        p->~T();
        head_.store(head + 1, std::memory_order_release);
        return out;
    }

    // Consumer side: hands every queued element to `f` in place, in order,
    // each destroyed and its slot given back right after; returns how many.
    // Elements pushed while this runs are taken too. No element is copied,
    // so a small one costs no round trip through a temporary.
    template <typename F>
    std::size_t drain(F&& f) {
        std::size_t head = head_.load(std::memory_order_relaxed);
        std::size_t taken = 0;
        for (;; ++head, ++taken) {
            if (head == tail_cache_) {
                tail_cache_ = tail_.load(std::memory_order_acquire);
                if (head == tail_cache_) return taken;
            }
            T* p = slot(head);
            f(*p);
            p->~T();
            head_.store(head + 1, std::memory_order_release);
        }
    }

    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

    // Producer side: how many elements this end has pushed in all; exact on
    // the producer's thread, which alone moves it.
    [[nodiscard]] std::size_t pushed() const noexcept { return tail_.load(std::memory_order_relaxed); }

    // Approximate when read from a thread other than the two ends.
    [[nodiscard]] std::size_t size() const noexcept {
        return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
    }

  private:
    struct alignas(T) Slot {
        unsigned char bytes[sizeof(T)];
    };
    [[nodiscard]] std::size_t storage_bytes() const noexcept { return (mask_ + 1) * sizeof(Slot); }
    T* slot(std::size_t pos) noexcept { return std::launder(reinterpret_cast<T*>(&slots_[pos & mask_])); }

    const std::size_t capacity_;
    const std::size_t mask_;
    Slot* const slots_;

    // Written by the consumer (release after a slot is emptied), read by the
    // producer (acquire before reusing that slot).
    alignas(kCacheLine) std::atomic<std::size_t> head_{0};
    std::size_t tail_cache_ = 0;  // consumer's private copy of tail_

    // Written by the producer (release after a slot is filled), read by the
    // consumer (acquire before reading that slot).
    alignas(kCacheLine) std::atomic<std::size_t> tail_{0};
    std::size_t head_cache_ = 0;  // producer's private copy of head_
};

// The two ends of one ring; each end belongs to one thread.
template <typename T>
class RingSender {
  public:
    RingSender() = default;
    explicit RingSender(std::shared_ptr<SpscRing<T>> ring) : ring_(std::move(ring)) {}
    [[nodiscard]] bool try_push(T& value) noexcept { return ring_->try_push(value); }
    [[nodiscard]] std::size_t pushed() const noexcept { return ring_->pushed(); }
    [[nodiscard]] std::size_t capacity() const noexcept { return ring_->capacity(); }
    [[nodiscard]] std::size_t size() const noexcept { return ring_->size(); }

  private:
    std::shared_ptr<SpscRing<T>> ring_;
};

template <typename T>
class RingReceiver {
  public:
    RingReceiver() = default;
    explicit RingReceiver(std::shared_ptr<SpscRing<T>> ring) : ring_(std::move(ring)) {}
    [[nodiscard]] std::optional<T> try_pop() noexcept { return ring_->try_pop(); }
    template <typename F>
    std::size_t drain(F&& f) {
        return ring_->drain(std::forward<F>(f));
    }
    [[nodiscard]] std::size_t capacity() const noexcept { return ring_->capacity(); }
    [[nodiscard]] std::size_t size() const noexcept { return ring_->size(); }
    explicit operator bool() const noexcept { return static_cast<bool>(ring_); }

  private:
    std::shared_ptr<SpscRing<T>> ring_;
};

template <typename T>
std::pair<RingSender<T>, RingReceiver<T>> make_ring(std::size_t capacity) {
    auto ring = std::make_shared<SpscRing<T>>(capacity);
    return {RingSender<T>(ring), RingReceiver<T>(ring)};
}

}  // namespace tarnweave
