// Faust programs as "/def_send" "faust" receives them, through the whole
// compile and probe: the payload classified as the server classifies it
// (source, box graph or signal graph), compiled and tried by the compile
// helper in its own process, and the bitcode that passed loaded, probed,
// made into a synth and computed here, its parameters then set far outside
// their ranges. Whatever libfaust or the program's code does, this process
// gets a definition or a text; a crash here is a program the helper let
// through or a value the synth let into the generated code.
#include <limits>

#include "fuzz/harness.hpp"
#include "src/faust/compiler.hpp"
#include "src/faust/faust_synth.hpp"
#include "tests/support/faust_block.hpp"

using namespace tarnweave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto payload = faust::CompilePayload::classify(std::string(fuzz::text(data, size)));
    auto def = faust::compiler::compile(payload, "fuzz");
    if (!def) return 0;
    auto ref = std::make_shared<const faust::FaustDef>(std::move(*def));
    auto synth = tw_test::faust_synth(ref);
    fuzz::require(synth.ok(), "a definition that passed makes a synth");
    tw_test::OneBlock block(4);
    for (int i = 0; i < 2; ++i) (*synth)->process(block.ctx);
    // Every parameter far outside any range, and not a number: the synth
    // keeps each in its widget's range.
    for (float v : {1e9f, -1e9f, std::numeric_limits<float>::quiet_NaN()}) {
        for (std::uint32_t c = 0; c < ref->params.size(); ++c) (*synth)->set_control(c, v);
        (*synth)->process(block.ctx);
    }
    return 0;
}
