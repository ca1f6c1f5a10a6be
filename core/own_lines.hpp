// Heap objects on cache lines of their own.
//
// A synth and its UGens are small objects that the rendering thread writes
// every block (phases, envelope positions, flags). Allocated one after
// another, neighbouring synths' objects share cache lines, and when those
// synths render on different threads (children of a parallel group), both
// threads write the same lines every block and pass them back and forth.
// Deriving from OwnLines starts each object on a line and pads it to whole
// lines. The alignment is done by hand over a plain allocation, the raw
// pointer kept in the word before the object: an aligned allocation splits
// chunks inside the allocator, which makes building a synth dearer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace tarnweave {

struct OwnLines {
    static constexpr std::size_t kLine = 64;

    static void* operator new(std::size_t size) {
        const std::size_t padded = (size + kLine - 1) & ~(kLine - 1);
        void* raw = ::operator new(padded + kLine + sizeof(void*));
        const auto after_word = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
        auto* object = reinterpret_cast<void**>((after_word + kLine - 1) & ~std::uintptr_t{kLine - 1});
        object[-1] = raw;
        return object;
    }
    static void operator delete(void* object) noexcept {
        if (object != nullptr) ::operator delete(static_cast<void**>(object)[-1]);
    }
};

}  // namespace tarnweave
