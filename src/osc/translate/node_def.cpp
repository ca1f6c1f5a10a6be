/*
 * Answers questions about a synth's definition, whichever of the two kinds it is: name, control
 * count, indices, defaults and bus usage. The methods try the synth definition first and otherwise
 * take the Faust one; the variant has just these two, so one pointer is non-null. A null reference
 * behind that pointer still gets an answer. Count and defaults must agree: three Faust parameters
 * give five controls, the last two being "out" and "in".
 */
#include "src/osc/translate/node_def.hpp"

#include <algorithm>

namespace tarnweave::translate {

namespace {

// name() returns a reference, so its fallback has to outlive the call.
const std::string kNoName;

// Both lists of a synth definition describe the same controls; a reader takes
// the longer one as the count and a missing default as 0.0.
std::size_t synth_control_count(const synthdef::SynthDef& d) noexcept {
    return std::max(d.control_names.size(), d.control_defaults.size());
}

}  // namespace

const std::string& NodeDef::name() const noexcept {
    if (const auto* d = synth_def(); d && *d) return (*d)->name;
    if (const auto* f = faust_def(); f && *f) return (*f)->name;
    return kNoName;
}

std::size_t NodeDef::control_count() const noexcept {
    if (const auto* d = synth_def()) return *d ? synth_control_count(**d) : 0;
    const auto& f = *faust_def();
    return (f ? f->params.size() : 0) + 2;
}

std::optional<std::uint32_t> NodeDef::control_index(std::string_view name) const {
    if (const auto* d = synth_def()) return *d ? (*d)->control_index(name) : std::nullopt;
    const auto& f = *faust_def();
    if (f) return f->control_index(name);
    // A definition with no parameters still has its two pseudo-controls.
    if (name == "out") return 0;
    if (name == "in") return 1;
    return std::nullopt;
}

std::vector<float> NodeDef::control_defaults() const {
    if (const auto* d = synth_def()) {
        if (!*d) return {};
        std::vector<float> values = (*d)->control_defaults;
        // Pads the list to the length control_count reports: three names with a single default of
        // 0.5 give 0.5, 0.0, 0.0.
        values.resize(synth_control_count(**d), 0.0f);
        return values;
    }
    const auto& f = *faust_def();
    std::vector<float> values;
    if (f) {
        values.reserve(f->params.size() + 2);
        for (const synth::ParamSpec& p : f->params) values.push_back(p.init);
    }
    values.push_back(0.0f);  // "out"
    values.push_back(0.0f);  // "in"
    return values;
}

UsageAnalysis NodeDef::usage(std::span<const float> controls, std::size_t audio_buses) const {
    if (const auto* d = synth_def()) return *d ? ugen_usage(**d, controls, audio_buses) : UsageAnalysis{};
    const auto& f = *faust_def();
    if (f) return faust_usage(*f, controls);
    return faust_usage(faust::FaustDef{}, controls);
}

}  // namespace tarnweave::translate
