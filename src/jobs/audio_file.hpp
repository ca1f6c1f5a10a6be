// Sound files into buffers.
//
// Files whose extension is "wav" or "wave" (any case) go through our WAV
// reader, which seeks straight to the window asked for. Everything else goes
// through FFmpeg: the container is probed from the file's bytes (the
// extension only a hint), the best audio stream is decoded whole to
// interleaved f32, and the window is cut out afterwards. Nested opens that
// some demuxers attempt (playlists, image sequences) are refused: one path
// reads one file.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "src/dsp/buffer.hpp"

namespace tarnweave::nrt {

// A new buffer with frames [start, start + n) of the file, where
// start = min(start_frame, frames) and n is what remains after start when
// frame_count <= 0, else min(frame_count, what remains). Every error text
// begins with the path and ": ". With `stop`, the read looks at it between
// chunks and fails with "{path}: stopped" once it is raised.
Result<dsp::BufferRef> read_audio(const std::string& path, std::uint64_t start_frame,
                                  std::int64_t frame_count, const std::atomic<bool>* stop = nullptr);

}  // namespace tarnweave::nrt
