// What every fuzz target shares: the libFuzzer entry point's signature, views
// of the input, a split of one input into several texts, and a check that
// stops the run the way a crash does, so that libFuzzer keeps the input and
// the replay test fails on it.
//
// Each target is one .cpp file defining LLVMFuzzerTestOneInput. Under the fuzz
// preset it is linked with libFuzzer; in every other build with replay_main.cpp,
// which feeds it each file of its corpus, so a kept input is a regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarnweave::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) noexcept {
    return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) noexcept {
    return {data, size};
}

// The input cut at its first n - 1 NUL bytes into n texts; the parts that
// are not there are empty. Seeds stay readable: one text per part, NUL between.
inline std::vector<std::string_view> split(const std::uint8_t* data, std::size_t size, std::size_t n) {
    std::vector<std::string_view> parts;
    std::string_view rest = text(data, size);
    while (parts.size() + 1 < n) {
        const std::size_t nul = rest.find('\0');
        if (nul == std::string_view::npos) break;
        parts.push_back(rest.substr(0, nul));
        rest.remove_prefix(nul + 1);
    }
    parts.push_back(rest);
    parts.resize(n);
    return parts;
}

// A property every input must keep; a broken one ends the process as a
// crash does.
inline void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

}  // namespace tarnweave::fuzz

namespace tarnweave::fuzz {

// The client library's length protocol: the answer of `call(out, cap)` taken
// as a caller does, asking for the length first. Both calls must agree.
template <class Call>
std::vector<std::uint8_t> answer_of(Call call) {
    const std::size_t n = call(nullptr, 0);
    std::vector<std::uint8_t> out(n);
    const std::size_t again = call(out.data(), out.size());
    require(again == n, "the length protocol gives one length");
    return out;
}

}  // namespace tarnweave::fuzz
