/*
 * Holds what surrounds a Faust compile: the default compiler arguments, the lock and library
 * context, ownership of the resulting factory, and readable error text. A LibContext is held while
 * libfaust works, and factory_or_error then turns the raw pointer and error buffer into a
 * FaustFactory or an error. Text from the environment or from libfaust goes through utf8_lossy,
 * which either proves it valid or repairs it.
 */
#include "src/faust/lib.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "src/faust/libfaust.hpp"

namespace tarnweave::faust {

std::string_view kind_name(FaustKind kind) noexcept {
    switch (kind) {
        case FaustKind::Source:
            return "source";
        case FaustKind::Json:
            return "json";
        case FaustKind::Signal:
            return "signal";
    }
    return "source";
}

std::optional<FaustKind> kind_from_name(std::string_view name) noexcept {
    if (name == "source") return FaustKind::Source;
    if (name == "json") return FaustKind::Json;
    if (name == "signal") return FaustKind::Signal;
    return std::nullopt;
}

namespace {

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    // The conversion leaves valid UTF-8 unchanged, so any difference means the value was invalid;
    // it then counts as unset.
    if (utf8_lossy(s) != s) return std::nullopt;
    return s;
}

bool is_space(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// The first match wins: FAUST_PREFIX, then .local under HOME, then /usr/local.
std::optional<std::string> stdlib_dir() {
    std::vector<std::string> prefixes;
    if (auto p = env_text("FAUST_PREFIX")) prefixes.push_back(*p);
    if (auto h = env_text("HOME")) prefixes.push_back(*h + "/.local");
    prefixes.emplace_back("/usr/local");
    for (const std::string& prefix : prefixes) {
        std::string dir = prefix + "/share/faust";
        std::error_code ec;
        // Any entry counts, a directory or not.
        if (std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::not_found && !ec)
            return dir;
    }
    return std::nullopt;
}

FaustArgs FaustArgs::defaults() {
    FaustArgs a;
    a.strings = {"-ftz", "2"};
    if (auto dir = stdlib_dir()) {
        a.strings.emplace_back("-I");
        a.strings.push_back(std::move(*dir));
    }
    // The pointers are taken only once `strings` is complete: a later append could move the
    // strings and leave argv dangling.
    for (const std::string& s : a.strings) a.argv.push_back(s.c_str());
    return a;
}

std::string host_target() {
    return env_text("TARNWEAVE_FAUST_TARGET").value_or(std::string());
}

std::mutex& compile_lock() noexcept {
    static std::mutex lock;
    return lock;
}

// The lock is taken before the context is created, and as a member it is released after the
// destructor's body has destroyed it. The mutex is not recursive: a thread holding one LibContext
// must not open another.
LibContext::LibContext() : lock_(compile_lock()) {
    lib().createLibContext();
}

LibContext::~LibContext() {
    lib().destroyLibContext();
}

FaustFactory::~FaustFactory() {
    if (factory_ != nullptr) lib().deleteCDSPFactory(static_cast<llvm_dsp_factory*>(factory_));
}

FaustFactory& FaustFactory::operator=(FaustFactory&& o) noexcept {
    // Without this test a self-move would delete the factory and then lose the pointer.
    if (this != &o) {
        if (factory_ != nullptr) lib().deleteCDSPFactory(static_cast<llvm_dsp_factory*>(factory_));
        factory_ = o.factory_;
        o.factory_ = nullptr;
    }
    return *this;
}

std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            min = 0x10000;
        }
        std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        std::size_t k = 1;
        for (; len != 0 && k < len && i + k < s.size(); ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) break;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Refuses bad lead bytes, cut sequences, overlong forms, surrogates and values past
        // 0x10FFFF. C3 A9 gives 0xE9 and is copied. C1 81 gives 0x41, below the minimum 0x80, and
        // is replaced. E2 82 41 stops at k = 2: one replacement, and the 41 is read afresh.
        if (len == 0 || k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            // One replacement per maximal invalid prefix.
            out += kReplacement;
            i += (len == 0 || k == 0) ? 1 : k;
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

std::string error_text(const char* buffer, std::size_t size) {
    // Bounded by `size`, so a message that fills the buffer without a terminator is not read past
    // its end.
    const std::size_t n = strnlen(buffer, size);
    std::string s = utf8_lossy(std::string_view(buffer, n));
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

Result<FaustFactory> factory_or_error(void* factory, const char* buffer, std::size_t size) {
    // The returned object now owns the factory and deletes it; the buffer is read only when the
    // pointer is null.
    if (factory != nullptr) return FaustFactory(factory);
    return error(error_text(buffer, size));
}

}  // namespace tarnweave::faust
