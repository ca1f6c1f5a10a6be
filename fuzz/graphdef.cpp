// Graph definitions: the document read, validated, and its ports asked
// about as the translator does for an accepted definition.
#include "fuzz/harness.hpp"
#include "src/osc/graphdef/graphdef.hpp"

using namespace tarnweave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto spec = graphdef::read_graphdef(fuzz::text(data, size));
    if (!spec || !spec->validate()) return 0;
    (void)spec->has_voice_members();
    for (const auto& [port, targets] : spec->surface) (void)spec->is_voice_port(port);
    return 0;
}
