// Buffer command parsing: "/buffer_alloc", "/buffer_allocRead",
// "/buffer_read", "/buffer_write", "/buffer_zero", "/buffer_free" and
// "/buffer_gen" turned into buffer jobs.
//
// The parsers only read the control-side buffer table (one optional shared
// Buffer per buffer number; a null entry is an empty slot) and refuse bad
// requests at once with the text the client sees. What only the file system
// or the data can reveal (a missing file, an unknown sample format) is left
// to the worker that performs the job. A job keeps shared references to the
// buffers it reads; on failure nothing is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/osc.hpp"
#include "core/result.hpp"
#include "src/dsp/buffer.hpp"
#include "src/jobs/nrt_job.hpp"

namespace tarnweave::translate {

// A number of a value list: an int (converted), a float, or a double
// (narrowed to 32 bits); anything else is not a number.
[[nodiscard]] std::optional<float> float_value(const osc::Value& value) noexcept;

namespace buffers {

// Slot b holds buffer number b; null means empty.
using BufferTable = std::span<const dsp::BufferRef>;

struct BufferJob {
    std::int32_t bufnum = 0;  // always within 0 … table length − 1
    server::NrtJob job;
};

struct GenJob {
    std::int32_t bufnum = 0;  // always a slot that holds a buffer
    server::NrtJob::Gen job;
};

// Parses one of the six job commands named by `address`; `sample_rate` is
// the rate of the buffers "/buffer_alloc" creates.
Result<BufferJob> parse_buffer_msg(std::string_view address, std::span<const osc::Value> args,
                                   BufferTable table, double sample_rate);

// Parses the arguments of "/buffer_gen": bufnum, generator name, then the
// generator's arguments. The job fills the slot's current buffer.
Result<GenJob> parse_buffer_gen(std::span<const osc::Value> args, BufferTable table);

// The first checks of parse_buffer_gen, the ones that read only the bufnum
// and the command name (the first two arguments): its texts for a missing
// shape, a number out of range and an empty slot, success otherwise.
Status check_gen_target(std::span<const osc::Value> args, BufferTable table);

}  // namespace buffers

}  // namespace tarnweave::translate
