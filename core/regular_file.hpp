// Opening and reading files that a client names, without ever waiting on them.
//
// A path from a request may name a FIFO (whose open waits for the other end),
// a device that never ends ("/dev/zero") or one whose reads wait for input.
// Threads that serve many clients (the server thread, the buffer-job worker)
// must not be held by any of these, so they take only regular files: the
// open itself does not wait (O_NONBLOCK), anything but a regular file is
// refused, and whole-file reads stop at a ceiling.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace tarnweave {

// The text for a path that names something other than a regular file or a
// directory.
inline constexpr const char* kNotRegularFile = "not a regular file";

// Opens `path` with `flags` (O_CLOEXEC is added) when it names a regular
// file, or creates one with O_CREAT; the descriptor, in blocking mode. A
// directory answers the system's text for EISDIR, anything else that is not
// a regular file (a FIFO, a device, a socket) `kNotRegularFile`; other
// failures the system's text.
Result<int> open_regular_file(const std::string& path, int flags, mode_t mode = 0);

// The whole regular file at `path`; a file of more than `max_bytes` is
// refused ("larger than {} bytes") after reading at most one byte past it.
Result<std::string> read_regular_file(const std::string& path, std::uint64_t max_bytes);

}  // namespace tarnweave
