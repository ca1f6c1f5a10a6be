// Opening and reading files that a client names, without ever waiting on them.
//
// A path from a request may name a FIFO (whose open waits for the other end),
// a device that never ends ("/dev/zero") or one whose reads wait for input.
// Threads that serve many clients (the server thread, the buffer-job worker)
// must not be held by any of these, so they take only regular files: the
// open itself does not wait (O_NONBLOCK), anything but a regular file is
// refused, and whole-file reads stop at a ceiling.
//
// Files of the kernel's pseudo file systems (proc, sys, the device file
// system and their kin) are refused too, whatever their type says: reading
// one can hand out the state of a process or of the machine, writing one
// changes it ("comm" of a thread in /proc renames it), and their sizes say
// nothing about what a read returns.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace tarnweave {

// The text for a path that names something other than a regular file or a
// directory.
inline constexpr const char* kNotRegularFile = "not a regular file";

// The text for a regular file of a kernel pseudo file system.
inline constexpr const char* kPseudoFile = "not a regular file: it is on a kernel pseudo file system";

// Opens `path` with `flags` (O_CLOEXEC is added) when it names a regular
// file, or creates one with O_CREAT; the descriptor, in blocking mode. A
// directory answers the system's text for EISDIR, anything else that is not
// a regular file (a FIFO, a device, a socket) `kNotRegularFile`; other
// failures the system's text. A file on a kernel pseudo file system answers
// `kPseudoFile`. O_TRUNC takes effect only once the file has passed these
// checks.
Result<int> open_regular_file(const std::string& path, int flags, mode_t mode = 0);

// Whether the open file `fd` is a regular file of a kernel pseudo file
// system, for writers that take other kinds of files (a pipe) as they are.
bool regular_file_of_pseudo_fs(int fd);
// The same for the file at `path` (false when it cannot be looked at), for
// files another program is to open.
bool regular_file_of_pseudo_fs(const std::string& path);

// The whole regular file at `path`; a file of more than `max_bytes` is
// refused ("larger than {} bytes") after reading at most one byte past it.
Result<std::string> read_regular_file(const std::string& path, std::uint64_t max_bytes);

}  // namespace tarnweave
