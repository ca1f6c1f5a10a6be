// Where a large Faust instance's memory comes from.
//
// libfaust allocates an instance's state (its delay lines and tables among
// it) in one calloc of its own. With the process's memory locked, that one
// call fills every page of tens of megabytes on the server thread. While an
// `InstanceMemoryScope` is open on a thread, a calloc libfaust makes there
// of at least the scope's size is served by a late-resident block instead
// (src/platform/resident.hpp): mapped at once, its pages brought in by a
// background thread. The block's free comes back here too.
//
// libfaust's own references to calloc and free are pointed here once, when
// the library is loaded (route_instance_allocations); every other call goes
// on to the allocator they named before.
#pragma once

#include <cstddef>
#include <memory>

#include "src/platform/resident.hpp"

namespace tarnweave::faust {

// Points libfaust's calloc and free here; once, later calls return the
// first outcome. False when the library's references could not be found
// (instances are then allocated by libfaust as before).
bool route_instance_allocations() noexcept;

// True once libfaust's calloc and free come here.
[[nodiscard]] bool instance_allocations_routed() noexcept;

// On this thread, while it lives: libfaust's first calloc of at least
// `least` bytes is a late-resident block, handed out by `block()`.
class InstanceMemoryScope {
  public:
    explicit InstanceMemoryScope(std::size_t least) noexcept;
    ~InstanceMemoryScope();
    InstanceMemoryScope(const InstanceMemoryScope&) = delete;
    InstanceMemoryScope& operator=(const InstanceMemoryScope&) = delete;

    // The block the calloc was served from, or nullptr (none was asked for,
    // or the block could not be mapped and libfaust's allocator served it).
    [[nodiscard]] std::shared_ptr<rt::LateResident> block() const { return block_; }

  private:
    friend void* serve_calloc(std::size_t, std::size_t) noexcept;
    std::size_t least_;
    std::shared_ptr<rt::LateResident> block_;
    InstanceMemoryScope* outer_;
};

// How many late-resident blocks libfaust holds now (tests).
[[nodiscard]] std::size_t instance_blocks_held() noexcept;

}  // namespace tarnweave::faust
