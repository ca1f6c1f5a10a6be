#include "core/own_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

template <std::size_t N>
struct Sized : tarnweave::OwnLines {
    unsigned char bytes[N];
};

struct Base : tarnweave::OwnLines {
    virtual ~Base() = default;
    virtual std::size_t size() const = 0;
    virtual void fill() = 0;
};
template <std::size_t N>
struct Derived final : Base {
    unsigned char bytes[N] = {};
    std::size_t size() const override { return sizeof(*this); }
    void fill() override { std::fill_n(bytes, N, 0xAB); }
};

// The lines an object of `size` bytes at `p` covers: [first, last].
std::pair<std::uintptr_t, std::uintptr_t> lines(const void* p, std::size_t size) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return {a / 64, (a + size - 1) / 64};
}

}  // namespace

TEST(OwnLines, ObjectsStartOnALineAndNeverShareOne) {
    // Small objects allocated back to back, as a synth's UGens are, of sizes
    // below, at and above a line; deleted through a base with a virtual
    // destructor, as the owners do.
    std::vector<std::unique_ptr<Base>> objects;
    for (int round = 0; round < 50; ++round) {
        objects.push_back(std::make_unique<Derived<1>>());
        objects.push_back(std::make_unique<Derived<48>>());
        objects.push_back(std::make_unique<Derived<56>>());
        objects.push_back(std::make_unique<Derived<120>>());
        objects.push_back(std::make_unique<Derived<300>>());
    }
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> spans;
    for (const auto& o : objects) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(o.get()) % 64, 0u);
        spans.push_back(lines(o.get(), o->size()));
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i) ASSERT_LT(spans[i - 1].second, spans[i].first) << i;
    // Writing every member byte stays inside the object's allocation (the
    // sanitizer build checks this).
    for (const auto& o : objects) o->fill();
}

TEST(OwnLines, PlainObjectsAlign) {
    auto a = std::make_unique<Sized<3>>();
    auto b = std::make_unique<Sized<64>>();
    auto c = std::make_unique<Sized<65>>();
    for (const void* p : {static_cast<const void*>(a.get()), static_cast<const void*>(b.get()),
                          static_cast<const void*>(c.get())})
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
}
