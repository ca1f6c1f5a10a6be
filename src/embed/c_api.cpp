// The C functions of tarnweave_embed over the embedded server, the offline
// renderer and the sound-file reader. No exception leaves this file: each
// function that can throw runs through the exception barrier and reports
// what was thrown through its error text; closing, and the ring, bus and
// clock functions, call only code that throws nothing.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/c_guard.hpp"
#include "core/denormals.hpp"
#include "core/utf8.hpp"
#include "src/embed/tarnweave.hpp"
#include "src/embed/tarnweave_embed.h"
#include "src/jobs/audio_file.hpp"
#include "src/render/render.hpp"
#include "src/render/score.hpp"

using namespace tarnweave;

namespace {

// The message cut to err_len - 1 bytes and NUL-terminated.
void put_error(std::string_view text, char* err, size_t err_len) noexcept {
    if (err == nullptr || err_len == 0) return;
    const size_t n = std::min(text.size(), err_len - 1);
    std::memcpy(err, text.data(), n);
    err[n] = '\0';
}

// Puts what an exception said into the caller's error buffer.
auto reporter(char* err, size_t err_len) noexcept {
    return [err, err_len](const char* what) { put_error(what, err, err_len); };
}

// The refusal of a worker count past the ceiling, before anything starts.
std::optional<std::string> workers_fault(uint32_t workers) {
    if (workers <= embed::kMaxWorkers) return std::nullopt;
    return "workers must be at most " + std::to_string(embed::kMaxWorkers) + ", got " +
           std::to_string(workers);
}

// Where an array of no samples points: never read, never released.
float g_no_samples[1];

// A new array holding `samples`, or the shared empty one.
float* hand_over(std::span<const float> samples) {
    if (samples.empty()) return g_no_samples;
    float* out = new float[samples.size()];
    std::copy(samples.begin(), samples.end(), out);
    return out;
}

// The first ill-formed sequence of `s` (no overlong forms, no surrogates,
// nothing above U+10FFFF), described; nothing when all of it is UTF-8.
std::optional<std::string> utf8_fault(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const utf8::Sequence q = utf8::sequence(s, i);
        if (q.complete) {
            i += q.length;
            continue;
        }
        return std::string(q.cut ? "incomplete" : "invalid") + " sequence of " + std::to_string(q.length) +
               " byte(s) at byte " + std::to_string(i);
    }
    return std::nullopt;
}

}  // namespace

extern "C" {

uint32_t tarnweave_abi_version(void) {
    return embed::kAbiVersion;
}

Tarnweave* tarnweave_open(uint32_t workers, char* err, size_t err_len) {
    return c_guard<Tarnweave*>(
        nullptr,
        [&]() -> Tarnweave* {
            if (auto fault = workers_fault(workers)) {
                put_error(*fault, err, err_len);
                return nullptr;
            }
            auto opened = Tarnweave::open_with_data_dir(workers, std::nullopt);
            if (!opened) {
                put_error(opened.error(), err, err_len);
                return nullptr;
            }
            return opened.value().release();
        },
        reporter(err, err_len));
}

// No barrier can help here: an exception leaving a destructor ends the
// process wherever it is caught. The handle's destructor throws nothing.
void tarnweave_close(Tarnweave* h) {
    delete h;
}

int32_t tarnweave_send(Tarnweave* h, const uint8_t* data, size_t len) {
    if (h == nullptr || len == 0 || len > engine::Segment::kMaxRingPacket) return -1;
    return h->rings().send(std::span<const uint8_t>(data, len)) ? 0 : -1;
}

intptr_t tarnweave_poll(Tarnweave* h, uint8_t* buf, size_t cap) {
    if (h == nullptr) return -1;
    const auto r = h->rings().poll(std::span<uint8_t>(buf, cap));
    switch (r.kind) {
        case embed::RingEndpoint::Polled::Kind::empty:
            return 0;
        case embed::RingEndpoint::Polled::Kind::too_small:
            return -static_cast<intptr_t>(r.length);
        case embed::RingEndpoint::Polled::Kind::reply:
            return static_cast<intptr_t>(r.length);
    }
    return 0;
}

float tarnweave_ctl_get(Tarnweave* h, uint32_t index) {
    if (h == nullptr || index >= h->segment().control_bus_count()) return 0.0f;
    return std::atomic_ref<float>(h->segment().control_buses()[index]).load(std::memory_order_relaxed);
}

void tarnweave_ctl_set(Tarnweave* h, uint32_t index, float value) {
    if (h == nullptr || index >= h->segment().control_bus_count()) return;
    std::atomic_ref<float>(h->segment().control_buses()[index]).store(value, std::memory_order_relaxed);
}

double tarnweave_sample_rate(Tarnweave* h) {
    return h == nullptr ? 0.0 : h->segment().sample_rate();
}

uint64_t tarnweave_clock(Tarnweave* h) {
    return h == nullptr ? 0 : h->segment().frame_clock();
}

float* tarnweave_render(const uint8_t* score, size_t score_len, double sample_rate, uint32_t channels,
                        uint32_t workers, const uint64_t* seed, uint64_t* out_frames, uint64_t* out_events,
                        uint64_t* out_seed, char* err, size_t err_len) {
    // The render sets flush-to-zero and denormals-are-zero for its thread;
    // the guard gives the host its own modes back.
    const FlushDenormals restore_caller_modes;
    return c_guard<float*>(
        nullptr,
        [&]() -> float* {
            if (auto fault = workers_fault(workers)) {
                put_error(*fault, err, err_len);
                return nullptr;
            }
            const std::span<const uint8_t> bytes =
                score == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(score, score_len);
            // The caller's bytes stay put for the whole call: the score is read in place
            // and each event decoded as it is played.
            auto parsed = render::PackedScore::view(bytes);
            if (!parsed) {
                put_error(parsed.error(), err, err_len);
                return nullptr;
            }
            render::RenderOptions options;
            if (seed != nullptr) options.seed = *seed;
            options.sample_rate = sample_rate;
            options.channels = channels;
            options.workers = workers;
            options.limits = engine::Limits{8192, 4096, 512, 32};
            try {
                auto rendered = render::render_to_vec(*parsed, options);
                if (!rendered) {
                    put_error(rendered.error(), err, err_len);
                    return nullptr;
                }
                // The render's own array goes to the host as it is (a render
                // always has samples): no second copy of up to 4 GiB.
                *out_frames = rendered->stats.frames;
                *out_events = rendered->stats.events;
                *out_seed = rendered->stats.seed;
                return std::move(rendered->samples).release();
            } catch (const std::bad_alloc&) {
                // Memory for the engine, its synths or their buffers.
                put_error(render::kOutOfMemoryText, err, err_len);
                return nullptr;
            }
        },
        reporter(err, err_len));
}

float* tarnweave_read_soundfile(const char* path, uint64_t start, int64_t count, uint64_t* out_frames,
                                uint32_t* out_channels, double* out_rate, char* err, size_t err_len) {
    if (path == nullptr) {
        put_error("null path", err, err_len);
        return nullptr;
    }
    return c_guard<float*>(
        nullptr,
        [&]() -> float* {
            const std::string_view text(path);
            if (auto fault = utf8_fault(text)) {
                put_error("path is not UTF-8: " + *fault, err, err_len);
                return nullptr;
            }
            auto buffer = nrt::read_audio(std::string(text), start, count);
            if (!buffer) {
                put_error(buffer.error(), err, err_len);
                return nullptr;
            }
            const dsp::Buffer& b = **buffer;
            float* out = hand_over(b.samples);
            *out_frames = b.frames;
            *out_channels = static_cast<uint32_t>(b.channels);
            *out_rate = b.sample_rate;
            return out;
        },
        reporter(err, err_len));
}

void tarnweave_free_samples(float* samples, size_t count) {
    if (samples == nullptr || count == 0 || samples == g_no_samples) return;
    delete[] samples;
}

}  // extern "C"
