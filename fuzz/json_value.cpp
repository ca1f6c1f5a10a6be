// The strict JSON reader every document of the system goes through: what it
// accepts is written back compactly and pretty-printed, and both texts read
// back to the same value.
#include "core/json.hpp"
#include "fuzz/harness.hpp"

using namespace tarnweave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = json::parse(fuzz::text(data, size));
    if (!value) return 0;
    const std::string compact = json::write(*value);
    auto back = json::parse(compact);
    fuzz::require(back.ok(), "written JSON reads back");
    fuzz::require(json::write(*back) == compact, "written JSON is stable");
    auto pretty = json::parse(json::write_pretty(*value));
    fuzz::require(pretty.ok() && json::write(*pretty) == compact, "pretty JSON reads back the same");
    return 0;
}
