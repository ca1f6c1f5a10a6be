/*
 * Turns a number into a window kind and computes that window's values. from_f32() makes the float
 * a safe integer and leaves the range check to from_i32(); fill() picks a formula by kind and
 * hands it to fill_each(), which evaluates it per index. The float length n is shared by the
 * formulas, so it is computed once before the switch.
 */
#include "core/window.hpp"

#include <cmath>
#include <cstddef>

namespace tarnweave::window {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;
constexpr float kFourPi = 12.566371f;

// One loop per kind, each value from its own index, so no drift builds up
// along the window and every value matches the single-value formula.
template <typename F>
void fill_each(std::span<float> out, F value_at) noexcept {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = value_at(static_cast<float>(i));
}

}  // namespace

Window Window::from_f32(float value) noexcept {
    std::int32_t number;
    // NaN fails both comparisons below, so without this test it would reach the cast, which is
    // undefined for it.
    if (std::isnan(value)) {
        number = 0;
    } else if (value >= 2147483648.0f) {
        number = INT32_MAX;
    } else if (value <= -2147483648.0f) {
        number = INT32_MIN;
    } else {
        number = static_cast<std::int32_t>(value);  // toward zero
    }
    return from_i32(number);
}

void Window::fill(Window window, std::span<float> out) noexcept {
    if (out.empty()) return;
    const float n = static_cast<float>(out.size());
    switch (window.kind()) {
        case Kind::rectangular:
            fill_each(out, [](float) noexcept { return 1.0f; });
            break;
        case Kind::hann:
            fill_each(out, [n](float i) noexcept { return 0.5f - std::cos((i * kTwoPi) / n) * 0.5f; });
            break;
        case Kind::sine:
            fill_each(out, [n](float i) noexcept { return std::sin((i * kPi) / n); });
            break;
        case Kind::welch: {
            if (out.size() == 1) {
                // (0 - 0) / 0: the one point takes the window's peak value.
                out[0] = 1.0f;
                break;
            }
            // For five points h is 2, t runs -1, -0.5, 0, 0.5, 1, and the values are 0, 0.75, 1,
            // 0.75, 0.
            const float h = (n - 1.0f) * 0.5f;
            fill_each(out, [h](float i) noexcept {
                const float t = (i - h) / h;
                return 1.0f - t * t;
            });
            break;
        }
        case Kind::hamming:
            fill_each(out, [n](float i) noexcept { return std::cos((i * kTwoPi) / n) * -0.46f + 0.54f; });
            break;
        case Kind::blackman:
            fill_each(out, [n](float i) noexcept {
                return (std::cos((i * kTwoPi) / n) * -0.5f + 0.42f) + std::cos((i * kFourPi) / n) * 0.08f;
            });
            break;
    }
}

}  // namespace tarnweave::window
