// Storage for large tables: rings, node slots, whole files read at once.
//
// Such a table is filled soon after it is made, and the first touch of each
// 4 KiB page costs a fault; on virtual machines a fault costs as much as
// rendering thousands of samples. A large table is therefore mapped on its
// own, aligned to 2 MiB and marked for transparent huge pages, so that where
// the kernel grants them it faults in once per 2 MiB. Where it does not, the
// table behaves like any other mapping. Small tables use the ordinary heap.
#pragma once

#include <cstddef>
#include <new>

namespace tarnweave {

// Tables from this size on are mapped on their own; their mapping is
// rounded up to whole 2 MiB pages.
inline constexpr std::size_t kLargeTableBytes = std::size_t{1} << 20;

// `bytes` of storage aligned to `align` (at most 4096), for the caller to
// fill. Throws std::bad_alloc when there is no memory.
void* allocate_large(std::size_t bytes, std::size_t align);
// Gives back storage from allocate_large with the same size and alignment.
void free_large(void* p, std::size_t bytes, std::size_t align) noexcept;

// For a process that builds most of its memory soon and keeps it to the
// end, as the offline renderer does: the next `bytes` (at most 31 MiB) of
// malloc's heap are marked for transparent huge pages, and blocks up to
// 32 MiB come from the heap rather than from mappings of their own, so that
// the heap's first touches fault once per 2 MiB instead of once per 4 KiB.
// The heap is no longer trimmed below 64 MiB. Only advice, like a large
// table's: without huge pages the heap works as before.
void reserve_huge_page_heap(std::size_t bytes) noexcept;

// A standard allocator over allocate_large, for containers of large tables.
template <typename T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() noexcept = default;
    template <typename U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}  // NOLINT
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_large(n * sizeof(T), alignof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { free_large(p, n * sizeof(T), alignof(T)); }
    template <typename U>
    friend bool operator==(const LargeAllocator&, const LargeAllocator<U>&) noexcept {
        return true;
    }
};

}  // namespace tarnweave
