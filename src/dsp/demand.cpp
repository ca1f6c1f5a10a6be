// The demand-rate family: the streams and the drivers that pull them (see
// demand.hpp), and the family's registry table.
//
// Streams keep their lengths and counts in f32 and their list positions in
// u64; random draws are the 53-bit doubles of NoiseRng turned into indexes by
// truncation (Fisher-Yates for Dshuf over at most 32 slots). The drivers count
// durations down in f64 frames.
#include "src/dsp/demand.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>


#include "core/lanes.hpp"
#include "src/dsp/buffer.hpp"
#include "src/dsp/registry_tables.hpp"
#include "src/dsp/trig.hpp"

namespace tarnweave::dsp::demand {

namespace {

// NaN is how a stream says it has ended. Dlist moves on to its next item when a nested stream
// returns it, Duty stops its clock, and Demand keeps its last value.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// As a length this means endless: no finite count_ reaches it, so the count_ >= length_ tests stay
// false.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The number of passes or items a stream yields, from its repeats input: none
// for NaN, for ever for 0 or less, else repeats rounded half up.
float length_from(float repeats) noexcept {
    // NaN has to be caught first, because it would fail the next comparison as well and reach the
    // floor.
    if (std::isnan(repeats)) return 0.0f;
    if (repeats <= 0.0f) return kInf;
    // 2.5 gives 3, while 0.3 gives 0: a positive repeats below one half is an empty stream,
    // although 0 itself is an endless one.
    return std::floor(repeats + 0.5f);
}

// A non-negative double truncated to u64, saturating; NaN and negatives give 0.
std::uint64_t to_u64(double x) noexcept {
    // Written as a negated comparison so that NaN is caught together with zero and negatives. The
    // checks come before the cast because converting an out-of-range double to an integer is
    // undefined.
    if (!(x > 0.0)) return 0;
    if (x >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

// A float truncated to i64, saturating; NaN gives 0.
std::int64_t to_i64(float x) noexcept {
    if (std::isnan(x)) return 0;
    if (x >= 0x1p63f) return std::numeric_limits<std::int64_t>::max();
    // The lower test is strict because -2^63 itself fits in an i64, while +2^63 does not.
    if (x < -0x1p63f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

void zero(Output out) noexcept {
    std::fill(out.begin(), out.end(), 0.0f);
}

}  // namespace

// ---- Dlist ----------------------------------------------------------------------

Dlist::Dlist(Mode mode, std::uint64_t state) noexcept : rng_(state), mode_(mode) {
    // Start from the identity order. reset_demand leaves perm_ alone, so each later shuffle begins
    // from the order the previous one left.
    for (std::size_t k = 0; k < perm_.size(); ++k) perm_[k] = static_cast<std::uint8_t>(k);
}

template <Dlist::Mode M>
std::unique_ptr<UGen> Dlist::build(const UGenConfig&, BuildCtx& ctx) {
    // A seed is drawn for each mode, Sequence included, although Sequence makes no draws from it.
    return std::make_unique<Dlist>(M, ctx.draw_seed());
}

// A stream's values come out of demand(), one for each pull; run as an ordinary unit it only
// writes zeros. The other streams below do the same.
void Dlist::process(const ProcessCtx&, Inputs, Output out) noexcept {
    zero(out);
}

// min(trunc(items × u), items − 1): an index below `items` (items ≥ 1).
std::uint64_t Dlist::draw_index(std::uint64_t items) noexcept {
    // With 3 items and a draw of 0.7, 2.1 truncates to index 2. The min covers a product that
    // rounds up to items. Zero items would wrap items - 1 around, so callers must rule that out.
    return std::min(to_u64(static_cast<double>(items) * rng_.next_unit()), items - 1);
}

// Moves past an item that has been used up. The counting differs by mode: the random modes count
// each item here, whereas Sequence and Shuffle only advance, and demand() counts a pass when the
// position runs off the end. So repeats means items for the random modes and passes for the other
// two.
void Dlist::step(std::uint64_t items) noexcept {
    switch (mode_) {
        case Mode::Sequence:
        case Mode::Shuffle:
            ++position_;
            break;
        case Mode::Random:
            position_ = draw_index(items);
            count_ += 1.0f;
            break;
        case Mode::RandomNoRepeat:
            // A single item has no other to move to, and draw_index(0) would wrap around, so that
            // item is simply repeated.
            if (items >= 2) {
                // One of the other items, each equally likely.
                const std::uint64_t c = draw_index(items - 1);
                // Skips over the current position: with 4 items at position 1, c is 0, 1 or 2,
                // which becomes 0, 2 or 3.
                position_ = c >= position_ ? c + 1 : c;
            }
            count_ += 1.0f;
            break;
    }
}

// Returns the next value of the list. Input 0 is the repeats and the items start at input 1. A
// plain item gives one value per visit, while a nested stream is pulled on successive calls until
// it returns NaN.
float Dlist::demand(const ProcessCtx&, DemandInputs& in) noexcept {
    const std::size_t len = in.len();
    if (len < 2) return kNaN;
    const std::uint64_t items = len - 1;
    const bool passes = mode_ == Mode::Sequence || mode_ == Mode::Shuffle;
    // Repeats is read on the first pull after a reset, not at the reset itself; later changes to
    // it have no effect until the next reset.
    if (!started_) {
        started_ = true;
        length_ = length_from(in.pull(0));
        // step() only chooses a successor, so the first item must be drawn here.
        if (mode_ == Mode::Random || mode_ == Mode::RandomNoRepeat) position_ = draw_index(items);
        if (mode_ == Mode::Shuffle && items >= 2) {
            // Fisher-Yates over the first min(items, 32) slots, from the current order.
            for (std::uint64_t k = std::min<std::uint64_t>(items, perm_.size()); k >= 2; --k)
                std::swap(perm_[k - 1], perm_[draw_index(k)]);
        }
    }
    // Each round either returns or moves past one item, so a list of ended
    // streams costs at most len() visits.
    for (std::size_t round = 0; round < len; ++round) {
        // The wrap is handled before the length test so that the end of the last pass is seen at
        // once. With 3 items and repeats 2, position 3 wraps twice, count_ reaches 2 and the test
        // below ends the stream.
        if (passes && position_ >= items) {
            position_ = 0;
            count_ += 1.0f;
        }
        // count_ is not cleared here, so further pulls keep returning NaN until reset_demand.
        if (count_ >= length_) {
            position_ = 0;
            return kNaN;
        }
        const std::uint64_t p =
            mode_ == Mode::Shuffle ? perm_[std::min<std::uint64_t>(position_, perm_.size() - 1)] : position_;
        // The 1 skips the repeats input, and the min keeps the index within the list.
        const std::size_t item = 1 + static_cast<std::size_t>(std::min(p, items - 1));
        // A plain input is finished after one value, so the list steps on right away and marks
        // whatever comes next for a restart.
        if (!in.is_demand(item)) {
            const float v = in.pull(item);
            step(items);
            restart_item_ = true;
            return v;
        }
        // A nested stream is reset when it is first pulled on a visit, not when the previous item
        // ends. This makes it play from its start again on the second and later passes, and when a
        // random mode picks it twice running.
        if (restart_item_) {
            restart_item_ = false;
            in.reset(item);
        }
        const float v = in.pull(item);
        // While the nested stream has values the position stays put. Its NaN is not passed on: the
        // loop tries the next item within the same call, so the caller sees no gap between items.
        if (!std::isnan(v)) return v;
        step(items);
        restart_item_ = true;
    }
    return kNaN;
}

// Nested items are not reset here; restart_item_ leaves that to the first pull. rng_ keeps its
// state, so a restarted random list goes on drawing where it left off.
void Dlist::reset_demand(DemandInputs&) noexcept {
    length_ = kInf;
    count_ = 0.0f;
    started_ = false;
    position_ = 0;
    restart_item_ = true;
}

// ---- Dramp ----------------------------------------------------------------------

void Dramp::process(const ProcessCtx&, Inputs, Output out) noexcept {
    zero(out);
}

float Dramp::demand(const ProcessCtx&, DemandInputs& in) noexcept {
    // The step is pulled on every call, even after the ramp has ended, so a step stream advances
    // together with the ramp. When that stream ends, its NaN is ignored and the last step stays in
    // use.
    const float s = in.pull(2);
    if (!std::isnan(s)) step_ = s;
    if (!started_) {
        started_ = true;
        length_ = length_from(in.pull(0));
        value_ = in.pull(1);
    }
    if (count_ >= length_) return kNaN;
    count_ += 1.0f;
    // The value goes out before it is stepped, so start 1 and grow 2 give 1, 2, 4. A step pulled
    // in this call therefore first shows in the next value.
    const float out = value_;
    value_ = mode_ == Mode::Arithmetic ? value_ + step_ : value_ * step_;
    return out;
}

// value_ needs no clearing, since the next pull reads the start input again; step_ keeps its last
// value until a new one that is not NaN arrives.
void Dramp::reset_demand(DemandInputs&) noexcept {
    length_ = kInf;
    count_ = 0.0f;
    started_ = false;
}

// ---- Drandom --------------------------------------------------------------------

template <Drandom::Mode M>
std::unique_ptr<UGen> Drandom::build(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<Drandom>(M, ctx.draw_seed());
}

void Drandom::process(const ProcessCtx&, Inputs, Output out) noexcept {
    zero(out);
}

// Reflects x back between lo and hi. One reflection is tried first: between 0 and 1, 1.25 comes
// back as 0.75. Only an overshoot that passes the far bound too goes on to the general formula.
float Drandom::fold(float x, float lo, float hi) noexcept {
    if (x >= hi) {
        const float y = 2.0f * hi - x;
        if (y >= lo) return y;
    } else if (x < lo) {
        const float y = 2.0f * lo - x;
        if (y < hi) return y;
    } else {
        return x;
    }
    // An empty range would make r2 zero in the division below.
    if (hi == lo) return lo;
    const float d = x - lo;
    const float r = hi - lo;
    const float r2 = 2.0f * r;
    // Reflection repeats every 2r, so d is reduced by that period; floor rather than truncation
    // keeps m non-negative for negative d. Between 0 and 1, 2.3 reduces to 0.3, and -1.5 reduces
    // to 0.5. An m of r or more lies on the way back down and is mirrored from the top of the
    // period.
    const float m = d - std::floor(d / r2) * r2;
    return m < r ? lo + m : lo + r2 - m;
}

// Every integer from floor(lo) to floor(hi) equally likely (floor(lo) when hi < lo).
float Drandom::int_draw() noexcept {
    const double a = std::floor(lo_);
    const double b = std::floor(hi_);
    // The span is cut to 1e9 above floor(lo). A negative span becomes 0 in to_u64, which leaves
    // floor(lo) as the one result.
    const std::uint64_t n = std::min(to_u64(b - a), std::uint64_t{1000000000});
    // n + 1 because both ends count: lo 0 and hi 1 give n = 1 and a draw of 0 or 1.
    const std::uint64_t k = std::min(to_u64(static_cast<double>(n + 1) * rng_.next_unit()), n);
    return static_cast<float>(a + static_cast<double>(k));
}

float Drandom::demand(const ProcessCtx&, DemandInputs& in) noexcept {
    // The bounds are pulled on every call, so they can be streams themselves; a NaN from one
    // leaves the last bound in place.
    const float lo = in.pull(1);
    if (!std::isnan(lo)) lo_ = lo;
    const float hi = in.pull(2);
    if (!std::isnan(hi)) hi_ = hi;
    const bool walk = mode_ == Mode::Brown || mode_ == Mode::IntBrown;
    // Only the walking modes have an input 3; the table gives the white ones three inputs.
    if (walk) {
        const float s = in.pull(3);
        if (!std::isnan(s)) step_ = s;
    }
    // With hi below lo the width is 0, so White returns lo.
    const double width = std::max(static_cast<double>(hi_) - static_cast<double>(lo_), 0.0);
    if (!started_) {
        started_ = true;
        length_ = length_from(in.pull(0));
        // A walk needs a random starting point within the bounds; the white modes draw afresh for
        // each value and keep none.
        if (mode_ == Mode::Brown)
            current_ = static_cast<float>(static_cast<double>(lo_) + width * rng_.next_unit());
        else if (mode_ == Mode::IntBrown)
            current_ = int_draw();
    }
    // Tested after the inputs are pulled but before a value is drawn, so an ended stream still
    // advances its bounds but uses no more random numbers for its output.
    if (count_ >= length_) return kNaN;
    count_ += 1.0f;
    switch (mode_) {
        case Mode::White:
            return static_cast<float>(static_cast<double>(lo_) + width * rng_.next_unit());
        case Mode::IntWhite:
            return int_draw();
        case Mode::Brown: {
            // The current value goes out and the walk then moves, so new bounds or a new step
            // first shape the following value.
            const float out = current_;
            // The offset is uniform from -step_ up to step_.
            const float d = static_cast<float>(rng_.next_unit() * 2.0 - 1.0) * step_;
            current_ = fold(current_ + d, lo_, hi_);
            return out;
        }
        case Mode::IntBrown: {
            const float out = current_;
            const std::uint64_t n = to_u64(std::min(static_cast<double>(std::fabs(step_)), 1e9));
            // Picks one of the 2n + 1 whole offsets from -n to n. Step 1 gives n = 1, k from 0 to
            // 2 and a delta of -1, 0 or 1; a step below 1 truncates to n = 0 and the walk stands
            // still.
            const std::uint64_t k =
                std::min(to_u64(static_cast<double>(2 * n + 1) * rng_.next_unit()), 2 * n);
            const auto delta = static_cast<std::int64_t>(k) - static_cast<std::int64_t>(n);
            current_ = fold(current_ + static_cast<float>(delta), lo_, hi_);
            return out;
        }
    }
    return kNaN;
}

void Drandom::reset_demand(DemandInputs&) noexcept {
    length_ = kInf;
    count_ = 0.0f;
    started_ = false;
}

// ---- Dstutter -------------------------------------------------------------------

void Dstutter::process(const ProcessCtx&, Inputs, Output out) noexcept {
    zero(out);
}

float Dstutter::demand(const ProcessCtx&, DemandInputs& in) noexcept {
    // Repeats come from value_ without touching the inputs. With repeats 3, one pull fetches the
    // value and the next two return it again.
    if (served_ < target_) {
        served_ += 1.0f;
        return value_;
    }
    const float v = in.pull(1);
    const float r = in.pull(0);
    // Both inputs have been pulled by now, so they advance in pairs. The end of either ends this
    // stream, and no state changes.
    if (std::isnan(v) || std::isnan(r)) return kNaN;
    value_ = v;
    target_ = std::floor(r + 0.5f);
    // The fetch itself counts as the first serving, so a value goes out once even when repeats
    // rounds to 0 or less.
    served_ = 1.0f;
    return v;
}

void Dstutter::reset_demand(DemandInputs& in) noexcept {
    // A target below the count forces the next pull to fetch a new pair.
    target_ = -1.0f;
    served_ = 0.0f;
    in.reset(0);
    in.reset(1);
}

// ---- Dswitch1 -------------------------------------------------------------------

void Dswitch1::process(const ProcessCtx&, Inputs, Output out) noexcept {
    zero(out);
}

// Input 0 selects which of the other inputs to pull. Only the chosen one is pulled, so the other
// streams keep their places.
float Dswitch1::demand(const ProcessCtx&, DemandInputs& in) noexcept {
    const std::size_t len = in.len();
    if (len < 2) return kNaN;
    const float w = in.pull(0);
    if (std::isnan(w)) return kNaN;
    const auto choices = static_cast<std::int64_t>(len - 1);
    // The index is rounded and then wrapped. The remainder keeps the sign of the dividend, hence
    // the correction: with 3 choices, -1 stays -1, becomes 2 and selects input 3.
    std::int64_t i = to_i64(std::floor(w + 0.5f)) % choices;
    if (i < 0) i += choices;
    return in.pull(static_cast<std::size_t>(i) + 1);
}

void Dswitch1::reset_demand(DemandInputs& in) noexcept {
    for (std::size_t i = 0; i < in.len(); ++i) in.reset(i);
}

// ---- Dbufrd ---------------------------------------------------------------------

void Dbufrd::process(const ProcessCtx&, Inputs, Output out) noexcept {
    zero(out);
}

float Dbufrd::demand(const ProcessCtx& ctx, DemandInputs& in) noexcept {
    const float b = in.pull(0);
    const float p = in.pull(1);
    // Only the buffer number and the phase can end the stream. The loop flag and the channel are
    // pulled after this test, so they do not advance on a pull that ends here.
    if (std::isnan(b) || std::isnan(p)) return kNaN;
    const float lp = in.pull(2);
    const float c = in.pull(3);
    const std::uint64_t slot = to_u64(b);
    const Buffer* buf = slot < ctx.buffer_count ? ctx.buffer(static_cast<std::size_t>(slot)) : nullptr;
    // A buffer that is absent or empty reads as 0 rather than NaN, so the stream goes on.
    if (buf == nullptr || buf->frames == 0) return 0.0f;
    const auto frames = static_cast<float>(buf->frames);
    float pos;
    if (lp != 0.0f) {  // NaN loops too
        // fmod keeps the sign of p, so a negative phase is brought up by one length: in 8 frames,
        // -1 reads frame 7.
        pos = std::fmod(p, frames);
        if (pos < 0.0f) pos += frames;
    } else {
        pos = std::min(std::max(p, 0.0f), frames - 1.0f);
    }
    const std::uint64_t ch = to_u64(c);
    if (ch >= buf->channels) return 0.0f;
    // The phase is truncated to a whole frame, without interpolation. The min is needed even after
    // wrapping, because a tiny negative remainder plus frames can round to frames itself.
    const std::uint64_t frame = std::min<std::uint64_t>(to_u64(pos), buf->frames - 1);
    // Samples are interleaved by channel: in a stereo buffer, frame 3 of channel 1 is sample 7.
    return buf->samples[frame * buf->channels + ch];
}

// ---- Demand ---------------------------------------------------------------------

void Demand::process(const ProcessCtx&, Inputs, Output out) noexcept {
    zero(out);
}

// Pulls the source once at each rise of the trigger from 0 or below to above 0, and holds the
// value in between. prev_trig_ and prev_reset_ carry the last samples across calls, so a rise on a
// call's first frame is found and a trigger that stays high does not fire again.
void Demand::drive(const ProcessCtx&, DemandInputs& in, Output out) noexcept {
    const std::size_t n = out.size();
    const bool trig_held = in.is_held(0);
    const bool reset_held = in.is_held(1);
    in.seek(0);
    const float trig0 = in.at(0);
    const float reset0 = in.at(1);
    const float* trig_wire = trig_held ? nullptr : in.frames(0);
    if (reset_held && trig_wire != nullptr) {
        // A trigger wire under a held reset: the reset can fire at frame 0
        // only, and between triggers the output holds, so the wire is
        // scanned for its rises and the stream is pulled at each one.
        if (prev_reset_ <= 0.0f && reset0 > 0.0f) in.reset(2);
        // The reset is dealt with before the scan, so a trigger on frame 0 already pulls from the
        // restarted source.
        prev_reset_ = reset0;
        std::size_t i = 0;
        while (i < n) {
            // At the start of the call the sample before i is the last one of the previous call;
            // further on it is read from the wire.
            const std::size_t j = trig::next_rise(trig_wire, i, n, i == 0 ? prev_trig_ : trig_wire[i - 1]);
            lanes::fill(out.data() + i, value_, j - i);
            if (j == n) break;
            // The source may depend on inputs that change within the call, so they are moved to
            // the trigger's frame before the pull.
            in.seek(j);
            const float v = in.pull(2);
            // An ended source gives NaN, which leaves the last value on the output; infinities are
            // dropped in the same way.
            if (std::isfinite(v)) value_ = v;
            out[j] = value_;
            i = j + 1;
        }
        if (n > 0) prev_trig_ = trig_wire[n - 1];
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            if (trig_held && reset_held) {
                // Nothing can fire after frame 0: the rest of the call holds.
                std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.end(), value_);
                return;
            }
            in.seek(i);
        }
        const float r = reset_held ? reset0 : in.at(1);
        // Reset comes before trigger: when both rise on one frame, the source restarts and its
        // first value is the one pulled. A reset alone does not change the output.
        if (prev_reset_ <= 0.0f && r > 0.0f) in.reset(2);
        prev_reset_ = r;
        const float t = trig_held ? trig0 : in.at(0);
        if (prev_trig_ <= 0.0f && t > 0.0f) {
            const float v = in.pull(2);
            if (std::isfinite(v)) value_ = v;
        }
        prev_trig_ = t;
        out[i] = value_;
    }
}

// ---- Duty -----------------------------------------------------------------------

void Duty::process(const ProcessCtx&, Inputs, Output out) noexcept {
    zero(out);
}

// Fills the frames from i up to the next event or the end of the call and returns how many it
// wrote. It must leave countdown_ exactly as subtracting 1 per frame would, since drive() does
// just that when the reset is not held. Call it only with countdown_ above 0 or ended_ set;
// otherwise there may be no frame to fill and drive() would not move on.
std::size_t Duty::between_events(float* out, std::size_t i, std::size_t n) noexcept {
    const double c = countdown_;
    std::size_t m = n - i;
    if (ended_) {
        // The countdown is not read again before a reset sets it to 0.
        countdown_ = c - static_cast<double>(m);
    } else if (c < 0x1p52) {
        // Subtracting 1 from c, c-1, ... is exact while the value is at least
        // 1, so only the step that reaches 0 or below rounds.
        const auto k = static_cast<std::size_t>(std::ceil(c));  // frames until the next event
        if (k > m) {
            countdown_ = c - static_cast<double>(m);
        } else {
            m = k;
            // From 2.5 the event is 3 frames away, and (2.5 - 2) - 1 leaves -0.5. That remainder
            // carries into the next duration.
            countdown_ = (c - static_cast<double>(k - 1)) - 1.0;
        }
    } else {
        // Values this large can round at each subtraction, so the steps are taken one at a time.
        // An infinite duration also lands here, away from the integer cast above.
        double x = c;
        for (std::size_t k = 0; k < m; ++k) x -= 1.0;
        countdown_ = x;
    }
    std::fill(out + i, out + i + m, mode_ == Mode::Trigger ? 0.0f : level_);
    return m;
}

// Starts the next duration and returns the output for this frame. The duration is pulled before
// the level, and the level is still pulled when the duration has ended, so in Hold mode the last
// level is heard.
float Duty::event(const ProcessCtx& ctx, DemandInputs& in, float action) noexcept {
    const float a = std::min(std::max(action, 0.0f), 255.0f);
    // NaN passes through the clamp, so it is replaced before the cast. The action is truncated,
    // and codes outside 1 to 15 count as 0: 12.7 gives 12 and 200 gives 0.
    const auto code = static_cast<std::uint8_t>(std::isnan(a) ? 0.0f : a);
    code_ = (code >= 1 && code <= 15) ? code : 0;
    const float d = in.pull(0);
    if (std::isnan(d)) {
        ended_ = true;
    } else {
        // Added to the remainder rather than assigned, so fractions do not build up into drift:
        // durations of 2.5 frames put events on frames 0, 3 and 5. A negative duration counts as
        // 0.
        countdown_ += std::max(static_cast<double>(d) * static_cast<double>(ctx.rate), 0.0);
        ended_ = false;
    }
    // The opening gap uses up a duration but no level, so the first level goes out when that
    // duration is over.
    if (gap_) {
        countdown_ -= 1.0;
        gap_ = false;
        return 0.0f;
    }
    float v = in.pull(2);
    if (std::isnan(v)) {
        ended_ = true;
        // With no new level, Hold mode keeps the old one on the output; Trigger mode returns 0
        // below.
        v = level_;
    } else {
        level_ = v;
    }
    // The event's own frame is part of its duration; without this each interval would be one frame
    // too long.
    countdown_ -= 1.0;
    return (mode_ == Mode::Trigger && ended_) ? 0.0f : v;
}

void Duty::drive(const ProcessCtx& ctx, DemandInputs& in, Output out) noexcept {
    const std::size_t n = out.size();
    const bool trigger = mode_ == Mode::Trigger;
    in.seek(0);
    if (!started_) {
        started_ = true;
        // Input 4 exists only for the Trigger form, so the mode must be tested before it is read.
        gap_ = trigger && in.at(4) != 0.0f;
    }
    // A held reset can only fire at frame 0, so the frames between events
    // need no input at all.
    const bool reset_held = in.is_held(1);
    const bool action_held = in.is_held(3);
    const float action = action_held ? in.at(3) : 0.0f;
    std::size_t i = 0;
    while (i < n) {
        if (i > 0) in.seek(i);
        if (i == 0 || !reset_held) {
            const float r = in.at(1);
            if (prev_reset_ <= 0.0f && r > 0.0f) {
                in.reset(0);
                in.reset(2);
                // Clearing both the countdown and the ended flag makes an event fire on this same
                // frame. Once a stream has ended, this is the only way the driver starts again.
                countdown_ = 0.0;
                ended_ = false;
                gap_ = trigger && in.at(4) != 0.0f;
            }
            prev_reset_ = r;
        }
        if (countdown_ > 0.0 || ended_) {
            // With a held reset the whole stretch is filled in one step; otherwise each frame has
            // to be visited so that a reset can interrupt it.
            if (reset_held) {
                i += between_events(out.data(), i, n);
            } else {
                countdown_ -= 1.0;
                out[i++] = trigger ? 0.0f : level_;
            }
            continue;
        }
        out[i] = event(ctx, in, action_held ? action : in.at(3));
        ++i;
    }
}

}  // namespace tarnweave::dsp::demand

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::demand {

using namespace rows;

namespace {

// Builds the units that need no random seed. The mode is a template argument, so each table row
// can hold a plain function pointer.
template <class T, auto... Args>
std::unique_ptr<UGen> build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<T>(Args...);
}

using dsp::demand::Dlist;
using dsp::demand::Dramp;
using dsp::demand::Drandom;
using dsp::demand::Duty;

// In these lists the position matters: it is the index that drive() or demand() passes to at(),
// pull() and reset().
constexpr InputDescriptor kDemand[] = {{"trig", 0.0f}, {"reset", 0.0f}, {"source", 0.0f}};
constexpr InputDescriptor kDuty[] = {{"dur", 1.0f}, {"reset", 0.0f}, {"level", 1.0f}, {"done_action", 0.0f}};
constexpr InputDescriptor kTDuty[] = {
    {"dur", 1.0f}, {"reset", 0.0f}, {"level", 1.0f}, {"done_action", 0.0f}, {"gap_first", 0.0f}};
// Only the repeats input is named; the items follow it from input 1. The default of 0 makes the
// list endless.
constexpr InputDescriptor kDseq[] = {{"repeats", 0.0f}};
constexpr InputDescriptor kDrand[] = {{"repeats", 0.0f}};
constexpr InputDescriptor kDxrand[] = {{"repeats", 0.0f}};
constexpr InputDescriptor kDshuf[] = {{"repeats", 0.0f}};
constexpr InputDescriptor kDseries[] = {{"repeats", 0.0f}, {"start", 0.0f}, {"step", 1.0f}};
constexpr InputDescriptor kDgeom[] = {{"repeats", 0.0f}, {"start", 1.0f}, {"grow", 2.0f}};
constexpr InputDescriptor kDwhite[] = {{"repeats", 0.0f}, {"lo", 0.0f}, {"hi", 1.0f}};
constexpr InputDescriptor kDiwhite[] = {{"repeats", 0.0f}, {"lo", 0.0f}, {"hi", 1.0f}};
constexpr InputDescriptor kDbrown[] = {{"repeats", 0.0f}, {"lo", 0.0f}, {"hi", 1.0f}, {"step", 0.01f}};
constexpr InputDescriptor kDibrown[] = {{"repeats", 0.0f}, {"lo", 0.0f}, {"hi", 1.0f}, {"step", 1.0f}};
constexpr InputDescriptor kDstutter[] = {{"repeats", 1.0f}, {"value", 0.0f}};
constexpr InputDescriptor kDswitch1[] = {{"which", 0.0f}};
// Loop defaults to 1, so the phase wraps round the buffer unless loop is set to 0.
constexpr InputDescriptor kDbufrd[] = {{"bufnum", 0.0f}, {"phase", 0.0f}, {"loop", 1.0f}, {"channel", 0.0f}};
}  // namespace

// The rows tie each registered name to a class and mode, so several names share one class: Dseq,
// Drand, Dxrand and Dshuf are all Dlist. An exact arity has to cover the highest input index its
// class reads. The array size is spelled out and must change with the number of rows.
constexpr std::array<UGenDescriptor, 16> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(3),
     .name = "Demand",
     .inputs = kDemand,
     .rates = kKrAr,
     .build = &build<dsp::demand::Demand>,
     .default_rate = UGenRate::Ar,
     .kind = UGenKind::DemandDriver},
    {.arity = exact(4),
     .name = "Duty",
     .inputs = kDuty,
     .rates = kKrAr,
     .build = &build<Duty, Duty::Mode::Hold>,
     .has_done_flag = true,
     .default_rate = UGenRate::Ar,
     .kind = UGenKind::DemandDriver},
    {.arity = exact(5),
     .name = "TDuty",
     .inputs = kTDuty,
     .rates = kKrAr,
     .build = &build<Duty, Duty::Mode::Trigger>,
     .has_done_flag = true,
     .default_rate = UGenRate::Ar,
     .kind = UGenKind::DemandDriver},
    {.arity = variadic(),
     .name = "Dseq",
     .inputs = kDseq,
     .rates = kDr,
     .build = &Dlist::build<Dlist::Mode::Sequence>,
     .default_rate = UGenRate::Dr},
    {.arity = variadic(),
     .name = "Drand",
     .inputs = kDrand,
     .rates = kDr,
     .build = &Dlist::build<Dlist::Mode::Random>,
     .default_rate = UGenRate::Dr},
    {.arity = variadic(),
     .name = "Dxrand",
     .inputs = kDxrand,
     .rates = kDr,
     .build = &Dlist::build<Dlist::Mode::RandomNoRepeat>,
     .default_rate = UGenRate::Dr},
    {.arity = variadic(),
     .name = "Dshuf",
     .inputs = kDshuf,
     .rates = kDr,
     .build = &Dlist::build<Dlist::Mode::Shuffle>,
     .default_rate = UGenRate::Dr},
    {.arity = exact(3),
     .name = "Dseries",
     .inputs = kDseries,
     .rates = kDr,
     .build = &build<Dramp, Dramp::Mode::Arithmetic>,
     .default_rate = UGenRate::Dr},
    {.arity = exact(3),
     .name = "Dgeom",
     .inputs = kDgeom,
     .rates = kDr,
     .build = &build<Dramp, Dramp::Mode::Geometric>,
     .default_rate = UGenRate::Dr},
    {.arity = exact(3),
     .name = "Dwhite",
     .inputs = kDwhite,
     .rates = kDr,
     .build = &Drandom::build<Drandom::Mode::White>,
     .default_rate = UGenRate::Dr},
    {.arity = exact(3),
     .name = "Diwhite",
     .inputs = kDiwhite,
     .rates = kDr,
     .build = &Drandom::build<Drandom::Mode::IntWhite>,
     .default_rate = UGenRate::Dr},
    {.arity = exact(4),
     .name = "Dbrown",
     .inputs = kDbrown,
     .rates = kDr,
     .build = &Drandom::build<Drandom::Mode::Brown>,
     .default_rate = UGenRate::Dr},
    {.arity = exact(4),
     .name = "Dibrown",
     .inputs = kDibrown,
     .rates = kDr,
     .build = &Drandom::build<Drandom::Mode::IntBrown>,
     .default_rate = UGenRate::Dr},
    {.arity = exact(2),
     .name = "Dstutter",
     .inputs = kDstutter,
     .rates = kDr,
     .build = &build<dsp::demand::Dstutter>,
     .default_rate = UGenRate::Dr},
    {.arity = variadic(),
     .name = "Dswitch1",
     .inputs = kDswitch1,
     .rates = kDr,
     .build = &build<dsp::demand::Dswitch1>,
     .default_rate = UGenRate::Dr},
    {.arity = exact(4),
     .name = "Dbufrd",
     .inputs = kDbufrd,
     .rates = kDr,
     .build = &build<dsp::demand::Dbufrd>,
     .default_rate = UGenRate::Dr},
});
// Checked while compiling, so a table that breaks the registry's rules stops the build.
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::demand
