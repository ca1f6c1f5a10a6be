#include "src/jobs/nrt.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "src/jobs/audio_file.hpp"
#include "src/platform/rt.hpp"
#include "src/soundfile/wav.hpp"

namespace tarnweave::server::nrt {

namespace {

namespace files = ::tarnweave::nrt;

std::string shape_text(std::uint64_t frames, std::uint64_t channels) {
    return std::to_string(frames) + " frames x " + std::to_string(channels) + " channels";
}

std::string out_of_memory(std::uint64_t frames, std::uint64_t channels) {
    return "out of memory for a buffer of " + shape_text(frames, channels);
}

NrtOutcome failed(std::string text) {
    return Failed{std::move(text)};
}

// Samples a job copies or writes between two looks at its stop flag (16 MiB).
constexpr std::size_t kSliceSamples = std::size_t{1} << 22;

bool stopped(const std::atomic<bool>* stop) noexcept {
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

NrtOutcome alloc(const Alloc& job, const std::atomic<bool>* stop) {
    // The ledger first, so that a buffer past it is refused before its
    // memory is asked for (the shape is checked by zeroed_samples).
    std::optional<dsp::BufferReservation> room;
    if (job.channels == 0 || job.frames <= kMaxBufferSamples / job.channels) room.emplace(job.frames * job.channels);
    auto samples = zeroed_samples(job.frames, job.channels, stop);
    if (!samples) return failed(samples.error());
    return NewBuffer{
        dsp::Buffer::make(std::move(samples).value(), job.channels, job.frames, job.sample_rate)};
}

NrtOutcome read(const AllocRead& job, const std::atomic<bool>* stop) {
    auto buffer = files::read_audio(job.path, job.file_start, job.num_frames, stop);
    if (!buffer) return failed(buffer.error());
    return NewBuffer{std::move(buffer).value()};
}

NrtOutcome read_into(const ReadInto& job, const std::atomic<bool>* stop) {
    if (!job.buffer) return failed("no buffer to read into");
    auto from_file = files::read_audio(job.path, job.file_start, job.num_frames, stop);
    if (!from_file) return failed(from_file.error());
    const dsp::Buffer& slot = *job.buffer;
    const dsp::Buffer& file = *from_file.value();
    if (file.channels != slot.channels) {
        return failed("channel count mismatch: buffer has " + std::to_string(slot.channels) + ", " +
                      job.path + " has " + std::to_string(file.channels));
    }
    const dsp::BufferReservation room(slot.samples.size());
    // The slot's samples copied a slice at a time.
    std::vector<float> copy;
    copy.reserve(slot.samples.size());
    for (std::size_t at = 0; at < slot.samples.size();) {
        if (stopped(stop)) return failed(std::string(kStoppedText));
        const std::size_t n = std::min(kSliceSamples, slot.samples.size() - at);
        copy.insert(copy.end(), slot.samples.begin() + static_cast<std::ptrdiff_t>(at),
                    slot.samples.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    const std::uint64_t n =
        job.buf_start >= slot.frames ? 0 : std::min<std::uint64_t>(file.frames, slot.frames - job.buf_start);
    const std::size_t ch = slot.channels;
    if (n > 0) {
        std::copy_n(file.samples.begin(), n * ch,
                    copy.begin() + static_cast<std::ptrdiff_t>(job.buf_start * ch));
    }
    return NewBuffer{dsp::Buffer::make(std::move(copy), slot.channels, slot.frames, file.sample_rate)};
}

NrtOutcome write(const Write& job, const std::atomic<bool>* stop) {
    auto format = files::wav_format(job.sample_format);
    if (!format) return failed(format.error());
    if (!job.buffer) return failed("no buffer to write");
    const dsp::Buffer& b = *job.buffer;
    const std::uint64_t start = std::min<std::uint64_t>(job.start_frame, b.frames);
    const std::uint64_t left = b.frames - start;
    const std::uint64_t n =
        job.num_frames <= 0 ? left : std::min(static_cast<std::uint64_t>(job.num_frames), left);

    // The writer's texts already begin with the path and ": ".
    auto writer =
        files::WavWriter::create(job.path, files::WavSpec{b.channels, header_rate(b.sample_rate), *format},
                                 files::WavWriter::Target::regular_file);
    if (!writer) return failed(writer.error());
    const std::span<const float> frames(b.samples.data() + start * b.channels, n * b.channels);
    for (std::size_t at = 0; at < frames.size();) {
        if (stopped(stop)) return failed(std::string(kStoppedText));
        const std::size_t step = std::min(kSliceSamples, frames.size() - at);
        if (Status s = writer->write(frames.subspan(at, step)); !s) return failed(s.error());
        at += step;
    }
    if (Status s = writer->finish(); !s) return failed(s.error());
    return Written{};
}

NrtOutcome gen(const Gen& job, const std::atomic<bool>* stop) {
    if (!job.buffer) return failed("no buffer to fill");
    if (Status s = dsp::check_gen_work(job.command, *job.buffer); !s) return failed(s.error());
    const dsp::BufferReservation room(job.buffer->samples.size());  // a fill keeps the buffer's shape
    dsp::BufferRef filled = job.command.apply(*job.buffer, stop);
    if (!filled) return failed(std::string(kStoppedText));
    return NewBuffer{std::move(filled)};
}

// The text for a job that ran out of memory half-way, naming the buffer it
// was building.
std::string out_of_memory_for(const NrtJob& job) {
    return std::visit(
        [](const auto& j) -> std::string {
            using J = std::decay_t<decltype(j)>;
            if constexpr (std::is_same_v<J, Alloc>) {
                return out_of_memory(j.frames, j.channels);
            } else if constexpr (std::is_same_v<J, AllocRead>) {
                return j.path + ": out of memory";
            } else if constexpr (std::is_same_v<J, Free>) {
                return "out of memory";
            } else {
                return j.buffer ? out_of_memory(j.buffer->frames, j.buffer->channels) : "out of memory";
            }
        },
        job.v);
}

}  // namespace

std::uint32_t header_rate(double rate) noexcept {
    if (!(rate > 0.0)) return 0;
    if (rate >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rate);
}

Result<std::vector<float>> zeroed_samples(std::uint64_t frames, std::uint64_t channels,
                                          const std::atomic<bool>* stop) {
    // frames × channels checked by division, so the product never wraps.
    if (channels != 0 && frames > kMaxBufferSamples / channels) {
        return error("buffer too large: " + shape_text(frames, channels));
    }
    const std::uint64_t count = frames * channels;
    try {
        // Zeroed a slice at a time into room taken at once, so that a stop
        // ends a zeroing of gigabytes within a slice. With memory locked the
        // room is not filled with resident pages as it is taken (that would
        // be the whole zeroing's work in one call the flag cannot end): its
        // pages are locked as the slices touch them.
        std::vector<float> samples;
        if (count >= kSliceSamples) {
            rt::lock_future_on_fault(true);
            struct Restore {
                ~Restore() { rt::lock_future_on_fault(false); }
            } restore;
            samples.reserve(static_cast<std::size_t>(count));
        } else {
            samples.reserve(static_cast<std::size_t>(count));
        }
        while (samples.size() < count) {
            if (stopped(stop)) return error(std::string(kStoppedText));
            samples.resize(samples.size() + std::min<std::size_t>(kSliceSamples, count - samples.size()));
        }
        return samples;
    } catch (const std::bad_alloc&) {
        return error(out_of_memory(frames, channels));
    } catch (const std::length_error&) {
        return error("buffer too large: " + shape_text(frames, channels));
    }
}

NrtOutcome run_job(NrtJob job, const std::atomic<bool>* stop) {
    try {
        NrtOutcome outcome = std::visit(
            [stop](const auto& j) -> NrtOutcome {
                using J = std::decay_t<decltype(j)>;
                if constexpr (std::is_same_v<J, Alloc>) {
                    return alloc(j, stop);
                } else if constexpr (std::is_same_v<J, AllocRead>) {
                    return read(j, stop);
                } else if constexpr (std::is_same_v<J, ReadInto>) {
                    return read_into(j, stop);
                } else if constexpr (std::is_same_v<J, Write>) {
                    return write(j, stop);
                } else if constexpr (std::is_same_v<J, Gen>) {
                    return gen(j, stop);
                } else {
                    return Cleared{};
                }
            },
            job.v);
        // A job that failed while being stopped (a file read cut short among
        // them) was abandoned, whatever its own text says.
        if (std::holds_alternative<Failed>(outcome) && stopped(stop)) return failed(std::string(kStoppedText));
        return outcome;
    } catch (const dsp::HeldFull& full) {
        return failed(full.what());
    } catch (const std::bad_alloc&) {
        return failed(out_of_memory_for(job));
    } catch (const std::length_error&) {
        return failed(out_of_memory_for(job));
    }
}

}  // namespace tarnweave::server::nrt
