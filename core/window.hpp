// Analysis windows for the spectral UGens, the convolution kernel and the
// client library.
//
// Kinds, numbered as everywhere in the system (settings, UGen commands, the
// client library's window function):
//   -1 rectangular  1
//    0 Hann         0.5 - cos(i 2pi / N) 0.5
//    1 sine         sin(i pi / N)
//    2 Welch        1 - ((i - h) / h)^2, h = (N - 1) 0.5
//    3 Hamming      cos(i 2pi / N) (-0.46) + 0.54
//    4 Blackman     (cos(i 2pi / N) (-0.5) + 0.42) + cos(i 4pi / N) 0.08
// Hann, sine, Hamming and Blackman are periodic (divided by N, so the last
// value does not repeat the first); Welch is symmetric and 0 at both ends.
// Everything is single precision, each operation rounded in the order shown,
// with 2pi, pi and 4pi the floats 6.2831855, 3.1415927 and 12.566371, the
// arguments formed as (i * constant) / N and sinf/cosf from the C library, so
// a window is bit-identical wherever it is computed.
//
// A number outside -1 .. 4 never becomes a kind: every conversion maps it to
// Hann, so a `Window` always holds one of the six.
#pragma once

#include <cstdint>
#include <span>

namespace tarnweave::window {

class Window {
  public:
    enum class Kind : std::int32_t {
        rectangular = -1,
        hann = 0,
        sine = 1,
        welch = 2,
        hamming = 3,
        blackman = 4,
    };

    constexpr Window() noexcept = default;  // Hann
    constexpr Window(Kind kind) noexcept : kind_(kind) {}

    // The kind numbered `number`; outside -1 .. 4, Hann.
    static constexpr Window from_i32(std::int32_t number) noexcept {
        return (number >= -1 && number <= 4) ? Window(static_cast<Kind>(number)) : Window();
    }
    // A kind given as a float (a UGen input or command value): truncated
    // toward zero to a signed 32-bit integer, saturating, NaN giving 0, then
    // as from_i32.
    static Window from_f32(float value) noexcept;

    constexpr Kind kind() const noexcept { return kind_; }
    constexpr std::int32_t number() const noexcept { return static_cast<std::int32_t>(kind_); }
    friend constexpr bool operator==(Window a, Window b) noexcept = default;

    // Writes the window of length out.size() into out; an empty span is left
    // alone. A one-point Welch window, whose formula divides 0 by 0, is 1.
    // Allocation-free, usable on the audio thread.
    static void fill(Window window, std::span<float> out) noexcept;

  private:
    Kind kind_ = Kind::hann;
};

}  // namespace tarnweave::window
