// Faust box graphs and signal graphs as "/def_send" "faust" receives them:
// the payload classified as the server classifies it, the JSON read and the
// graph built node by node in a library context. The factory is not made:
// compiling is libfaust's work, not a reader's.
#include "fuzz/harness.hpp"
#include "src/faust/compiler.hpp"
#include "src/faust/graph_json.hpp"
#include "src/faust/lib.hpp"
#include "src/faust/libfaust.hpp"

using namespace tarnweave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool loaded = faust::load_libfaust().ok();
    fuzz::require(loaded, "libfaust loads");
    const auto payload = faust::CompilePayload::classify(std::string(fuzz::text(data, size)));
    if (payload.kind == faust::FaustKind::Source) return 0;
    auto doc = json::parse(payload.text);
    if (!doc) return 0;
    faust::CStrings strings;
    faust::LibContext context;
    if (payload.kind == faust::FaustKind::Signal)
        (void)faust::signals::build_signals(*doc, strings);
    else
        (void)faust::boxes::build_process(*doc, strings);
    return 0;
}
