#include "core/large_alloc.hpp"

#include <sys/mman.h>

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

}  // namespace tarnweave
