// Buffer jobs: the records that travel between the server thread and the
// buffer-job worker ("nrt").
//
// Buffer commands never touch the audio thread: each one becomes an NrtJob
// that the worker performs off the real-time path (the offline renderer runs
// the same jobs inline). Jobs hold shared references to the buffers they read,
// so the worker can read them while the engine keeps playing them; the
// resulting Buffer is installed by the server afterwards.
//
// The reply routing of a request is a template parameter: the worker carries
// it through untouched, and the offline renderer, which answers nobody, never
// needs one.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "src/dsp/buffer.hpp"
#include "src/dsp/gen_command.hpp"

namespace tarnweave::server {

namespace nrt {

// A new zeroed buffer of this shape.
struct Alloc {
    std::uint64_t frames = 0;
    std::uint64_t channels = 0;
    double sample_rate = 0.0;
};
// A new buffer read from a sound file. num_frames below 1 reads to the end of
// the file; a larger count is cut to what the file holds.
struct AllocRead {
    std::string path;
    std::uint64_t file_start = 0;
    std::int64_t num_frames = 0;
};
// File frames read into a copy of the slot's buffer from frame buf_start on.
struct ReadInto {
    std::string path;
    dsp::BufferRef buffer;
    std::uint64_t file_start = 0;
    std::int64_t num_frames = -1;
    std::uint64_t buf_start = 0;
};
// Buffer frames written to a WAV file; the worker checks sample_format
// ("int16", "int24", "float", "float32").
struct Write {
    std::string path;
    std::string sample_format;
    dsp::BufferRef buffer;
    std::int64_t num_frames = -1;
    std::uint64_t start_frame = 0;
};
// A fill command applied to the buffer.
struct Gen {
    dsp::GenCommand command;
    dsp::BufferRef buffer;
};
// The slot emptied.
struct Free {};

}  // namespace nrt

// One buffer job; the variant index is the job's number
// (0 Alloc, 1 AllocRead, 2 ReadInto, 3 Write, 4 Gen, 5 Free).
struct NrtJob {
    using Alloc = nrt::Alloc;
    using AllocRead = nrt::AllocRead;
    using ReadInto = nrt::ReadInto;
    using Write = nrt::Write;
    using Gen = nrt::Gen;
    using Free = nrt::Free;
    using Variant = std::variant<Alloc, AllocRead, ReadInto, Write, Gen, Free>;

    Variant v;

    template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, NrtJob>) NrtJob(T&& alt)
        : v(std::forward<T>(alt)) {}  // NOLINT: records convert implicitly

    [[nodiscard]] std::size_t tag() const noexcept { return v.index(); }
};

// A job as submitted to the worker, with what the server needs to answer it.
// Client is the sender's identity (the server's ClientId).
template <typename Client>
struct NrtRequest {
    NrtJob job;
    std::string address;  // the command address, used in the eventual reply
    std::uint32_t bufnum = 0;
    Client client;
    std::uint64_t seq = 0;  // the submitter's number for the request, carried to its result
};

namespace nrt {

// The outcomes of a finished job.
struct Failed {
    std::string text;  // the job's error text, answered with "/fail"
};
struct NewBuffer {
    dsp::BufferRef buffer;  // to be installed in the slot
};
struct Cleared {};  // the slot is to be emptied
struct Written {};  // the file was written; the slot is unchanged

}  // namespace nrt

template <typename Client>
struct NrtResult {
    using Outcome = std::variant<nrt::Failed, nrt::NewBuffer, nrt::Cleared, nrt::Written>;

    Outcome outcome;
    Client client;
    std::string address;
    std::int32_t bufnum = 0;  // checked against the table size when the job was parsed
    std::uint64_t seq = 0;    // the request's
};

}  // namespace tarnweave::server
