// Engraved pages as the client library reads them: an SVG page to its
// display list (and its JSON, held to the ceiling of the page's size), and
// the engraver's timemap joined with that list into playback cursors. SVG
// first, then the timemap, NUL between.
#include "core/json.hpp"
#include "core/notation/cursors.hpp"
#include "core/notation/svg.hpp"
#include "core/utf8.hpp"
#include "fuzz/harness.hpp"

using namespace tarnweave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split(data, size, 2);
    const std::size_t ceiling = svg::json_ceiling(parts[0].size());
    const auto list = svg::svg_to_display_list(parts[0], ceiling);
    const auto json = svg::display_list_json(parts[0], ceiling);
    if (!list) {
        fuzz::require(!json, "a walk stopped at the ceiling gives no JSON");
        return 0;
    }
    // Texts are passed through as they stand, so only UTF-8 gives JSON.
    const std::string serialized = list->serialize();
    fuzz::require(!utf8::valid(parts[0]) || json::parse(serialized).ok(), "a display list is JSON");
    fuzz::require(json ? *json == serialized : serialized.size() > ceiling, "the JSON within the ceiling");
    auto timemap = cursors::read_timemap(parts[1]);
    if (!timemap) return 0;
    (void)cursors::cursor_track(*list, *timemap);
    return 0;
}
