// Synth definitions as "/def_send", the data directory and scores deliver
// them: the JSON document read and compiled.
#include "fuzz/harness.hpp"
#include "src/synthdef/compiler.hpp"

using namespace tarnweave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)synthdef::compile_json(fuzz::text(data, size));
    return 0;
}
