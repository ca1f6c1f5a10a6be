#include "src/faust/sha256.hpp"

#include <openssl/opensslv.h>
#include <openssl/sha.h>

#include "core/dynlib.hpp"

namespace tarnweave::faust {

namespace {

using Sha256Fn = unsigned char* (*)(const unsigned char*, std::size_t, unsigned char*);

// libcrypto is opened on first use, like libfaust: only the Faust cache needs
// it. Initialised once, thread-safely; a failure is kept too.
const Result<Sha256Fn>& one_shot() {
    static const Result<Sha256Fn> fn = []() -> Result<Sha256Fn> {
        static constexpr dynlib::Symbol kSymbols[] = {{"SHA256"}};
        Result<dynlib::Library> lib = dynlib::Library::open(
            "libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR), kSymbols, "libcrypto");
        if (!lib) return std::move(lib).take_error();
        Sha256Fn f = nullptr;
        lib->take(f);
        lib->keep();  // the pointer points into it
        return f;
    }();
    return fn;
}

}  // namespace

Result<std::array<std::uint8_t, 32>> sha256(std::string_view bytes) {
    static_assert(SHA256_DIGEST_LENGTH == 32);
    const Result<Sha256Fn>& fn = one_shot();
    if (!fn) return error(fn.error());
    std::array<std::uint8_t, 32> out{};
    // One-shot SHA256 cannot fail for in-memory input.
    (*fn)(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

Result<std::string> sha256_hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto digest = sha256(bytes);
    if (!digest) return std::move(digest).take_error();
    std::string s;
    s.reserve(64);
    for (std::uint8_t b : *digest) {
        s.push_back(kHex[b >> 4]);
        s.push_back(kHex[b & 15]);
    }
    return s;
}

}  // namespace tarnweave::faust
