// MEI for one voice. See mei.hpp.
#include "core/notation/mei.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include "core/json.hpp"
#include "core/notation/text.hpp"

namespace tarnweave::mei {

namespace {

constexpr std::string_view kMeiNamespace = "http://www.music-encoding.org/ns/mei";
// Only voice_fits uses this name. read_meter, for_each_piece and the table in single_piece have
// the same 32 ticks written out, so a change of tick size has to reach all of them.
constexpr std::int64_t kTicksPerWhole = 32;

// A decimal integer: optional sign, then digits only; no surrounding text.
std::optional<std::int32_t> read_i32(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Catches the empty string as well as a lone sign.
    if (i == s.size()) return std::nullopt;
    std::int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
        // The limit is one above the maximum so that the digits of -2147483648 get through; the
        // sign is applied afterwards. Checking after every digit also keeps `v` far from 64-bit
        // overflow however long the text is.
        if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) v = -v;
    // Turns away 2147483648 without a minus sign, which the loop let through.
    if (v > std::numeric_limits<std::int32_t>::max() || v < std::numeric_limits<std::int32_t>::min())
        return std::nullopt;
    return static_cast<std::int32_t>(v);
}

// The defaults belong together: 4 * 32 / 4 = 32 ticks. Returning a fresh Meter is therefore a
// complete fallback to 4/4.
struct Meter {
    std::int32_t count = 4;
    std::int32_t unit = 4;
    std::int32_t ticks_per_measure = 32;
};

// A meter whose measure is not a positive 32-bit number of ticks (unit 0,
// a negative or zero quotient, an overflowing count) is replaced by 4/4, so
// the written meter and the barlines agree.
Meter read_meter(std::string_view text) {
    Meter m;
    const auto slash = text.find('/');
    // Text without a slash stays 4/4. With one, each half falls back to 4 by itself, so "x/8"
    // reads as 4/8 with 16 ticks.
    if (slash != std::string_view::npos) {
        m.count = read_i32(notation::trim_unicode(text.substr(0, slash))).value_or(4);
        m.unit = read_i32(notation::trim_unicode(text.substr(slash + 1))).value_or(4);
    }
    if (m.unit == 0) return Meter{};
    const std::int64_t whole = std::int64_t{m.count} * 32;
    if (whole > std::numeric_limits<std::int32_t>::max() || whole < std::numeric_limits<std::int32_t>::min())
        return Meter{};
    // The division truncates: 6/8 gives 192 / 8 = 24 ticks, while 1/64 gives 0 and so becomes 4/4
    // on the next line. A positive result matters beyond this function, since voice_fits divides
    // by it and both splitting loops need it to advance.
    const std::int64_t ticks = whole / m.unit;
    if (ticks <= 0 || ticks > std::numeric_limits<std::int32_t>::max()) return Meter{};
    m.ticks_per_measure = static_cast<std::int32_t>(ticks);
    return m;
}

// `sig` is written as the key.sig value; `flat` chooses the spelling of every altered pitch in the
// voice, whether or not the signature covers it.
struct Key {
    std::string_view sig;
    bool flat;
};

// Names match exactly, including case: "Bb" is found, "bb" is not. An unknown name gives an empty
// signature and sharp spelling. The returned views point at string literals, so they outlive the
// call.
Key read_key(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, Key>, 15> kKeys{{
        {"C", {"0", false}},
        {"G", {"1s", false}},
        {"D", {"2s", false}},
        {"A", {"3s", false}},
        {"E", {"4s", false}},
        {"B", {"5s", false}},
        {"F#", {"6s", false}},
        {"C#", {"7s", false}},
        {"F", {"1f", true}},
        {"Bb", {"2f", true}},
        {"Eb", {"3f", true}},
        {"Ab", {"4f", true}},
        {"Db", {"5f", true}},
        {"Gb", {"6f", true}},
        {"Cb", {"7f", true}},
    }};
    for (const auto& [name, k] : kKeys)
        if (name == key) return k;
    return {"0", false};
}

struct Clef {
    char shape = 'G';
    std::int32_t line = 2;
};

Clef read_clef(std::string_view clef) {
    Clef c;
    if (clef.empty()) return c;
    // Through unsigned char, bytes from 0x80 up compare as large values even where char is signed.
    const auto first = static_cast<unsigned char>(clef[0]);
    if (first >= 0x80) return c;
    c.shape =
        (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : static_cast<char>(first);
    if (clef.size() > 1) c.line = read_i32(clef.substr(1)).value_or(2);
    return c;
}

std::string dots_attr(std::int32_t dots) {
    return dots != 0 ? " dots=\"1\"" : "";
}

// Pieces of one length: each of these lengths is written as one duration.
std::optional<Piece> single_piece(std::int32_t ticks) {
    // A dot adds half the base length, so 3 is 2 + 1 and 24 is 16 + 8. A single tick has no dotted
    // form because half of it is not a whole tick. for_each_piece relies on 1 being listed here to
    // come to an end.
    switch (ticks) {
        case 1:
            return Piece{32, 0};
        case 2:
            return Piece{16, 0};
        case 3:
            return Piece{16, 1};
        case 4:
            return Piece{8, 0};
        case 6:
            return Piece{8, 1};
        case 8:
            return Piece{4, 0};
        case 12:
            return Piece{4, 1};
        case 16:
            return Piece{2, 0};
        case 24:
            return Piece{2, 1};
        case 32:
            return Piece{1, 0};
        case 48:
            return Piece{1, 1};
        default:
            return std::nullopt;
    }
}

// Decides whether the pieces of a slot are tied; a Note without MIDI numbers counts as silence,
// just as in element.
bool has_notes(const Slot& slot) {
    const auto* note = std::get_if<Note>(&slot);
    return note != nullptr && !note->midis.empty();
}

std::int32_t slot_ticks(const Slot& slot) {
    return std::visit([](const auto& s) { return s.ticks; }, slot);
}

// An integer that fits the signed 32-bit range, written without fraction or
// exponent.
std::optional<std::int32_t> json_i32(const json::Value& v) {
    // The range test has to come before to_i64, which is called only for values known to fit.
    if (!v.is_number() || !v.fits_i64()) return std::nullopt;
    const std::int64_t i = v.to_i64();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(i);
}

// The value of `key` when it occurs exactly once.
const json::Value* only(const json::Value& obj, std::string_view key, bool& duplicated) {
    const json::Value* found = nullptr;
    for (const auto& m : obj.as_object()) {
        if (m.key != key) continue;
        // The flag is set but never cleared, so a caller can share one across several lookups and
        // test it once at the end. With a duplicate the returned pointer is the last match, and
        // callers discard it.
        if (found != nullptr) duplicated = true;
        found = &m.value;
    }
    return found;
}

// An empty result means only that the object is not a note; read_slots then tries it as a rest
// before reporting an error.
std::optional<Note> read_note(const json::Value& obj) {
    bool dup = false;
    const auto* midis = only(obj, "midis", dup);
    const auto* ticks = only(obj, "ticks", dup);
    if (dup || midis == nullptr || ticks == nullptr || !midis->is_array()) return std::nullopt;
    Note n;
    const auto t = json_i32(*ticks);
    if (!t) return std::nullopt;
    n.ticks = *t;
    for (const auto& m : midis->as_array()) {
        const auto v = json_i32(m);
        if (!v) return std::nullopt;
        n.midis.push_back(*v);
    }
    return n;
}

std::optional<Rest> read_rest(const json::Value& obj) {
    bool dup = false;
    const auto* ticks = only(obj, "ticks", dup);
    if (dup || ticks == nullptr) return std::nullopt;
    const auto t = json_i32(*ticks);
    if (!t) return std::nullopt;
    return Rest{*t};
}

}  // namespace

namespace {

// Hands each written duration of a length to `take`, in order (step 5 of
// the split: greedy undotted values until a single piece is left).
template <class Take>
void for_each_piece(std::int32_t ticks, Take take) {
    // Zero and negative lengths yield nothing; the loop below could not finish on them, as no part
    // is that small.
    if (ticks <= 0) return;
    std::int32_t rest = ticks;
    // Five ticks give an eighth (4) and then a thirty-second (1); 80 ticks give a whole (32) and
    // then a dotted whole (48). The remainder cannot reach zero inside the loop, because a part
    // equal to it would be a length single_piece already knows.
    while (!single_piece(rest)) {
        std::int32_t part = 32;
        std::int32_t dur = 1;
        // Halving the part while doubling `dur` keeps part * dur at 32, so `dur` always names the
        // part's length.
        while (part > rest) {
            part /= 2;
            dur *= 2;
        }
        take(Piece{dur, 0});
        rest -= part;
    }
    take(*single_piece(rest));
}

}  // namespace

// Collects the walk into a vector for voice_to_mei; voice_fits uses the walk directly, as it needs
// just a count.
std::vector<Piece> pieces(std::int32_t ticks) {
    std::vector<Piece> out;
    for_each_piece(ticks, [&](Piece p) { out.push_back(p); });
    return out;
}

std::string note_xml(std::int32_t midi, std::optional<std::int32_t> dur, bool dots,
                     std::optional<std::string_view> tie, bool flat) {
    static constexpr std::array<std::string_view, 12> kSharpNames{"c", "c", "d", "d", "e", "f",
                                                                  "f", "g", "g", "a", "a", "b"};
    static constexpr std::array<std::string_view, 12> kFlatNames{"c", "d", "d", "e", "e", "f",
                                                                 "g", "g", "a", "a", "b", "b"};
    // True for the same pitch classes under both spellings: class 1 is c with a sharp or d with a
    // flat, and each needs an accid element.
    static constexpr std::array<bool, 12> kAltered{false, true,  false, true,  false, false,
                                                   true,  false, true,  false, true,  false};
    const std::int64_t m = midi;
    // The remainder of a negative number is negative in C++, so 12 is added before reducing again:
    // -1 becomes 11.
    const auto pc = static_cast<std::size_t>(((m % 12) + 12) % 12);
    // Subtracting the pitch class first makes the division exact below zero too: 60 gives octave
    // 4, and -1 gives (-1 - 11) / 12 - 1 = -2. The 64-bit `m` keeps the subtraction from
    // overflowing near the 32-bit minimum.
    const std::int64_t octave = (m - static_cast<std::int64_t>(pc)) / 12 - 1;

    std::string out = dur ? "<note dur=\"" + std::to_string(*dur) + "\"" + dots_attr(dots ? 1 : 0) : "<note";
    out += " oct=\"" + std::to_string(octave) + "\" pname=\"";
    out += flat ? kFlatNames[pc] : kSharpNames[pc];
    out += '"';
    if (tie) {
        out += " tie=\"";
        out += *tie;
        out += '"';
    }
    if (kAltered[pc]) {
        out += "><accid accid=\"";
        out += flat ? "f" : "s";
        out += "\"/></note>";
    } else {
        out += "/>";
    }
    return out;
}

// A chord carries the duration and dot once on its own element, while the tie goes on every
// member, so each pitch is joined to its counterpart in the next piece. Members keep the order of
// `midis`.
std::string element(const Slot& slot, std::int32_t dur, std::int32_t dots,
                    std::optional<std::string_view> tie, bool flat) {
    const auto* note = std::get_if<Note>(&slot);
    if (note == nullptr || note->midis.empty())
        return "<rest dur=\"" + std::to_string(dur) + "\"" + dots_attr(dots) + "/>";
    if (note->midis.size() == 1) return note_xml(note->midis[0], dur, dots != 0, tie, flat);
    std::string members;
    for (const auto midi : note->midis) members += note_xml(midi, std::nullopt, false, tie, flat);
    return "<chord dur=\"" + std::to_string(dur) + "\"" + dots_attr(dots) + ">" + members + "</chord>";
}

std::string measure_xml(std::size_t index, const std::vector<std::string>& elements, bool last) {
    std::string out = "   <measure n=\"" + std::to_string(index + 1) + "\"";
    if (last) out += " right=\"end\"";
    out += "><staff n=\"1\"><layer n=\"1\">";
    for (const auto& e : elements) out += e;
    out += "</layer></staff></measure>";
    return out;
}

// Meant to be asked before voice_to_mei, which checks no ceiling itself. It repeats that
// function's split into measures and pieces without building strings, so a change to the splitting
// there has to be made here as well.
bool voice_fits(const std::vector<Slot>& slots, std::string_view meter) {
    const std::int64_t per_measure = read_meter(meter).ticks_per_measure;
    std::int64_t total = 0;
    // Negative lengths count as zero because voice_to_mei skips such slots; adding them would hide
    // the length of others. The sum is 64-bit, as many 32-bit lengths can exceed 32 bits.
    for (const auto& slot : slots) total += std::max<std::int64_t>(slot_ticks(slot), 0);
    const std::int64_t length = total > 0 ? total : per_measure;
    // Both limits are needed: in 1/32 a measure is one tick, so measures run out first, whereas a
    // very long meter can hold huge amounts of music in a single measure.
    if (length / per_measure > kMaxMeasures || length / kTicksPerWhole > kMaxMeasures) return false;

    // The notes written, counted by the filling of voice_to_mei: every
    // piece of a note, once per member of a chord. The measures and whole
    // notes are bounded above, so this walk is too, and it stops at the
    // first piece past the ceiling. Rests write no notes.
    std::int64_t notes = 0;
    std::int64_t position = 0;
    for (const auto& slot : slots) {
        std::int64_t remaining = slot_ticks(slot);
        const auto* note = std::get_if<Note>(&slot);
        const auto per_piece = static_cast<std::int64_t>(note != nullptr ? note->midis.size() : 0);
        while (remaining > 0) {
            if (position == per_measure) position = 0;
            const std::int64_t len = std::min(per_measure - position, remaining);
            if (per_piece > 0) {
                // The cast cannot lose anything, since `len` is at most one measure and that fits
                // 32 bits. A three-note chord held over two full 4/4 measures counts 3 + 3 = 6
                // notes.
                for_each_piece(static_cast<std::int32_t>(len), [&](Piece) { notes += per_piece; });
                if (notes > kMaxWrittenNotes) return false;
            }
            remaining -= len;
            position += len;
        }
    }
    return true;
}

// Cuts each slot at barlines and into pieces, files the resulting elements under their measures,
// and then writes the document around them. `position` carries over from slot to slot and is the
// number of ticks already filled in the current measure.
std::string voice_to_mei(const std::vector<Slot>& slots, std::string_view meter, std::string_view clef,
                         std::string_view key) {
    const Meter mt = read_meter(meter);
    const Key k = read_key(key);
    const Clef cl = read_clef(clef);
    const std::int32_t per_measure = mt.ticks_per_measure;

    // Starts with one measure so that `measures.size() - 1` is valid from the first piece and an
    // empty voice has a measure to receive its rests.
    std::vector<std::vector<std::string>> measures(1);
    std::int32_t position = 0;
    for (const auto& slot : slots) {
        std::int32_t remaining = slot_ticks(slot);
        if (remaining <= 0) continue;
        struct Part {
            Piece piece;
            std::size_t measure;
        };
        // The parts are gathered before anything is written, because a tie value depends on how
        // many there are in total.
        std::vector<Part> parts;
        while (remaining > 0) {
            // A new measure opens only when more ticks are waiting, so a voice ending exactly on a
            // barline gets no empty measure after it.
            if (position == per_measure) {
                measures.emplace_back();
                position = 0;
            }
            // With 24 of 32 ticks filled, a 16-tick note splits into 8 here and 8 in the next
            // measure: two quarters, tied "i" and "t".
            const std::int32_t len = std::min(per_measure - position, remaining);
            for (const auto& p : pieces(len)) parts.push_back({p, measures.size() - 1});
            remaining -= len;
            position += len;
        }
        const bool tied = has_notes(slot) && parts.size() >= 2;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            std::optional<std::string_view> tie;
            // The first piece starts the tie, the last ends it, and those between are "m". The
            // test for two or more parts above keeps an unsplit note from getting a lone "i".
            if (tied) tie = i == 0 ? "i" : i + 1 == parts.size() ? "t" : "m";
            measures[parts[i].measure].push_back(
                element(slot, parts[i].piece.first, parts[i].piece.second, tie, k.flat));
        }
    }
    // When no slot had a positive length, the first measure is filled with rests of the meter's
    // length: a whole rest in 4/4, a dotted half in 3/4.
    bool any = false;
    for (const auto& m : measures) any = any || !m.empty();
    if (!any)
        for (const auto& p : pieces(per_measure))
            measures[0].push_back(element(Rest{per_measure}, p.first, p.second, std::nullopt, k.flat));

    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<mei xmlns=\"";
    out += kMeiNamespace;
    out += "\" meiversion=\"5.0\">\n";
    out += " <meiHead><fileDesc><titleStmt><title/></titleStmt><pubStmt/></fileDesc></meiHead>\n";
    out += " <music><body><mdiv><score>\n";
    out += "  <scoreDef meter.count=\"" + std::to_string(mt.count) + "\" meter.unit=\"" +
           std::to_string(mt.unit) + "\" key.sig=\"" + std::string(k.sig) + "\">\n";
    out += "   <staffGrp><staffDef n=\"1\" lines=\"5\" clef.shape=\"" + std::string(1, cl.shape) +
           "\" clef.line=\"" + std::to_string(cl.line) + "\"/></staffGrp>\n";
    out += "  </scoreDef>\n";
    out += "  <section>\n";
    // Measures are written as filled: a final one the voice does not complete gets no padding
    // rests, but still carries the closing barline.
    for (std::size_t i = 0; i < measures.size(); ++i) {
        out += measure_xml(i, measures[i], i + 1 == measures.size());
        out += '\n';
    }
    out += "  </section>\n";
    out += " </score></mdiv></body></music>\n";
    out += "</mei>\n";
    return out;
}

// Checks shape and integer range only. Zero or negative ticks are accepted here and later write
// nothing, and the size limits are left to voice_fits.
Result<std::vector<Slot>> read_slots(std::string_view json_text) {
    auto doc = json::parse(json_text);
    if (!doc) return std::move(doc).take_error();
    if (!doc->is_array()) return error("slots: expected an array of slots");
    std::vector<Slot> slots;
    for (const auto& item : doc->as_array()) {
        if (!item.is_object()) return error("slots: expected a slot object");
        // The order matters: read_rest looks at nothing but ticks, so trying it first would turn
        // every note into a rest.
        if (auto note = read_note(item)) {
            slots.emplace_back(std::move(*note));
        } else if (auto rest = read_rest(item)) {
            slots.emplace_back(*rest);
        } else {
            return error("slots: an object fits neither a note nor a rest");
        }
    }
    return slots;
}

}  // namespace tarnweave::mei
