#include "src/store/sha256.hpp"

#include <openssl/opensslv.h>
#include <openssl/sha.h>

#include "core/dynlib.hpp"

namespace tarnweave::digest {

namespace {

// libcrypto is opened on first use: only the Faust cache and names too long
// for a file name need it.
#define TW_LIBCRYPTO_FUNCTIONS(X) X(SHA256)

struct LibCrypto {
    TW_LIBCRYPTO_FUNCTIONS(TW_DYNLIB_MEMBER)
};

constexpr dynlib::Symbol kSymbols[] = {TW_LIBCRYPTO_FUNCTIONS(TW_DYNLIB_SYMBOL)};

std::string soname() {
    return "libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR);
}

Result<LibCrypto> resolve(const std::string& soname) {
    return dynlib::resolve_table<LibCrypto>(
        soname, kSymbols, "libcrypto",
        [](dynlib::Library& lib, LibCrypto& api) { TW_LIBCRYPTO_FUNCTIONS(TW_DYNLIB_TAKE) });
}

}  // namespace

Result<std::array<std::uint8_t, 32>> sha256(std::string_view bytes) {
    static_assert(SHA256_DIGEST_LENGTH == 32);
    Result<const LibCrypto*> crypto = dynlib::table_of(dynlib::first_outcome<&resolve, &soname>());
    if (!crypto) return std::move(crypto).take_error();
    std::array<std::uint8_t, 32> out{};
    // One-shot SHA256 cannot fail for in-memory input.
    (*crypto)->SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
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

}  // namespace tarnweave::digest
