/*
 * Turns OSC argument lists into buffer jobs, or into an error text when a request cannot be
 * accepted. parse_buffer_msg picks a parser by address and then applies one range check to
 * whatever job comes back. parse_buffer_gen runs check_gen_target first, builds the generator
 * command, and pairs it with a reference to the target buffer. Both read their arguments through
 * the same positional readers, where a missing argument and one of the wrong kind look alike. The
 * buffer table is only read here; references taken from it travel inside the jobs.
 */
#include "src/osc/translate/buffers.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/fft.hpp"
#include "core/format.hpp"

namespace tarnweave::translate {

// Tries the kinds in turn, and none matching gives nullopt. The result has float precision: an int
// above 2^24 may round, so 16777217 becomes 16777216.
std::optional<float> float_value(const osc::Value& value) noexcept {
    if (const auto* i = std::get_if<std::int32_t>(&value)) return static_cast<float>(*i);
    if (const auto* f = std::get_if<float>(&value)) return *f;
    if (const auto* d = std::get_if<double>(&value)) return static_cast<float>(*d);
    return std::nullopt;
}

namespace buffers {

namespace {

using Args = std::span<const osc::Value>;

// Positional readers: an argument is present when the list is long enough;
// an int is an OSC int32 only and a string an OSC string only.
const std::int32_t* int_at(Args args, std::size_t i) noexcept {
    // The pointer refers into the argument list, so it is good only while that list lives. Null
    // stands for both "too short" and "another kind", which is why an optional argument of the
    // wrong kind falls back to its default without an error.
    return i < args.size() ? std::get_if<std::int32_t>(&args[i]) : nullptr;
}
const std::string* str_at(Args args, std::size_t i) noexcept {
    return i < args.size() ? std::get_if<std::string>(&args[i]) : nullptr;
}

// An optional offset: the int when it is above 0, else 0.
std::uint64_t positive_or_zero(Args args, std::size_t i) noexcept {
    const std::int32_t* v = int_at(args, i);
    // Absent, 0 and -5 all give 0; the sign test comes before the cast, which would turn -5 into a
    // huge offset.
    return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
}
// An optional count: the int as given, else the fallback.
std::int64_t int_or(Args args, std::size_t i, std::int64_t fallback) noexcept {
    const std::int32_t* v = int_at(args, i);
    // Negative ints pass through unchanged, unlike in positive_or_zero.
    return v ? *v : fallback;
}

bool in_range(BufferTable table, std::int32_t bufnum) noexcept {
    return bufnum >= 0 && static_cast<std::size_t>(bufnum) < table.size();
}
// The buffer in the slot, or null when the number is out of range or the slot empty.
dsp::BufferRef occupant(BufferTable table, std::int32_t bufnum) {
    // Null covers two cases, a bad number and an empty slot; a caller that wants separate texts
    // must call in_range first, as check_gen_target does. The returned reference shares ownership
    // of the buffer.
    return in_range(table, bufnum) ? table[static_cast<std::size_t>(bufnum)] : nullptr;
}

Error no_buffer(std::int32_t bufnum) {
    return error("no buffer allocated at " + std::to_string(bufnum));
}
Error out_of_range(std::int32_t bufnum) {
    return error("buffer index out of range: " + std::to_string(bufnum));
}
Error no_source(std::int32_t bufnum) {
    return error("no source buffer allocated at " + std::to_string(bufnum));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    // Equal lengths are settled first, so the loop may index both views with one counter.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The job commands up to the shared range check; each returns the bufnum and job.
Result<BufferJob> alloc(Args args, double sample_rate) {
    const std::int32_t* bufnum = int_at(args, 0);
    const std::int32_t* frames = int_at(args, 1);
    if (!bufnum || !frames) return error("expected: bufnum, frames [, channels]");
    const std::int32_t* given_channels = int_at(args, 2);
    // The default of 1 applies when the channel count is absent or not an int; an explicit 0 is
    // refused below.
    const std::int32_t channels = given_channels ? *given_channels : 1;
    if (*frames <= 0 || channels <= 0) return error("frames and channels must be positive");
    // Both casts are value-preserving because the counts were found positive above. The bufnum has
    // not been checked against the table yet; parse_buffer_msg does that.
    return BufferJob{*bufnum, server::NrtJob::Alloc{static_cast<std::uint64_t>(*frames),
                                                    static_cast<std::uint64_t>(channels), sample_rate}};
}

// Needs no table, since the slot may be empty or occupied. The frame count falls back to 0 here,
// but to -1 in read_into and write.
Result<BufferJob> alloc_read(Args args) {
    const std::int32_t* bufnum = int_at(args, 0);
    const std::string* path = str_at(args, 1);
    if (!bufnum || !path) return error("expected: bufnum, path [, fileStart, numFrames]");
    return BufferJob{*bufnum,
                     server::NrtJob::AllocRead{*path, positive_or_zero(args, 2), int_or(args, 3, 0)}};
}

Result<BufferJob> read_into(Args args, BufferTable table) {
    const std::int32_t* bufnum = int_at(args, 0);
    const std::string* path = str_at(args, 1);
    if (!bufnum || !path) return error("expected: bufnum, path [, fileStart, numFrames, bufStart]");
    dsp::BufferRef buffer = occupant(table, *bufnum);
    if (!buffer) return no_buffer(*bufnum);
    // The job takes over the reference, so the buffer stays alive for it even if the slot changes
    // in the meantime.
    return BufferJob{*bufnum, server::NrtJob::ReadInto{*path, std::move(buffer), positive_or_zero(args, 2),
                                                       int_or(args, 3, -1), positive_or_zero(args, 4)}};
}

Result<BufferJob> write(Args args, BufferTable table) {
    const std::int32_t* bufnum = int_at(args, 0);
    const std::string* path = str_at(args, 1);
    if (!bufnum || !path) {
        return error("expected: bufnum, path [, headerFormat, sampleFormat, numFrames, startFrame]");
    }
    // The header format is only checked: every job writes WAV.
    const std::string* header = str_at(args, 2);
    // The view points either into the argument or at a literal, and both outlive its use. "WAV"
    // and "Wave" pass, "aiff" is refused, and a non-string argument counts as "wav".
    const std::string_view header_format = header ? std::string_view(*header) : std::string_view("wav");
    if (!equals_ignoring_ascii_case(header_format, "wav") &&
        !equals_ignoring_ascii_case(header_format, "wave")) {
        return error("unsupported header format " + fmt::quoted(header_format));
    }
    dsp::BufferRef buffer = occupant(table, *bufnum);
    if (!buffer) return no_buffer(*bufnum);
    // The sample format goes to the job unchecked; only its absence is handled here, with "int16".
    const std::string* sample_format = str_at(args, 3);
    return BufferJob{
        *bufnum, server::NrtJob::Write{*path, sample_format ? *sample_format : std::string("int16"),
                                       std::move(buffer), int_or(args, 4, -1), positive_or_zero(args, 5)}};
}

Result<BufferJob> zero(Args args, BufferTable table) {
    const std::int32_t* bufnum = int_at(args, 0);
    if (!bufnum) return error("expected a buffer index");
    // Held just long enough to read the shape: the job carries the three numbers, not the old
    // buffer.
    const dsp::BufferRef buffer = occupant(table, *bufnum);
    if (!buffer) return no_buffer(*bufnum);
    // A fresh zeroed buffer of the same shape replaces the old one.
    return BufferJob{*bufnum, server::NrtJob::Alloc{buffer->frames, buffer->channels, buffer->sample_rate}};
}

// Does not look at the slot, so freeing an empty one within the table is accepted.
Result<BufferJob> free_slot(Args args) {
    const std::int32_t* bufnum = int_at(args, 0);
    if (!bufnum) return error("expected a buffer index");
    return BufferJob{*bufnum, server::NrtJob::Free{}};
}

// The numbers of a value list from argument `first` on; other kinds are skipped.
std::vector<float> numbers_from(Args args, std::size_t first) {
    std::vector<float> out;
    // Must come before the subtraction below, which is unsigned and would wrap for a list shorter
    // than `first`.
    if (first >= args.size()) return out;
    out.reserve(args.size() - first);
    for (std::size_t i = first; i < args.size(); ++i) {
        // Skipping closes the gap, so 1, "x", 2 yields 1, 2. Callers therefore group by position
        // among the numbers, not among the arguments.
        if (const std::optional<float> x = float_value(args[i])) out.push_back(*x);
    }
    return out;
}

// Nearest integer, halves away from zero, saturated to 32 bits; NaN gives 0.
std::int32_t shape_code(float x) noexcept {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(x)) return 0;
    const float r = std::round(x);
    // The bound is 2^31, which a float holds exactly, while the largest int32, 2^31 - 1, has no
    // exact float. Hence the test is "at or above" the first value that no longer fits.
    if (r >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (r <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

// "sine1", "sine2", "sine3", "cheby": flags at argument 2, numbers after it.
Result<dsp::GenCommand> sum_command(std::string_view name, Args args) {
    const std::int32_t* raw_flags = int_at(args, 2);
    if (!raw_flags) return error(std::string(name) + " expects: flags, then values");
    const auto bits = static_cast<std::uint8_t>(*raw_flags & 0xff);
    // Bits 0, 1 and 2 become the three flags in order: 5 sets the first and third, 256 sets none,
    // -1 sets all three.
    const dsp::gen::SumFlags flags{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
    std::vector<float> values = numbers_from(args, 3);
    if (name == "sine1") return dsp::GenCommand{dsp::GenCommand::Sine1{flags, std::move(values)}};
    if (name == "cheby") return dsp::GenCommand{dsp::GenCommand::Cheby{flags, std::move(values)}};
    if (name == "sine2") {
        std::vector<dsp::gen::FreqAmp> pairs;
        pairs.reserve(values.size() / 2);
        // Testing i + 2 against the size drops an incomplete last pair: five values give two pairs
        // and the fifth is ignored. An empty list gives no pairs and is no error.
        for (std::size_t i = 0; i + 2 <= values.size(); i += 2) pairs.push_back({values[i], values[i + 1]});
        return dsp::GenCommand{dsp::GenCommand::Sine2{flags, std::move(pairs)}};
    }
    // Only "sine3" is left, since parse_buffer_gen calls this with just the four names. Seven
    // values give triples starting at 0 and 3, and the last value is dropped.
    std::vector<dsp::gen::FreqAmpPhase> triples;
    triples.reserve(values.size() / 3);
    for (std::size_t i = 0; i + 3 <= values.size(); i += 3) {
        triples.push_back({values[i], values[i + 1], values[i + 2]});
    }
    return dsp::GenCommand{dsp::GenCommand::Sine3{flags, std::move(triples)}};
}

Result<dsp::GenCommand> copy_command(Args args, BufferTable table) {
    const std::int32_t* dst_start = int_at(args, 2);
    const std::int32_t* src_bufnum = int_at(args, 3);
    const std::int32_t* src_start = int_at(args, 4);
    const std::int32_t* num_samples = int_at(args, 5);
    // The count includes the bufnum and the command name, so an extra argument is refused as
    // firmly as a missing one.
    if (args.size() != 6 || !dst_start || !src_bufnum || !src_start || !num_samples) {
        return error("copy expects: dstStart, srcBufnum, srcStart, numSamples");
    }
    dsp::BufferRef source = occupant(table, *src_bufnum);
    if (!source) return no_source(*src_bufnum);
    // Negative starts become 0, while the sample count keeps its sign for the job to interpret.
    return dsp::GenCommand{dsp::GenCommand::Copy{*dst_start > 0 ? static_cast<std::uint64_t>(*dst_start) : 0,
                                                 *src_start > 0 ? static_cast<std::uint64_t>(*src_start) : 0,
                                                 *num_samples, std::move(source)}};
}

Result<dsp::GenCommand> partconv_command(Args args, BufferTable table) {
    const std::int32_t* fft_size = int_at(args, 2);
    const std::int32_t* src_bufnum = int_at(args, 3);
    if (args.size() != 4 || !fft_size || !src_bufnum) {
        return error("prepare_partconv expects: fftSize, srcBufnum");
    }
    // The sign is tested first so that a negative size never reaches the cast to an unsigned type.
    if (*fft_size < 0 || !fft::supports(static_cast<std::size_t>(*fft_size))) {
        return error("prepare_partconv: unsupported fftSize " + std::to_string(*fft_size) +
                     "; use one of [256, 512, 1024, 2048, 4096]");
    }
    dsp::BufferRef source = occupant(table, *src_bufnum);
    if (!source) return no_source(*src_bufnum);
    return dsp::GenCommand{
        dsp::GenCommand::PreparePartConv{static_cast<std::uint64_t>(*fft_size), std::move(source)}};
}

Result<dsp::GenCommand> env_command(Args args) {
    const std::vector<float> values = numbers_from(args, 2);
    if (values.empty()) return error("env expects: level0, then (level, time, shape, curve) groups");
    // The size test catches a lone level0, which the remainder test would let through as (1 - 1) %
    // 4 is 0. Five numbers make one segment, nine make two, and six are refused.
    if (values.size() < 5 || (values.size() - 1) % 4 != 0) {
        return error("env segments must be (level, time, shape, curve) groups");
    }
    dsp::GenCommand::Env env{values[0], {}};
    env.segments.reserve((values.size() - 1) / 4);
    for (std::size_t i = 1; i < values.size(); i += 4) {
        // The numbers 0, 1, 0.5, 2, -4 give a start level of 0 and one segment with level 1, time
        // 0.5, shape 2 and curve -4. Only the shape is rounded to an integer.
        env.segments.push_back({values[i], values[i + 1], shape_code(values[i + 2]), values[i + 3]});
    }
    return dsp::GenCommand{std::move(env)};
}

}  // namespace

Result<BufferJob> parse_buffer_msg(std::string_view address, std::span<const osc::Value> args,
                                   BufferTable table, double sample_rate) {
    // The lambda gathers the results of all six parsers in one place, so the range check after it
    // cannot be bypassed by an early return. Addresses must match exactly; "/buffer_gen" is
    // refused here because parse_buffer_gen handles it.
    Result<BufferJob> parsed = [&]() -> Result<BufferJob> {
        if (address == "/buffer_alloc") return alloc(args, sample_rate);
        if (address == "/buffer_allocRead") return alloc_read(args);
        if (address == "/buffer_read") return read_into(args, table);
        if (address == "/buffer_write") return write(args, table);
        if (address == "/buffer_zero") return zero(args, table);
        if (address == "/buffer_free") return free_slot(args);
        return error(std::string(address) + " is not a buffer command");
    }();
    // Commands that need an occupied slot have reported a bad number already;
    // this catches the others, whose jobs would create or empty a slot.
    if (parsed && !in_range(table, parsed->bufnum)) return out_of_range(parsed->bufnum);
    return parsed;
}

Status check_gen_target(std::span<const osc::Value> args, BufferTable table) {
    const std::int32_t* bufnum = int_at(args, 0);
    const std::string* name = str_at(args, 1);
    if (!bufnum || !name) return error("expected: bufnum, command name, args...");
    // Range comes before occupancy because occupant gives null for both. With a table of 8, number
    // 9 is reported as out of range and an empty slot 3 as having no buffer.
    if (!in_range(table, *bufnum)) return out_of_range(*bufnum);
    if (!occupant(table, *bufnum)) return no_buffer(*bufnum);
    return ok_status();
}

Result<GenJob> parse_buffer_gen(std::span<const osc::Value> args, BufferTable table) {
    // Success guarantees an int bufnum, a string name and an occupied slot, so the lines below
    // dereference and use them without testing again.
    if (Status st = check_gen_target(args, table); !st.ok()) return std::move(st).take_error();
    const std::int32_t* bufnum = int_at(args, 0);
    const std::string* name = str_at(args, 1);
    dsp::BufferRef target = occupant(table, *bufnum);

    Result<dsp::GenCommand> command = [&]() -> Result<dsp::GenCommand> {
        if (*name == "sine1" || *name == "sine2" || *name == "sine3" || *name == "cheby") {
            return sum_command(*name, args);
        }
        if (*name == "copy") return copy_command(args, table);
        if (*name == "prepare_partconv") return partconv_command(args, table);
        if (*name == "env") return env_command(args);
        return error("unknown /buffer_gen command " + fmt::quoted(*name));
    }();
    // On this path the target reference is released on return, so a refused request leaves nothing
    // held.
    if (!command) return std::move(command).take_error();
    return GenJob{*bufnum, server::NrtJob::Gen{std::move(command).value(), std::move(target)}};
}

}  // namespace buffers

}  // namespace tarnweave::translate
