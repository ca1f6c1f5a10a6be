// Buffer fill commands applied to a buffer's current contents.
//
// Sum commands build a signal of n points (n = L, or floor(L/2) in the
// wavetable layout) from zeros or from the first n stored values, add their
// partials, optionally normalise the peak to 1 and optionally convert to the
// wavetable layout. Sines: the angular step and the sine are computed in
// double precision, the sine rounded to float before the single-precision
// multiply and add, so every table is reproducible bit for bit. Chebyshev
// polynomials come from the three-term recurrence T(j+1) = 2x·T(j) − T(j−1)
// in single precision over x ∈ [−1, 1].
//
// "copy" and the sum commands treat the samples as one flat array; "env"
// draws one value per frame and writes it to every channel; "prepare_partconv"
// stores a header (partition length, partition count) followed by the packed
// real FFT of each zero-padded partition of channel 0 of the source.
//
// The result always has the shape of the destination: no field of a command
// sizes an allocation beyond the destination's own length (the FFT size is
// checked against the supported sizes before the scratch array is made).
#include "src/dsp/gen_command.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <span>
#include <type_traits>

#include "core/envshape.hpp"
#include "core/fft.hpp"
#include "src/dsp/wavetable.hpp"

namespace tarnweave::dsp {

namespace {

constexpr double kTwoPi = 6.283185307179586;

template <class>
inline constexpr bool kAlwaysFalse = false;

// The stop flag a generation looks at between slices; none never stops.
struct Stop {
    const std::atomic<bool>* flag = nullptr;
    [[nodiscard]] bool raised() const noexcept { return flag != nullptr && flag->load(std::memory_order_relaxed); }
};

// Runs body(begin, end) over [0, n) in slices of `slice` (at least 1);
// false, with the rest not done, once the stop flag is raised.
template <typename Body>
bool in_slices(std::size_t n, std::size_t slice, Stop stop, Body&& body) {
    slice = std::max<std::size_t>(slice, 1);
    for (std::size_t b = 0; b < n; b += std::min(slice, n - b)) {
        if (stop.raised()) return false;
        body(b, b + std::min(slice, n - b));
    }
    return true;
}

// `n` zeros, made a slice at a time; nothing once the stop flag is raised.
std::optional<std::vector<float>> zeros(std::size_t n, Stop stop) {
    std::vector<float> out;
    out.reserve(n);
    if (!in_slices(n, kGenSlice, stop, [&](std::size_t, std::size_t e) { out.resize(e); })) return std::nullopt;
    return out;
}

// A copy of `from`, made a slice at a time; nothing once the stop flag is raised.
std::optional<std::vector<float>> copied(const std::vector<float>& from, Stop stop) {
    std::vector<float> out;
    out.reserve(from.size());
    const auto first = from.begin();
    if (!in_slices(from.size(), kGenSlice, stop, [&](std::size_t b, std::size_t e) {
            out.insert(out.end(), first + static_cast<std::ptrdiff_t>(b), first + static_cast<std::ptrdiff_t>(e));
        }))
        return std::nullopt;
    return out;
}

// Adds sin(i·w + phase)·amp to every point; w = freq·2π / n. The phase is 0
// for "sine1" and "sine2" (adding 0.0 leaves the argument unchanged).
// False when the stop flag ended it part-way.
bool add_sine(std::span<float> s, float freq, float amp, float phase, Stop stop) {
    const double w = static_cast<double>(freq) * kTwoPi / static_cast<double>(s.size());
    const double p = static_cast<double>(phase);
    return in_slices(s.size(), kGenSlice, stop, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const auto v = static_cast<float>(std::sin(static_cast<double>(i) * w + p));
            s[i] = s[i] + v * amp;
        }
    });
}

bool add_cheby(std::span<float> s, const std::vector<float>& amplitudes, Stop stop) {
    if (amplitudes.empty()) return true;
    const std::size_t n = s.size();
    const float m = n > 1 ? static_cast<float>(n - 1) : 1.0f;
    // Each sample evaluates every polynomial: the slice counts terms.
    return in_slices(n, kGenSlice / amplitudes.size(), stop, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
        const float x = 2.0f * static_cast<float>(i) / m - 1.0f;
        float term = amplitudes[0] * x;  // T1 = x
        float t_prev = 1.0f;             // T0
        float t_cur = x;                 // T1
        for (std::size_t k = 1; k < amplitudes.size(); ++k) {
            const float t_next = 2.0f * x * t_cur - t_prev;
            term = term + amplitudes[k] * t_next;
            t_prev = t_cur;
            t_cur = t_next;
        }
        s[i] = s[i] + term;
    }
    });
}

// Scales the signal so that its largest absolute value is 1. NaN values do
// not count towards the peak; an all-zero signal is left alone.
bool normalize(std::span<float> s, Stop stop) {
    float peak = 0.0f;
    if (!in_slices(s.size(), kGenSlice, stop, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
                const float a = std::fabs(s[i]);
                if (a > peak) peak = a;  // false for NaN
            }
        }))
        return false;
    if (!(peak > 0.0f)) return true;
    const float scale = 1.0f / peak;
    return in_slices(s.size(), kGenSlice, stop, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) s[i] = s[i] * scale;
    });
}

// Shared frame of the four sum commands; `add` adds the partials to a signal
// (false when stopped part-way). Nothing once the stop flag is raised.
template <typename AddPartials>
std::optional<std::vector<float>> sum_command(const gen::SumFlags& flags, const std::vector<float>& current,
                                              bool periodic, Stop stop, AddPartials&& add) {
    const std::size_t len = current.size();
    const std::size_t n = flags.wavetable ? len / 2 : len;
    std::optional<std::vector<float>> made = zeros(n, stop);
    if (!made) return std::nullopt;
    std::vector<float>& signal = *made;
    // Without clear the old values are taken as stored: in the wavetable
    // layout that is the first half of the stored pairs, not a decoding.
    if (!flags.clear && !in_slices(n, kGenSlice, stop, [&](std::size_t b, std::size_t e) {
            std::copy(current.begin() + static_cast<std::ptrdiff_t>(b),
                      current.begin() + static_cast<std::ptrdiff_t>(e), signal.begin() + static_cast<std::ptrdiff_t>(b));
        }))
        return std::nullopt;
    if (!add(std::span<float>(signal))) return std::nullopt;
    if (flags.normalize && !normalize(signal, stop)) return std::nullopt;
    if (!flags.wavetable) return made;
    // 2n values; an odd length keeps its last sample at 0.
    std::optional<std::vector<float>> out = zeros(len, stop);
    if (!out) return std::nullopt;
    wavetable::signal_to_wavetable_into(signal, periodic, *out);
    return out;
}

std::optional<std::vector<float>> copy_samples(const gen::Copy& cmd, const std::vector<float>& current,
                                               Stop stop) {
    std::optional<std::vector<float>> made = copied(current, stop);
    if (!made || !cmd.source) return made;
    std::vector<float>& out = *made;
    // The source is only read; when it is the destination itself its samples
    // are the unchanged old ones, since the result is a separate array.
    const std::vector<float>& src = cmd.source->samples;
    const std::uint64_t len = out.size();
    const std::uint64_t src_len = src.size();
    const std::uint64_t room = cmd.dst_start < len ? len - cmd.dst_start : 0;
    const std::uint64_t avail = cmd.src_start < src_len ? src_len - cmd.src_start : 0;
    const std::uint64_t fit = std::min(room, avail);
    std::uint64_t count = fit;
    if (cmd.num_samples >= 0 && static_cast<std::uint64_t>(cmd.num_samples) < fit) {
        count = static_cast<std::uint64_t>(cmd.num_samples);
    }
    if (count == 0) return made;
    if (!in_slices(static_cast<std::size_t>(count), kGenSlice, stop, [&](std::size_t b, std::size_t e) {
            std::copy(src.begin() + static_cast<std::ptrdiff_t>(cmd.src_start + b),
                      src.begin() + static_cast<std::ptrdiff_t>(cmd.src_start + e),
                      out.begin() + static_cast<std::ptrdiff_t>(cmd.dst_start + b));
        }))
        return std::nullopt;
    return made;
}

std::optional<std::vector<float>> prepare_partconv(const gen::PreparePartConv& cmd, std::size_t len, Stop stop) {
    std::optional<std::vector<float>> made = zeros(len, stop);
    if (!made) return std::nullopt;
    std::vector<float>& out = *made;
    const std::size_t n = cmd.fft_size;
    // An unsupported size cannot come from the translator; treating it as
    // "fits no partition" keeps a stray value from sizing the scratch array.
    if (!fft::supports(n) || !cmd.source) return made;
    const std::size_t half = n / 2;
    const std::vector<float>& src = cmd.source->samples;
    const std::size_t stride = cmd.source->channels == 0 ? 1 : cmd.source->channels;
    const std::size_t src_frames = src.size() / stride;
    const std::size_t wanted = (src_frames + half - 1) / half;
    const std::size_t room = len < 2 ? 0 : (len - 2) / n;
    const std::size_t parts = std::min(wanted, room);
    if (parts == 0) return made;

    out[0] = static_cast<float>(half);
    out[1] = static_cast<float>(parts);
    std::vector<float> scratch(n);
    for (std::size_t k = 0; k < parts; ++k) {
        // A partition's transform is well under a slice of work.
        if (stop.raised()) return std::nullopt;
        std::fill(scratch.begin(), scratch.end(), 0.0f);
        const std::size_t first = k * half;
        const std::size_t last = std::min(first + half, src_frames);
        for (std::size_t f = first; f < last; ++f) scratch[f - first] = src[f * stride];
        fft::rfft_into(scratch, std::span<float>(out).subspan(2 + k * n, n));
    }
    return made;
}

std::optional<std::vector<float>> draw_env(const gen::Env& cmd, const Buffer& current, Stop stop) {
    const std::size_t len = current.samples.size();
    std::optional<std::vector<float>> made = zeros(len, stop);
    if (!made) return std::nullopt;
    std::vector<float>& out = *made;
    const std::size_t channels = current.channels;
    if (channels == 0) return made;
    const std::size_t frames = current.frames;
    // Buffers keep samples == frames × channels; the clamp only keeps every
    // write inside the array if one ever did not.
    const std::size_t drawn = std::min(frames, len / channels);

    const auto clamped = [](float time) { return time > 0.0f ? time : 0.0f; };  // NaN counts as 0
    float total = 0.0f;
    for (const EnvSegment& seg : cmd.segments) total = total + clamped(seg.time);
    const float final_level = cmd.segments.empty() ? cmd.initial_level : cmd.segments.back().level;

    const auto write_frame = [&](std::size_t j, float value) {
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(j * channels), channels, value);
    };
    // Frames between two looks at the stop flag.
    const std::size_t slice = std::max<std::size_t>(kGenSlice / channels, 1);
    if (!(total > 0.0f)) {
        for (std::size_t j = 0; j < drawn; ++j) {
            if (j % slice == 0 && stop.raised()) return std::nullopt;
            write_frame(j, final_level);
        }
        return made;
    }

    // t never decreases with j, so the walk over the segments resumes where
    // the previous frame left it: segments behind the cursor have no time or
    // end at or before t. The running start is summed in the same order as
    // `total`, so the last frame (t = total) lands past the last segment.
    std::size_t seg = 0;
    float seg_start = 0.0f;
    float prev_level = cmd.initial_level;
    for (std::size_t j = 0; j < drawn; ++j) {
        if (j % slice == 0 && stop.raised()) return std::nullopt;
        const float t = frames == 1 ? 0.0f : (static_cast<float>(j) / static_cast<float>(frames - 1)) * total;
        float value = final_level;
        while (seg < cmd.segments.size()) {
            const EnvSegment& s = cmd.segments[seg];
            const float d = clamped(s.time);
            if (d > 0.0f && seg_start + d > t) {
                value = envshape::shape_value(s.shape, s.curve, prev_level, s.level, (t - seg_start) / d);
                break;
            }
            seg_start = seg_start + d;
            prev_level = s.level;
            ++seg;
        }
        write_frame(j, value);
    }
    return made;
}

}  // namespace

std::uint64_t GenCommand::terms(std::uint64_t samples) const noexcept {
    const std::uint64_t partials = std::visit(
        [](const auto& cmd) -> std::uint64_t {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, Sine1> || std::is_same_v<T, Cheby>) {
                return cmd.amplitudes.size();
            } else if constexpr (std::is_same_v<T, Sine2> || std::is_same_v<T, Sine3>) {
                return cmd.partials.size();
            } else {
                return 0;
            }
        },
        v);
    if (partials != 0 && samples > UINT64_MAX / partials) return UINT64_MAX;
    return samples * partials;
}

const char* gen_command_name(const GenCommand& command) noexcept {
    static constexpr const char* kNames[] = {"sine1", "sine2", "sine3", "cheby", "copy", "prepare_partconv", "env"};
    static_assert(std::size(kNames) == std::variant_size_v<GenCommand::Variant>);
    return kNames[command.tag()];
}

Status check_gen_work(const GenCommand& command, const Buffer& current) {
    const std::uint64_t samples = current.samples.size();
    if (command.terms(samples) <= kMaxGenTerms) return Ok{};
    return error(std::string(gen_command_name(command)) + " too large: " + std::to_string(samples) +
                 " samples x " + std::to_string(command.terms(1)) + " partials (at most " +
                 std::to_string(kMaxGenTerms) + " per generation)");
}

std::shared_ptr<Buffer> GenCommand::apply(const Buffer& current, const std::atomic<bool>* stop_flag) const {
    const std::vector<float>& old = current.samples;
    const Stop stop{stop_flag};
    std::optional<std::vector<float>> samples = std::visit(
        [&](const auto& cmd) -> std::optional<std::vector<float>> {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, Sine1>) {
                return sum_command(cmd.flags, old, true, stop, [&](std::span<float> s) {
                    for (std::size_t k = 0; k < cmd.amplitudes.size(); ++k) {
                        if (!add_sine(s, static_cast<float>(k + 1), cmd.amplitudes[k], 0.0f, stop)) return false;
                    }
                    return true;
                });
            } else if constexpr (std::is_same_v<T, Sine2>) {
                return sum_command(cmd.flags, old, true, stop, [&](std::span<float> s) {
                    for (const auto& p : cmd.partials)
                        if (!add_sine(s, p.freq, p.amp, 0.0f, stop)) return false;
                    return true;
                });
            } else if constexpr (std::is_same_v<T, Sine3>) {
                return sum_command(cmd.flags, old, true, stop, [&](std::span<float> s) {
                    for (const auto& p : cmd.partials)
                        if (!add_sine(s, p.freq, p.amp, p.phase, stop)) return false;
                    return true;
                });
            } else if constexpr (std::is_same_v<T, Cheby>) {
                return sum_command(cmd.flags, old, false, stop,
                                   [&](std::span<float> s) { return add_cheby(s, cmd.amplitudes, stop); });
            } else if constexpr (std::is_same_v<T, Copy>) {
                return copy_samples(cmd, old, stop);
            } else if constexpr (std::is_same_v<T, PreparePartConv>) {
                return prepare_partconv(cmd, old.size(), stop);
            } else if constexpr (std::is_same_v<T, Env>) {
                return draw_env(cmd, current, stop);
            } else {
                static_assert(kAlwaysFalse<T>, "every fill command needs a case");
            }
        },
        v);

    if (!samples) return nullptr;
    HeldBytes held = Buffer::count_samples(samples->size());
    auto result = std::make_shared<Buffer>();
    result->held = std::move(held);
    result->samples = std::move(*samples);
    result->channels = current.channels;
    result->frames = current.frames;
    result->sample_rate = current.sample_rate;
    return result;
}

}  // namespace tarnweave::dsp
