// Sound files decoded piece by piece, for readers that must not hold a whole
// file (the disk-streaming UGens) and for the buffer reader, which collects
// the pieces.
//
// The same files as the buffer reader: "wav" or "wave" extension (any case)
// through our WAV reader, everything else through FFmpeg, the container
// probed from the file's bytes with the extension only a hint, the best
// audio stream decoded packet by packet to interleaved f32. Nested opens that
// some demuxers attempt (playlists, image sequences) are refused: one path
// reads one file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tarnweave::nrt {

class SoundStream {
  public:
    // Opens and probes the file and readies the decoder. Errors begin with
    // the path and ": ": the system's text, the decoder's text, "no audio
    // track", "default track is not audio", "no decoder for <codec>", a WAV
    // layout the reader cannot decode ("unsupported format Float/64-bit"),
    // or "FFmpeg is not available: ..." when a file needs the decoder and
    // its libraries cannot be loaded (WAV files never load them).
    static Result<SoundStream> open(const std::string& path);

    SoundStream(SoundStream&&) noexcept;
    SoundStream& operator=(SoundStream&&) noexcept;
    SoundStream(const SoundStream&) = delete;
    SoundStream& operator=(const SoundStream&) = delete;
    ~SoundStream();

    // Channels of the decoded samples: from the header or the codec
    // parameters; 0 while unknown (some containers state it only in the
    // packets, and the first decoded frame then sets it).
    [[nodiscard]] std::size_t channels() const noexcept;
    // Frames per second, 0 while unknown.
    [[nodiscard]] int sample_rate() const noexcept;

    // Appends the next piece of interleaved samples (whole frames; possibly
    // none, as for a packet of another stream or a corrupt packet, which is
    // skipped) and returns true, or returns false at the end of the stream,
    // appending nothing. A read or decoding error is returned as "path: text";
    // the stream is not read again after it.
    Result<bool> read(std::vector<float>& out);

  private:
    struct Impl;
    explicit SoundStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Does `path` go through the WAV reader ("wav" or "wave" extension, any case)?
[[nodiscard]] bool wav_extension(const std::string& path);

}  // namespace tarnweave::nrt
