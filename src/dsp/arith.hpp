// The arithmetic UGens: the operator UGens over the shared operator math
// (BinaryOpUGen and its fixed faces Add, Sub, Mul, Div; UnaryOpUGen) and the
// fused forms MulAdd, Sum3 and Sum4.
//
// Each type implements only `process`; every other slot keeps the neutral
// default. None keeps state besides an operator number, and none allocates
// after construction.
#pragma once

#include <memory>

#include "core/builtins.hpp"
#include "src/dsp/ugen.hpp"

namespace tarnweave::dsp::binop {

// Applies one two-operand operator to inputs a and b under the broadcast rule
// (the slice kernel of the operator math does the work).
class BinaryOp final : public UGen {
  public:
    explicit BinaryOp(builtins::BinaryOp op) noexcept : op_(op) {}

    // The BinaryOpUGen constructor: the operator numbered `config.op`; an
    // absent number, or one of 40 or more, gives add.
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    // n instances of as many synths, all with the operator Code (a fixed
    // face's), each as its own process call would render it; the instances
    // themselves are not read.
    template <builtins::BinaryOp::Code Code>
    static bool process_batch_fixed(UGen* const* ugens, const Inputs* inputs, const Output* outs,
                                    std::size_t n, const ProcessCtx& ctx) noexcept;
    [[nodiscard]] builtins::BinaryOp op() const noexcept { return op_; }

  private:
    builtins::BinaryOp op_;
};

}  // namespace tarnweave::dsp::binop

namespace tarnweave::dsp::unop {

// Applies one one-operand operator to input a; a single-valued input is
// computed once and written to every frame.
class UnaryOp final : public UGen {
  public:
    explicit UnaryOp(builtins::UnaryOp op) noexcept : op_(op) {}

    // The UnaryOpUGen constructor: the operator numbered `config.op`; an
    // absent number, or one of 37 or more, gives neg.
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    [[nodiscard]] builtins::UnaryOp op() const noexcept { return op_; }

  private:
    builtins::UnaryOp op_;
};

}  // namespace tarnweave::dsp::unop

namespace tarnweave::dsp::fused {

// out = a*b + c; the product is rounded to f32 before the addition (never a
// fused multiply-add).
class MulAdd final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
};

// out = (a + b) + c, in that order.
class Sum3 final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
};

// out = ((a + b) + c) + d, in that order.
class Sum4 final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
};

}  // namespace tarnweave::dsp::fused
