// Score files for offline renders: read whole, and read in the packed form
// the renderer walks. Both forms accept the same bytes and give the same
// events at the same times.
#include "fuzz/harness.hpp"
#include "src/render/score.hpp"

using namespace tarnweave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto score = render::Score::from_bytes(fuzz::bytes(data, size));
    auto packed = render::PackedScore::view(fuzz::bytes(data, size));
    fuzz::require(score.ok() == packed.ok(), "both score forms accept the same bytes");
    if (!score) return 0;
    fuzz::require(packed->event_count() == score->events.size(), "both score forms hold the same events");
    std::vector<osc::Message> scratch;
    for (std::size_t i = 0; i < packed->event_count(); ++i) {
        fuzz::require(packed->event_time(i) == score->events[i].time, "both score forms agree on times");
        auto messages = packed->event_messages(i, scratch);
        fuzz::require(messages.ok() && messages->size() == score->events[i].messages.size(),
                      "a packed event decodes to its messages");
    }
    return 0;
}
