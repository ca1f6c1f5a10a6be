/*
 * Converts channel bindings to and from JSON, swaps single names inside a binding, and looks up
 * the voice entries of a channel. Reading goes through set_field for both the object and the array
 * form, into a fresh binding that is handed out only when every value was accepted. The voice
 * methods rely on the ordered voices map, where the notes of one channel lie side by side. Erasing
 * a voice entry does not give its node id back; that is a separate step through release_id.
 */
#include "src/midi/bindings.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace tarnweave::midi {

namespace {

// A name's position is its field number. The case labels in set_field, the indexes in to_json and
// the places in the array form all depend on it, so moving or inserting a key would put stored
// array values into other fields.
constexpr std::array<std::string_view, 12> kKeys = {
    "instrument",   "target",       "action",           "gate",         "freq_control", "amp_control",
    "gate_control", "bend_control", "pressure_control", "poly_control", "cc",           "programs"};
// The optional keys are 7, 8 and 9 and must stay adjacent, because from_json exempts exactly the
// three indexes that start here.
constexpr std::size_t kFirstOptional = 7;  // bend, pressure and poly may be missing or null

// An unset control still yields a value, so to_json writes its key rather than leaving it out.
json::Value optional_text(const std::optional<std::string>& s) {
    return s ? json::Value::string(*s) : json::Value();
}

// Members are built in numeric order, so 2 comes before 10, which sorting the key texts would
// reverse. map_key reads the same decimal texts back.
json::Value number_map(const std::map<std::uint8_t, std::string>& m) {
    std::vector<json::Member> members;
    members.reserve(m.size());
    for (const auto& [k, name] : m)
        members.push_back(json::Member{std::to_string(k), json::Value::string(name), {}});
    return json::Value::object(std::move(members));
}

Status bad(std::string_view key, std::string_view what) {
    return error("binding key \"" + std::string(key) + "\": " + std::string(what));
}

Result<std::string> text_of(std::string_view key, const json::Value& v) {
    if (!v.is_string()) return bad(key, "expected a string").take_error();
    return v.as_string();
}

Result<std::int32_t> i32_of(std::string_view key, const json::Value& v) {
    // The fit is tested before to_i64 is called, so a number too large for 64 bits is refused here
    // and never converted.
    if (!v.is_number() || !v.fits_i64()) return bad(key, "expected an integer").take_error();
    const std::int64_t i = v.to_i64();
    // 2147483648 fits 64 bits but stops here; the cast below would otherwise change its value.
    if (i < INT32_MIN || i > INT32_MAX) return bad(key, "out of range").take_error();
    return static_cast<std::int32_t>(i);
}

// A decimal number 0-255 written as digits only.
std::optional<std::uint8_t> map_key(std::string_view s) {
    // The limit of three characters keeps n at 999 or less, so the sum cannot overflow and one
    // range test after the loop is enough: "256" gets through the loop and fails there.
    if (s.empty() || s.size() > 3) return std::nullopt;
    unsigned n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 255) return std::nullopt;
    return static_cast<std::uint8_t>(n);
}

Result<std::map<std::uint8_t, std::string>> map_of(std::string_view key, const json::Value& v) {
    if (!v.is_object()) return bad(key, "expected an object").take_error();
    std::map<std::uint8_t, std::string> out;
    for (const json::Member& m : v.as_object()) {
        const auto n = map_key(m.key);
        if (!n) return bad(key, "map key must be a number 0-255").take_error();
        if (!m.value.is_string()) return bad(key, "expected string values").take_error();
        // Duplicates are judged by number, not by text: "7" and "07" both become 7, so the second
        // emplace inserts nothing and the whole map is refused.
        if (!out.emplace(*n, m.value.as_string()).second) return bad(key, "duplicate key").take_error();
    }
    return out;
}

// Puts one field's value into the binding.
Status set_field(MidiBinding& b, std::size_t field, const json::Value& v) {
    // The field must be 0-11, as it indexes the table unchecked. from_json takes it from a loop
    // over twelve items or from the position of a key it found.
    const std::string_view key = kKeys[field];
    switch (field) {
        case 0: {
            // The value is checked in a local first, so a wrong type leaves the binding's field as
            // it was.
            auto s = text_of(key, v);
            if (!s) return std::move(s).take_error();
            b.instrument = std::move(*s);
            return ok_status();
        }
        case 1:
        case 2: {
            auto i = i32_of(key, v);
            if (!i) return std::move(i).take_error();
            (field == 1 ? b.target : b.action) = *i;
            return ok_status();
        }
        case 3:
            if (!v.is_bool()) return bad(key, "expected true or false");
            b.gate = v.as_bool();
            return ok_status();
        case 4:
        case 5:
        case 6: {
            auto s = text_of(key, v);
            if (!s) return std::move(s).take_error();
            (field == 4 ? b.freq_control : field == 5 ? b.amp_control : b.gate_control) = std::move(*s);
            return ok_status();
        }
        case 7:
        case 8:
        case 9: {
            std::optional<std::string>& slot = field == 7   ? b.bend_control
                                               : field == 8 ? b.pressure_control
                                                            : b.poly_control;
            // Null has to be caught before text_of, which would refuse it as not being a string.
            // It leaves the control unset, the same state as a missing key.
            if (v.is_null()) {
                slot.reset();
                return ok_status();
            }
            auto s = text_of(key, v);
            if (!s) return std::move(s).take_error();
            slot = std::move(*s);
            return ok_status();
        }
        // Fields 10 and 11. The map read here replaces the old one whole; entries are not merged.
        default: {
            auto m = map_of(key, v);
            if (!m) return std::move(m).take_error();
            (field == 10 ? b.cc : b.programs) = std::move(*m);
            return ok_status();
        }
    }
}

}  // namespace

// Controls keep the defaults of the struct: "freq", "amp" and "gate" for the required ones,
// nothing for the optional ones, and both maps empty.
MidiBinding MidiBinding::make(std::string instrument, std::int32_t target, std::int32_t action, bool gate) {
    MidiBinding b;
    b.instrument = std::move(instrument);
    b.target = target;
    b.action = action;
    b.gate = gate;
    return b;
}

namespace {
// Puts the value in a required name; nothing leaves it as it is.
std::optional<std::string> exchange_required(std::string& slot, std::optional<std::string> value) {
    // The name is copied out here, not moved, because the slot has to keep it.
    if (!value) return slot;
    return std::exchange(slot, std::move(*value));
}
std::optional<std::string> exchange_numbered(std::map<std::uint8_t, std::string>& m, std::uint8_t key,
                                             std::optional<std::string> value) {
    const auto it = m.find(key);
    // Clearing a number that is not mapped must not create an entry, so the map is searched with
    // find rather than indexed.
    if (it == m.end()) {
        if (value) m.emplace(key, std::move(*value));
        return std::nullopt;
    }
    // The old name is moved out first, since either branch below would destroy it.
    std::string old = std::move(it->second);
    if (value)
        it->second = std::move(*value);
    else
        m.erase(it);
    return old;
}
}  // namespace

// Handing the result back with the same field and key restores the former state. For example,
// mapping controller 7 where nothing was mapped returns nothing, and passing nothing for 7 then
// unmaps it again.
std::optional<std::string> MidiBinding::exchange(MidiField field, std::uint8_t key,
                                                 std::optional<std::string> value) {
    switch (field) {
        case MidiField::instrument:
            return exchange_required(instrument, std::move(value));
        case MidiField::freq:
            return exchange_required(freq_control, std::move(value));
        case MidiField::amp:
            return exchange_required(amp_control, std::move(value));
        case MidiField::gate:
            return exchange_required(gate_control, std::move(value));
        // For an optional control "nothing" is a state of its own, so a plain swap covers setting
        // and clearing alike.
        case MidiField::bend:
            return std::exchange(bend_control, std::move(value));
        case MidiField::pressure:
            return std::exchange(pressure_control, std::move(value));
        case MidiField::poly:
            return std::exchange(poly_control, std::move(value));
        case MidiField::cc:
            return exchange_numbered(cc, key, std::move(value));
        case MidiField::program:
            return exchange_numbered(programs, key, std::move(value));
    }
    return std::nullopt;
}

json::Value MidiBinding::to_json() const {
    std::vector<json::Member> m;
    m.reserve(kKeys.size());
    // The index only picks the key's name, and members are pushed in call order. The calls below
    // must therefore pair each index with its own field and run in table order.
    auto put = [&](std::size_t i, json::Value v) {
        m.push_back(json::Member{std::string(kKeys[i]), std::move(v), {}});
    };
    put(0, json::Value::string(instrument));
    put(1, json::Value::signed_integer(target));
    put(2, json::Value::signed_integer(action));
    put(3, json::Value::boolean(gate));
    put(4, json::Value::string(freq_control));
    put(5, json::Value::string(amp_control));
    put(6, json::Value::string(gate_control));
    put(7, optional_text(bend_control));
    put(8, optional_text(pressure_control));
    put(9, optional_text(poly_control));
    put(10, number_map(cc));
    put(11, number_map(programs));
    return json::Value::object(std::move(m));
}

Result<MidiBinding> MidiBinding::from_json(const json::Value& v) {
    MidiBinding b;
    if (v.is_array()) {
        const auto& items = v.as_array();
        // Position alone tells the fields apart here, so even an unset optional control needs its
        // place, held by null.
        if (items.size() != kKeys.size()) return error("binding array must hold 12 values");
        for (std::size_t i = 0; i < items.size(); ++i)
            if (Status st = set_field(b, i, items[i]); !st) return std::move(st).take_error();
        return b;
    }
    if (!v.is_object()) return error("binding must be an object");
    std::array<bool, kKeys.size()> seen{};
    std::vector<std::string_view> other_keys;
    for (const json::Member& m : v.as_object()) {
        const auto it = std::find(kKeys.begin(), kKeys.end(), m.key);
        if (it == kKeys.end()) {
            // Unknown keys are skipped, but a key twice is a malformed object.
            if (std::find(other_keys.begin(), other_keys.end(), m.key) != other_keys.end())
                return error("duplicate key \"" + m.key + "\"");
            other_keys.push_back(m.key);
            continue;
        }
        const auto field = static_cast<std::size_t>(it - kKeys.begin());
        // Tested before set_field runs, so a repeated key fails instead of overwriting the first
        // value.
        if (seen[field]) return error("duplicate key \"" + m.key + "\"");
        seen[field] = true;
        if (Status st = set_field(b, field, m.value); !st) return std::move(st).take_error();
    }
    // "cc" and "programs" are required even when they are empty objects; only indexes 7 to 9 may
    // be absent.
    for (std::size_t i = 0; i < kKeys.size(); ++i)
        if (!seen[i] && (i < kFirstOptional || i >= kFirstOptional + 3))
            return error("missing key \"" + std::string(kKeys[i]) + "\"");
    return b;
}

MidiBindings::MidiBindings(std::int64_t first, std::uint64_t count) : ids(first, count) {}

bool MidiBindings::in_range(std::int32_t id) const noexcept {
    const std::int64_t v = id;
    // A counter registry is checked against its lower bound only.
    if (ids.is_counter()) return v >= ids.base();
    // The lower bound is tested first, so the difference is never negative when it is cast to
    // unsigned. With base 1000 and capacity 8, 1007 gives 7 and is inside, while 1008 gives 8 and
    // is not.
    return v >= ids.base() && static_cast<std::uint64_t>(v - ids.base()) < ids.capacity();
}

void MidiBindings::release_id(std::int32_t id) {
    if (in_range(id)) (void)ids.release(id, 1);
}

std::pair<MidiBindings::Voices::const_iterator, MidiBindings::Voices::const_iterator>
MidiBindings::channel_voices(std::uint8_t channel) const {
    // The channel sits above the low eight bits of the key, so channel 2 covers keys 512 to 767.
    // upper_bound keeps note 255 inside the range, and a channel without voices gives two equal
    // iterators.
    return {voices.lower_bound(voice_key(channel, 0)), voices.upper_bound(voice_key(channel, 255))};
}

std::vector<std::int32_t> MidiBindings::drain_channel(std::uint8_t channel) {
    // The ids are copied before the erase, which destroys the entries that hold them.
    std::vector<std::int32_t> out = voice_ids(channel);
    const auto [first, last] = channel_voices(channel);
    voices.erase(first, last);
    return out;
}

std::vector<std::int32_t> MidiBindings::voice_ids(std::uint8_t channel) const {
    std::vector<std::int32_t> out;
    const auto [first, last] = channel_voices(channel);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    return out;
}

void MidiBindings::forget_voice(std::int32_t id) {
    // The map is keyed by channel and note, so finding an id means visiting every entry. An id
    // that is not there erases nothing.
    std::erase_if(voices, [id](const auto& kv) { return kv.second == id; });
}

std::vector<server::PersistedBinding> MidiBindings::persist() const {
    std::vector<server::PersistedBinding> out;
    out.reserve(bindings.size());
    // Only the bindings are written; voice entries and allocated ids are left out.
    for (const auto& [channel, b] : bindings) out.push_back(server::PersistedBinding{channel, b.to_json()});
    return out;
}

}  // namespace tarnweave::midi
