// The JSON document functions of the core family: bundle validation,
// requirements and resolution, and patch compilation.
//
// Each reads its request strictly from the caller's bytes, runs one
// transform and answers by the length protocol: the full length of the
// answer is returned, and the bytes are copied (without a NUL) only when
// `out` is non-NULL and holds at least that many. A NULL request or one that
// does not read gives 0 and writes nothing; an error found in a request that
// did read is answered {"error":"..."}. Whatever is thrown (memory running
// out) gives 0 as well.
#include <cstring>
#include <string>
#include <string_view>

#include "core/bundle.hpp"
#include "core/c_guard.hpp"
#include "core/json.hpp"
#include "core/patch.hpp"
#include "core/utf8.hpp"
#include "ffi/tarnweave_ffi.h"

namespace bundle = tarnweave::bundle;
namespace patch = tarnweave::patch;

namespace {

std::string_view bytes(const uint8_t* p, size_t n) noexcept {
    return {reinterpret_cast<const char*>(p), n};
}

size_t answer(const std::string& text, uint8_t* out, size_t cap) noexcept {
    if (out != nullptr && cap >= text.size()) std::memcpy(out, text.data(), text.size());
    return text.size();
}

std::string error_object(std::string_view text) {
    std::string out = "{\"error\":";
    tarnweave::json::append_quoted(out, text);
    out += '}';
    return out;
}

}  // namespace

extern "C" {

size_t tarnweave_core_bundle_validate(const uint8_t* request, size_t len, uint8_t* out, size_t cap) {
    return tarnweave::c_guard<size_t>(0, [&]() -> size_t {
        if (request == nullptr || !tarnweave::utf8::valid(bytes(request, len))) return 0;
        auto req = bundle::read_validate_request(bytes(request, len));
        if (!req) return 0;
        auto checked = bundle::validate_request(*req);
        return answer(checked ? std::string("{\"ok\":true}") : error_object(checked.error().fmt()), out, cap);
    });
}

size_t tarnweave_core_bundle_resolve(const uint8_t* request, size_t len, uint8_t* out, size_t cap) {
    return tarnweave::c_guard<size_t>(0, [&]() -> size_t {
        if (request == nullptr || !tarnweave::utf8::valid(bytes(request, len))) return 0;
        auto req = bundle::read_resolve_request(bytes(request, len));
        if (!req) return 0;
        auto resolved = bundle::resolve_request(*req);
        return answer(resolved ? resolved->to_json() : error_object(resolved.error().fmt()), out, cap);
    });
}

size_t tarnweave_core_bundle_requirements(const uint8_t* request, size_t len, uint8_t* out, size_t cap) {
    return tarnweave::c_guard<size_t>(0, [&]() -> size_t {
        if (request == nullptr || !tarnweave::utf8::valid(bytes(request, len))) return 0;
        auto req = bundle::read_requirements_request(bytes(request, len));
        if (!req) return 0;
        return answer(bundle::requirements_request(*req).to_json(), out, cap);
    });
}

size_t tarnweave_core_patch_compile(const uint8_t* patch_json, size_t len, uint8_t* out, size_t cap) {
    return tarnweave::c_guard<size_t>(0, [&]() -> size_t {
        if (patch_json == nullptr || !tarnweave::utf8::valid(bytes(patch_json, len))) return 0;
        auto doc = patch::read_patch(bytes(patch_json, len));
        if (!doc) return 0;
        auto plan = patch::compile(*doc);
        return answer(plan ? plan->serialize() : error_object(plan.error()), out, cap);
    });
}

}  // extern "C"
