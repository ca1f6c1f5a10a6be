// Thread names as the kernel keeps them.
//
// Linux stores at most 15 bytes of a thread's name and refuses a longer one
// outright. A name that fits is used as it is; a longer one that begins with
// the product word loses it for the short form "tw-": "tarnweave-dsp-10"
// becomes "tw-dsp-10", "tarnweave-tcp-accept" "tw-tcp-accept". Whatever is
// still too long keeps its first 15 bytes.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace tarnweave::engine {

inline constexpr std::size_t kMaxThreadName = 15;

// The name the kernel will accept for `name` (see above).
[[nodiscard]] std::string kernel_thread_name(std::string_view name);

// Names `thread` with `kernel_thread_name(name)`; a refusal is logged as a
// warning naming the thread and the reason. Returns whether the name took.
bool name_thread(pthread_t thread, std::string_view name);

}  // namespace tarnweave::engine
