// Patch documents through the client library: read and compiled to a bus
// plan, whose answer is a JSON document.
#include "core/json.hpp"
#include "ffi/tarnweave_ffi.h"
#include "fuzz/harness.hpp"

using namespace tarnweave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto out = fuzz::answer_of(
        [&](std::uint8_t* o, std::size_t cap) { return tarnweave_core_patch_compile(data, size, o, cap); });
    if (out.empty()) return 0;
    fuzz::require(json::parse(fuzz::text(out.data(), out.size())).ok(), "a patch answer is JSON");
    return 0;
}
