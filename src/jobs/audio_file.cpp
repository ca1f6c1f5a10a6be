/*
 * Turns a stretch of a sound file into a new buffer by one of two routes, chosen by read_audio
 * from the path's extension. The WAV route works out its window first and reads only those
 * samples; the other has to decode to the end before it knows how many frames there are, then
 * cuts. Both clamp the request with window_of and look at the stop flag before each chunk.
 */
#include "src/jobs/audio_file.hpp"

#include <algorithm>
#include <cstddef>
#include <new>
#include <span>
#include <vector>

#include "src/soundfile/sound_stream.hpp"
#include "src/soundfile/wav.hpp"

namespace tarnweave::nrt {

namespace {

Error fail(const std::string& path, const std::string& text) {
    return error(path + ": " + text);
}

struct Window {
    std::uint64_t start = 0;
    std::uint64_t frames = 0;
};

// A null flag means the read cannot be stopped. Relaxed order is enough because no other data is
// read on the strength of the flag.
bool stopped(const std::atomic<bool>* stop) noexcept {
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// A start past the end gives an empty window, not an error. With 100 frames, start 90 and count 50
// give {90, 10}; start 120 gives {100, 0}.
Window window_of(std::uint64_t frames, std::uint64_t start_frame, std::int64_t frame_count) {
    const std::uint64_t start = std::min(start_frame, frames);
    const std::uint64_t left = frames - start;
    const std::uint64_t n = frame_count <= 0 ? left : std::min(static_cast<std::uint64_t>(frame_count), left);
    return {start, n};
}

// ------------------------------------------------------------ WAV files

Result<dsp::BufferRef> read_wav(const std::string& path, std::uint64_t start_frame,
                                std::int64_t frame_count, const std::atomic<bool>* stop) {
    Result<WavReader> opened = WavReader::open(path);
    if (!opened) return fail(path, opened.error());
    WavReader& reader = *opened;
    const WavHeader& h = reader.header();
    const Window w = window_of(reader.frames(), start_frame, frame_count);
    if (Status s = reader.seek(w.start); !s) return fail(path, s.error());
    if (!reader.readable()) {
        return fail(path, "unsupported format " + std::string(kind_name(h.kind)) + "/" +
                              std::to_string(h.bits) + "-bit");
    }
    // Memory follows what the file holds, not what its header claims.
    const std::uint64_t total = w.frames * h.channels;
    // Held until the function returns, so it covers the samples while they are being read.
    const dsp::BufferReservation room(std::min(total, reader.available_samples()));
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(std::min(total, reader.available_samples())));
    constexpr std::size_t kStep = 1 << 16;
    while (samples.size() < total) {
        if (stopped(stop)) return fail(path, "stopped");
        const std::size_t old = samples.size();
        // The last step is cut to fit: a total of 100000 samples is read as 65536, then 34464.
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, total - old));
        samples.resize(old + step);
        Result<std::size_t> got = reader.read(std::span<float>(samples.data() + old, step));
        if (!got) return fail(path, got.error());
        // Drops the zeros that resize added beyond what was really read, so size() counts only
        // real samples.
        samples.resize(old + *got);
        if (*got < step) break;
    }
    // The buffer is made with w.frames frames, so fewer samples would not match its shape.
    if (samples.size() < total) return fail(path, "file ended early");
    return dsp::Buffer::make(std::move(samples), h.channels, static_cast<std::size_t>(w.frames),
                             static_cast<double>(h.sample_rate));
}

// ------------------------------------------------------------ other files

Result<dsp::BufferRef> read_decoded(const std::string& path, std::uint64_t start_frame,
                                    std::int64_t frame_count, const std::atomic<bool>* stop) {
    Result<SoundStream> opened = SoundStream::open(path);
    // Passed on without fail(), so the stream's text must itself begin with the path.
    if (!opened) return error(opened.error());
    SoundStream& stream = *opened;
    std::vector<float> samples;
    for (;;) {
        if (stopped(stop)) return fail(path, "stopped");
        Result<bool> more = stream.read(samples);
        if (!more) return error(more.error());
        if (!*more) break;
    }
    // Must come before the division below, which would otherwise divide by zero.
    if (stream.channels() == 0) return fail(path, "could not determine channel count");
    const std::size_t ch = stream.channels();
    const Window w = window_of(samples.size() / ch, start_frame, frame_count);
    std::vector<float> cut;
    // Moves the samples when the window is the whole file, which avoids a second copy. A trailing
    // partial frame forces the copy: 7 samples in 2 channels make 3 frames, and 6 is not 7.
    if (w.start == 0 && w.frames * ch == samples.size()) {
        cut = std::move(samples);
    } else {
        const auto first = samples.begin() + static_cast<std::ptrdiff_t>(w.start * ch);
        cut.assign(first, first + static_cast<std::ptrdiff_t>(w.frames * ch));
    }
    return dsp::Buffer::make(std::move(cut), ch, static_cast<std::size_t>(w.frames),
                             static_cast<double>(stream.sample_rate()));
}

}  // namespace

Result<dsp::BufferRef> read_audio(const std::string& path, std::uint64_t start_frame,
                                  std::int64_t frame_count, const std::atomic<bool>* stop) {
    try {
        if (wav_extension(path)) return read_wav(path, start_frame, frame_count, stop);
        // Only std::bad_alloc becomes an error here; other exceptions, such as std::length_error,
        // reach the caller.
        return read_decoded(path, start_frame, frame_count, stop);
    } catch (const std::bad_alloc&) {
        return fail(path, "out of memory");
    }
}

}  // namespace tarnweave::nrt
