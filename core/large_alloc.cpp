#include "core/large_alloc.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace tarnweave {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

constexpr std::size_t round_up(std::size_t bytes, std::size_t to) noexcept {
    return (bytes + to - 1) / to * to;
}

}  // namespace

void* allocate_large(std::size_t bytes, std::size_t align) {
    if (bytes < kLargeTableBytes) return ::operator new(bytes, std::align_val_t{align});
    if (bytes > static_cast<std::size_t>(PTRDIFF_MAX) - 2 * kHugePage) throw std::bad_alloc();
    // Map one huge page more than needed and cut the mapping back to an
    // aligned run of whole huge pages.
    const std::size_t size = round_up(bytes, kHugePage);
    const std::size_t mapped = size + kHugePage;
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = round_up(start, kHugePage);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t end = aligned + size;
    if (start + mapped > end) ::munmap(reinterpret_cast<void*>(end), start + mapped - end);
    void* p = reinterpret_cast<void*>(aligned);
    // Only advice: without transparent huge pages the mapping works as is.
    ::madvise(p, size, MADV_HUGEPAGE);
    return p;
}

void free_large(void* p, std::size_t bytes, std::size_t align) noexcept {
    if (p == nullptr) return;
    if (bytes < kLargeTableBytes) {
        ::operator delete(p, std::align_val_t{align});
        return;
    }
    ::munmap(p, round_up(bytes, kHugePage));
}

void reserve_huge_page_heap(std::size_t bytes) noexcept {
    // Blocks up to 32 MiB (malloc's largest setting) come from the heap, and
    // the heap is not given back below 64 MiB.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    bytes = std::min<std::size_t>(bytes, std::size_t{31} << 20);
    // One block of `bytes` grows the heap's top past the reserve and touches
    // only its ends: its header below `lo` and the new top's above `hi`.
    void* block = ::malloc(bytes);
    if (block == nullptr) return;
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t lo = round_up(at + 64, kHugePage);
    const std::uintptr_t hi = (at + bytes) / kHugePage * kHugePage;
    if (hi <= lo) {
        ::free(block);
        return;
    }
    ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
    // Cut back to end just below `lo` and kept for the life of the process:
    // the rest of the 4 KiB-paged stretch the heap was in stays unused
    // (address space only), so the blocks made from here on start on a huge
    // page.
    [[maybe_unused]] static void* kept = nullptr;  // reachable, for leak checkers
    kept = ::realloc(block, lo - at - 8);
}

}  // namespace tarnweave
