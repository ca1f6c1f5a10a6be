// Instrument bundle requests through the client library: the same bytes
// asked as a validation, a resolution and a requirements request (each
// reader takes what it knows). Every answer is a JSON document.
#include "core/json.hpp"
#include "ffi/tarnweave_ffi.h"
#include "fuzz/harness.hpp"

using namespace tarnweave;

namespace {

using Entry = std::size_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t);

void ask(Entry entry, const std::uint8_t* data, std::size_t size) {
    const auto out = fuzz::answer_of([&](std::uint8_t* o, std::size_t cap) { return entry(data, size, o, cap); });
    if (out.empty()) return;
    fuzz::require(json::parse(fuzz::text(out.data(), out.size())).ok(), "a bundle answer is JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ask(&tarnweave_core_bundle_validate, data, size);
    ask(&tarnweave_core_bundle_resolve, data, size);
    ask(&tarnweave_core_bundle_requirements, data, size);
    return 0;
}
