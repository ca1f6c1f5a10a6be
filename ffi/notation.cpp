// The notation entry points of the core family (MEI for one voice, SVG
// display lists) and the score family (editable scores over the engraving
// library).
//
// Texts arrive as bytes and are decoded as UTF-8 with every invalid sequence
// replaced by U+FFFD before any transform runs; a NULL required text gives
// the neutral result without decoding the others. A display list is held to
// a multiple of its page's size and a voice to a number of measures and of
// written notes; past them the answer is the neutral one. Results follow the
// length protocol: the full length is returned and the bytes are copied
// (without a NUL) only when `out` is non-NULL and holds them all. Whatever is
// thrown gives the neutral result. Freeing (destructors do not throw) and the two
// undo-state queries (a list's size) need no barrier.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/c_guard.hpp"
#include "core/notation/mei.hpp"
#include "core/notation/svg.hpp"
#include "core/notation/text.hpp"
#include "ffi/tarnweave_ffi.h"
#include "notation/score.hpp"

struct TarnweaveScore {
    tarnweave::score::Score score;
};

namespace {

using tarnweave::notation::utf8_lossy;

std::string text(const uint8_t* p, size_t n) {
    return utf8_lossy({reinterpret_cast<const char*>(p), n});
}

size_t answer(const std::string& result, uint8_t* out, size_t cap) noexcept {
    if (out != nullptr && cap >= result.size()) std::memcpy(out, result.data(), result.size());
    return result.size();
}

}  // namespace

extern "C" {

size_t tarnweave_core_svg_to_display_list(const uint8_t* svg, size_t len, uint8_t* out, size_t cap) {
    return tarnweave::c_guard<size_t>(0, [&]() -> size_t {
        if (svg == nullptr) return 0;
        // A list whose JSON would pass the ceiling of its page's size gives 0.
        const auto json =
            tarnweave::svg::display_list_json(text(svg, len), tarnweave::svg::json_ceiling(len));
        return json ? answer(*json, out, cap) : 0;
    });
}

size_t tarnweave_core_voice_to_mei(const uint8_t* slots, size_t slots_len, const uint8_t* meter,
                                   size_t meter_len, const uint8_t* clef, size_t clef_len, const uint8_t* key,
                                   size_t key_len, uint8_t* out, size_t cap) {
    return tarnweave::c_guard<size_t>(0, [&]() -> size_t {
        if (slots == nullptr || meter == nullptr || clef == nullptr || key == nullptr) return 0;
        const std::string slots_text = text(slots, slots_len);
        auto parsed = tarnweave::mei::read_slots(slots_text);
        if (!parsed || !tarnweave::mei::voice_fits(*parsed, text(meter, meter_len))) return 0;
        return answer(tarnweave::mei::voice_to_mei(*parsed, text(meter, meter_len), text(clef, clef_len),
                                                   text(key, key_len)),
                      out, cap);
    });
}

TarnweaveScore* tarnweave_score_open(const uint8_t* score, size_t len, int32_t scale, int32_t page_width,
                                     const uint8_t* options, size_t options_len) {
    return tarnweave::c_guard<TarnweaveScore*>(nullptr, [&]() -> TarnweaveScore* {
        if (score == nullptr) return nullptr;
        tarnweave::verovio::EngraveOptions settings;
        if (options != nullptr) settings.options = text(options, options_len);
        settings.scale = scale;
        settings.page_width = page_width;
        auto opened = tarnweave::score::Score::open(text(score, len), settings);
        if (!opened) return nullptr;
        return new TarnweaveScore{std::move(*opened)};
    });
}

void tarnweave_score_free(TarnweaveScore* score) {
    delete score;
}

bool tarnweave_score_edit(TarnweaveScore* score, const uint8_t* action, size_t action_len,
                          const uint8_t* params, size_t params_len) {
    return tarnweave::c_guard<bool>(false, [&]() -> bool {
        if (score == nullptr || action == nullptr) return false;
        const std::string p = params != nullptr ? text(params, params_len) : std::string("{}");
        return score->score.edit(text(action, action_len), p);
    });
}

bool tarnweave_score_undo(TarnweaveScore* score) {
    return tarnweave::c_guard<bool>(false, [&]() -> bool { return score != nullptr && score->score.undo(); });
}

bool tarnweave_score_redo(TarnweaveScore* score) {
    return tarnweave::c_guard<bool>(false, [&]() -> bool { return score != nullptr && score->score.redo(); });
}

bool tarnweave_score_can_undo(const TarnweaveScore* score) {
    return score != nullptr && !score->score.undo_stack().empty();
}

bool tarnweave_score_can_redo(const TarnweaveScore* score) {
    return score != nullptr && !score->score.redo_stack().empty();
}

size_t tarnweave_score_mei(TarnweaveScore* score, uint8_t* out, size_t cap) {
    return tarnweave::c_guard<size_t>(0, [&]() -> size_t {
        if (score == nullptr) return 0;
        return answer(score->score.mei(), out, cap);
    });
}

size_t tarnweave_score_display_list(TarnweaveScore* score, int32_t page, uint8_t* out, size_t cap) {
    return tarnweave::c_guard<size_t>(0, [&]() -> size_t {
        if (score == nullptr) return 0;
        return answer(score->score.display_list(page).serialize(), out, cap);
    });
}

bool tarnweave_score_transpose(TarnweaveScore* score, const uint8_t* element, size_t len, int32_t steps) {
    return tarnweave::c_guard<bool>(false, [&]() -> bool {
        if (score == nullptr || element == nullptr) return false;
        return score->score.transpose(text(element, len), steps);
    });
}

}  // extern "C"
