// Shared file mappings that another process may cut short.
//
// A page of a shared file mapping that lies past the file's end raises
// SIGBUS when touched, and any process allowed to write the file can
// truncate it at any moment. A guarded mapping survives that: a SIGBUS at
// an address inside it replaces the whole mapping with private zeroed pages
// of the same size and protection (one mmap over it, from the handler), the
// faulting access is retried on them, and the guard reports the mapping as
// cut off. What the process writes there from then on stays private and
// harmless; nothing of the file is seen again. A SIGBUS anywhere else goes
// on as it would have: to the handler that was installed before the first
// guard, else to the default action, which ends the process.
//
// The handler is installed with the first guard and stays. The ranges live
// in a fixed table of atomics, which the handler reads without locking or
// allocating.
#pragma once

#include <cstddef>
#include <memory>

#include "core/result.hpp"

namespace tarnweave::platform {

class GuardedMapping {
  public:
    // Guards [base, base + length), a shared read-write mapping of a file.
    // Fails when the handler cannot be installed or every slot of the table
    // is taken.
    static Result<std::unique_ptr<GuardedMapping>> guard(void* base, std::size_t length);
    // Stops guarding: call before the range is unmapped.
    ~GuardedMapping();
    GuardedMapping(const GuardedMapping&) = delete;
    GuardedMapping& operator=(const GuardedMapping&) = delete;

    // Whether a fault replaced the mapping with private pages. Never turns
    // back; safe from any thread.
    [[nodiscard]] bool cut_off() const noexcept;

  private:
    explicit GuardedMapping(std::size_t slot) noexcept : slot_(slot) {}
    std::size_t slot_;
};

// How many mappings may be guarded at once.
inline constexpr std::size_t kGuardedMappingSlots = 32;

}  // namespace tarnweave::platform
