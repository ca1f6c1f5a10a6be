#include "src/faust/graph_json.hpp"

namespace tarnweave::faust {

namespace json_util {

std::string err(std::string_view path, std::string_view message) {
    return "at " + std::string(path) + ": " + std::string(message);
}

std::string quoted(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
}

}  // namespace json_util

namespace boxes {
Result<void*> build_process(const json::Value&, CStrings&) {
    return error("at $: box graphs are not built yet");
}
}  // namespace boxes

namespace signals {
Result<std::vector<void*>> build_signals(const json::Value&, CStrings&) {
    return error("at $: signal graphs are not built yet");
}
}  // namespace signals

}  // namespace tarnweave::faust
