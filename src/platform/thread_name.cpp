/*
 * Shortens a name until the kernel accepts it, then gives it to a thread and logs a refusal.
 */
#include "src/platform/thread_name.hpp"

#include <cstring>

#include "core/format.hpp"
#include "src/logging/logging.hpp"

namespace tarnweave::engine {

namespace {
constexpr std::string_view kProductPrefix = "tarnweave-";
constexpr std::string_view kShortPrefix = "tw-";
constexpr std::string_view kTarget = "tarnweave::server";
}  // namespace

std::string kernel_thread_name(std::string_view name) {
    if (name.size() <= kMaxThreadName) return std::string(name);
    std::string shorter(name);
    // The swap saves 7 bytes: `tarnweave-tcp-accept` goes from 20 to 13 and needs no cut.
    if (name.starts_with(kProductPrefix))
        shorter = std::string(kShortPrefix) + std::string(name.substr(kProductPrefix.size()));
    if (shorter.size() > kMaxThreadName) shorter.resize(kMaxThreadName);
    return shorter;
}

bool name_thread(pthread_t thread, std::string_view name) {
    const std::string kernel_name = kernel_thread_name(name);
    const int rc = pthread_setname_np(thread, kernel_name.c_str());
    if (rc == 0) return true;
    // This call returns its error number and leaves errno alone, hence `rc` in the text.
    logging::log_warn(kTarget, "cannot name thread " + fmt::quoted(kernel_name) + ": " + std::strerror(rc));
    return false;
}

}  // namespace tarnweave::engine
