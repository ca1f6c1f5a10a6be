// UGens whose outputs are never needed at the same time share one wire
// block. Each case renders a definition and the same definition followed by
// a "keeper" Out per UGen output (to a bus nobody hears), which keeps every
// wire needed to the end and so gives every UGen a block of its own; the two
// must sound the same bit for bit, batched and alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/engine/engine.hpp"
#include "src/node/ugen_synth.hpp"
#include "src/synthdef/compiler.hpp"

#ifndef __clang__  // a warning of GCC's only
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using namespace tarnweave;
using namespace tarnweave::engine;

namespace {

constexpr const char* kControls =
    R"("controls":[{"name":"freq","default":220},{"name":"f2","default":331},{"name":"f3","default":97}])";

// Points input `input` of UGen `ugen` at UGen `to`'s output, which the
// compiler only allows for earlier UGens.
struct Rewire {
    std::size_t ugen;
    std::size_t input;
    std::size_t to;
};

struct Case {
    const char* name;
    std::vector<std::string> ugens;  // the UGen entries, in order
    std::size_t blocks;              // wire blocks the definition takes
    std::vector<Rewire> rewires = {};
};

std::string json(const Case& c, bool keepers) {
    std::string s = std::string(R"({"name":"t",)") + kControls + R"(,"ugens":[)";
    for (std::size_t j = 0; j < c.ugens.size(); ++j) s += (j ? "," : "") + c.ugens[j];
    if (keepers) {
        for (std::size_t j = 0; j < c.ugens.size(); ++j)
            s += R"(,{"kind":"Out","inputs":[{"const":9},{"ugen":)" + std::to_string(j) + "}]}";
    }
    return s + "]}";
}

synthdef::SynthDefRef compile(const Case& c, bool keepers) {
    const std::string text = json(c, keepers);
    auto def = synthdef::compile_json(text);
    EXPECT_TRUE(def.ok()) << def.error() << "\n" << text;
    if (!def.ok()) return nullptr;
    auto d = std::make_shared<synthdef::SynthDef>(*def.value());
    for (const Rewire& r : c.rewires) d->ugens[r.ugen].inputs[r.input].index = r.to;
    return d;
}

// Synths of one definition, as siblings (they batch) or each in a group.
class Render {
  public:
    Render(const synthdef::SynthDefRef& def, bool own_groups) {
        auto pair = engine_pair_full(2, 0, nullptr, 16, 16, 48000.0f, Limits{64, 4, 32, 32});
        engine_ = std::move(pair.first);
        handle_ = std::move(pair.second);
        if (!def) return;
        for (std::int32_t k = 0; k < 5; ++k) {
            std::int32_t parent = 0;
            if (own_groups) {
                parent = 1000 + k;
                send(cmd::AddGroup{1, parent, 0, node::Group::with_capacity(2)});
            }
            auto s = std::make_unique<node::UGenSynth>(def, 3, 48000.0f);
            synths.push_back(s.get());
            send(cmd::AddSynth{1, 100 + k, parent, std::move(s), {}});
            send(cmd::SetControl{100 + k, 0, 150.0f + 77.0f * static_cast<float>(k)});
            send(cmd::SetControl{100 + k, 2, 3.0f + 1.5f * static_cast<float>(k)});
        }
    }
    void send(Cmd c) { EXPECT_FALSE(handle_.send(std::move(c))); }
    std::vector<float> block() {
        std::vector<float> out(128);
        engine_->process_block(out);
        return out;
    }
    std::vector<node::UGenSynth*> synths;

  private:
    std::unique_ptr<Engine> engine_;
    EngineHandle handle_;
};

// The distinct output blocks of a synth's UGens.
std::size_t distinct_wires(const node::UGenSynth& s) {
    std::set<const float*> w;
    for (std::size_t j = 0; j < s.ugen_count(); ++j)
        if (s.wire(j) != nullptr) w.insert(s.wire(j));
    return w.size();
}

const Case kCases[] = {
    // A voice: the filter's input and the envelope die at the Mul, the Mul's
    // output is read by two UGens, the pans' outputs by the Outs.
    {"voice",
     {R"({"kind":"Saw","inputs":[{"control":0}]})",
      R"({"kind":"RLPF","inputs":[{"ugen":0},{"const":1800},{"const":0.4}]})",
      R"({"kind":"EnvGen","inputs":[{"const":1},{"const":0.5},{"const":0},{"const":1},{"const":0},{"const":0},
        {"const":1},{"const":-1},{"const":-1},{"const":1},{"const":0.004},{"const":1},{"const":0}]})",
      R"({"kind":"Mul","inputs":[{"ugen":1},{"ugen":2}]})",
      R"({"kind":"Pan2","inputs":[{"ugen":3},{"const":-0.3},{"const":1},{"const":0}]})",
      R"({"kind":"Pan2","inputs":[{"ugen":3},{"const":-0.3},{"const":1},{"const":1}]})",
      R"({"kind":"Out","inputs":[{"const":0},{"ugen":4}]})",
      R"({"kind":"Out","inputs":[{"const":1},{"ugen":5}]})"},
     3},
    // A wire read by a later UGen and again four UGens on, with fresh
    // signals written in between that would take its block if it were
    // given up at its first reader.
    {"a wire read twice far apart",
     {R"({"kind":"Sine","inputs":[{"control":0}]})", R"({"kind":"Mul","inputs":[{"ugen":0},{"const":0.5}]})",
      R"({"kind":"Saw","inputs":[{"control":1}]})",
      R"({"kind":"LFTri","inputs":[{"control":2},{"const":0}]})",
      R"({"kind":"Add","inputs":[{"ugen":2},{"ugen":3}]})",
      R"({"kind":"Sub","inputs":[{"ugen":4},{"ugen":0}]})",
      R"({"kind":"Add","inputs":[{"ugen":5},{"ugen":1}]})",
      R"({"kind":"Out","inputs":[{"const":0},{"ugen":6}]})",
      R"({"kind":"Out","inputs":[{"const":1},{"ugen":5}]})"},
     5},
    // UGen 1 reads UGen 4's output of the previous call: that wire keeps its
    // block, which neither UGen 1 nor the UGens after UGen 4 may take.
    {"a UGen reading a later one",
     {R"({"kind":"Sine","inputs":[{"control":0}]})", R"({"kind":"Mul","inputs":[{"ugen":0},{"const":0.5}]})",
      R"({"kind":"Mul","inputs":[{"ugen":0},{"const":0.3}]})",
      R"({"kind":"Add","inputs":[{"ugen":2},{"ugen":1}]})", R"({"kind":"Saw","inputs":[{"control":1}]})",
      R"({"kind":"Add","inputs":[{"ugen":3},{"ugen":4}]})",
      R"({"kind":"Mul","inputs":[{"ugen":5},{"const":0.8}]})",
      R"({"kind":"Out","inputs":[{"const":0},{"ugen":6}]})",
      R"({"kind":"Out","inputs":[{"const":1},{"ugen":3}]})"},
     4,
     {{1, 0, 4}}},
    // A UGen reading its own output of the previous call.
    {"a UGen reading itself",
     {R"({"kind":"Sine","inputs":[{"control":0}]})",
      R"({"kind":"MulAdd","inputs":[{"ugen":0},{"const":0.5},{"ugen":0}]})",
      R"({"kind":"Saw","inputs":[{"control":1}]})", R"({"kind":"Add","inputs":[{"ugen":1},{"ugen":2}]})",
      R"({"kind":"Out","inputs":[{"const":0},{"ugen":3}]})"},
     3,
     {{1, 0, 1}}},
    // An ir value is written in the first call only; the UGens after its
    // last reader that take free blocks must not overwrite it.
    {"an ir UGen feeding later ones",
     {R"({"kind":"SampleRate","rate":"ir"})", R"({"kind":"Sine","inputs":[{"control":0}]})",
      R"({"kind":"Mul","inputs":[{"ugen":1},{"ugen":0}]})", R"({"kind":"Saw","inputs":[{"control":1}]})",
      R"({"kind":"LFTri","inputs":[{"control":2},{"const":0}]})",
      R"({"kind":"Sum3","inputs":[{"ugen":2},{"ugen":3},{"ugen":4}]})",
      R"({"kind":"Mul","inputs":[{"ugen":5},{"ugen":0}]})", R"({"kind":"Sine","inputs":[{"control":1}]})",
      R"({"kind":"Add","inputs":[{"ugen":6},{"ugen":7}]})",
      R"({"kind":"Out","inputs":[{"const":0},{"ugen":8}]})"},
     5},
    // One wire as both inputs of a UGen is given up once: two later UGens
    // that are live together must not get the same block.
    {"a UGen whose two inputs are one wire",
     {R"({"kind":"Sine","inputs":[{"control":0}]})", R"({"kind":"Mul","inputs":[{"ugen":0},{"ugen":0}]})",
      R"({"kind":"Saw","inputs":[{"control":1}]})",
      R"({"kind":"LFTri","inputs":[{"control":2},{"const":0}]})",
      R"({"kind":"Add","inputs":[{"ugen":2},{"ugen":3}]})",
      R"({"kind":"Mul","inputs":[{"ugen":4},{"ugen":1}]})",
      R"({"kind":"Out","inputs":[{"const":0},{"ugen":5}]})"},
     4},
    // kr and ar outputs taking each other's blocks: a kr modulator's block
    // goes to the ar sine it drives, an unread UGen's block to the next one.
    {"kr and ar wires",
     {R"({"kind":"LFTri","inputs":[{"control":2},{"const":0}],"rate":"kr"})",
      R"({"kind":"MulAdd","inputs":[{"ugen":0},{"const":90},{"control":0}],"rate":"kr"})",
      R"({"kind":"Sine","inputs":[{"ugen":1}]})", R"({"kind":"Saw","inputs":[{"control":1}]})",
      R"({"kind":"Mul","inputs":[{"ugen":2},{"const":0.2}]})",
      R"({"kind":"Sine","inputs":[{"control":1}],"rate":"kr"})",
      R"({"kind":"Add","inputs":[{"ugen":4},{"ugen":5}]})",
      R"({"kind":"Out","inputs":[{"const":0},{"ugen":6}]})",
      R"({"kind":"Out","inputs":[{"const":1},{"ugen":4}]})"},
     3},
    // Any UGen of another kind keeps a block for every wire.
    {"a definition with a local bus",
     {R"({"kind":"LocalIn","inputs":[{"const":0}]})", R"({"kind":"Sine","inputs":[{"control":0}]})",
      R"({"kind":"Mul","inputs":[{"ugen":1},{"const":0.3}]})",
      R"({"kind":"Add","inputs":[{"ugen":2},{"ugen":0}]})",
      R"({"kind":"Mul","inputs":[{"ugen":3},{"const":0.5}]})",
      R"({"kind":"LocalOut","inputs":[{"const":0},{"ugen":4}]})",
      R"({"kind":"Out","inputs":[{"const":0},{"ugen":3}]})"},
     6},
};

}  // namespace

TEST(WireSharing, DefinitionsSoundAsWithAWireEachAndNoUGenWritesItsInput) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const synthdef::SynthDefRef text = compile(c, false);
        const synthdef::SynthDefRef kept = compile(c, true);
        for (const bool own_groups : {false, true}) {
            SCOPED_TRACE(own_groups ? "alone" : "batched");
            Render shared(text, own_groups);
            Render reference(kept, own_groups);
            ASSERT_EQ(shared.synths.size(), 5u);
            ASSERT_EQ(reference.synths.size(), 5u);
            const node::UGenSynth& s = *shared.synths[0];
            EXPECT_EQ(s.wire_blocks(), c.blocks);
            EXPECT_EQ(distinct_wires(s), c.blocks);
            // The reference keeps a block for every UGen of the definition.
            EXPECT_EQ(distinct_wires(*reference.synths[0]), c.ugens.size());
            for (std::size_t j = 0; j < s.ugen_count(); ++j) {
                if (s.wire(j) == nullptr) continue;
                for (const synthdef::InputRef& in : s.def().ugens[j].inputs) {
                    // (a UGen reading its own output reads the previous call's)
                    if (in.tag == synthdef::InputRef::Tag::UGen && in.index != j) {
                        EXPECT_NE(s.wire(in.index), s.wire(j)) << "UGen " << j << " reads " << in.index;
                    }
                }
            }
            bool sound = false;
            for (std::size_t b = 0; b < 24; ++b) {
                const std::vector<float> x = shared.block();
                const std::vector<float> y = reference.block();
                for (std::size_t i = 0; i < x.size(); ++i) {
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(x[i]), std::bit_cast<std::uint32_t>(y[i]))
                        << "block " << b << " frame " << i / 2 << " channel " << i % 2;
                    sound = sound || x[i] != 0.0f;
                }
            }
            EXPECT_TRUE(sound);
        }
    }
}

// Wires that live only within a call sit in the rendering thread's scratch
// when that thread renders the synth on every call, and in the synth's own
// blocks inside a parallel stage, whose children go to whichever thread
// claims them. Synths moving between the two (the group switched between
// parallel and sequential), and between places in a batch (a synth freed
// before them, one added ahead of them), must sound as where nothing moves.
TEST(WireSharing, CallWiresSoundTheSameWhereverTheyLive) {
    const std::string text = std::string(R"({"name":"w",)") +
                             R"("controls":[{"name":"freq","default":220},{"name":"bus","default":0}],)" +
                             R"("ugens":[{"kind":"Sine","inputs":[{"control":0}]},)" +
                             R"({"kind":"Sine","inputs":[{"const":3}]},)" +
                             R"({"kind":"Mul","inputs":[{"ugen":0},{"ugen":1}]},)" +
                             R"({"kind":"Mul","inputs":[{"ugen":2},{"const":0.1}]},)" +
                             R"({"kind":"Out","inputs":[{"control":1},{"ugen":3}]}]})";
    auto compiled = synthdef::compile_json(text);
    ASSERT_TRUE(compiled.ok()) << compiled.error();
    const synthdef::SynthDefRef def = std::make_shared<synthdef::SynthDef>(*compiled.value());
    constexpr int kSynths = 20;
    constexpr std::size_t kFirstBus = 2;
    constexpr int kBlocks = 30;
    enum Mode { kSequential, kParallel, kSwitching };
    const auto render = [&](std::size_t workers, Mode mode) {
        auto pair = engine_pair_full(2, workers, nullptr, kFirstBus + kSynths + 1, 16, 48000.0f,
                                     Limits{64, 4, 32, 32});
        Engine& engine = *pair.first;
        EngineHandle& handle = pair.second;
        const auto send = [&](Cmd c) { EXPECT_FALSE(handle.send(std::move(c))); };
        const auto add = [&](std::int32_t id, int k, std::uint8_t action) {
            const auto bus = static_cast<unsigned>(kFirstBus + static_cast<std::size_t>(k));
            auto s = std::make_unique<node::UGenSynth>(def, 5, 48000.0f);
            s->set_control(0, 110.0f + 53.0f * static_cast<float>(k));
            s->set_control(1, static_cast<float>(bus));
            send(cmd::AddSynth{action, id, 1, std::move(s), node::BusUsage{0, node::BusUsage::bit(bus), false}});
        };
        send(cmd::AddGroup{1, 1, 0, node::Group::with_capacity(32)});
        send(cmd::SetParallel{static_cast<std::uint8_t>(mode != kSequential), 1});
        for (int k = 0; k < kSynths; ++k) add(100 + k, k, 1);
        std::vector<float> out(128);
        std::vector<float> heard;
        for (int b = 0; b < kBlocks; ++b) {
            if (mode == kSwitching && b % 3 == 0) send(cmd::SetParallel{static_cast<std::uint8_t>(b % 2), 1});
            if (b == 10) send(cmd::Free{104});
            if (b == 20) add(200, kSynths, 0);
            engine.process_block(out);
            for (std::size_t bus = kFirstBus; bus <= kFirstBus + kSynths; ++bus) {
                const float* x = engine.buses().audio_in(bus);
                heard.insert(heard.end(), x, x + 64);
            }
        }
        return heard;
    };
    const std::vector<float> reference = render(0, kSequential);
    bool sound = false;
    for (const float x : reference) sound = sound || x != 0.0f;
    EXPECT_TRUE(sound);
    for (const auto& [workers, mode] : {std::pair{std::size_t{3}, kParallel}, std::pair{std::size_t{3}, kSwitching},
                                        std::pair{std::size_t{0}, kSwitching}}) {
        SCOPED_TRACE(testing::Message() << workers << " workers, mode " << mode);
        const std::vector<float> heard = render(workers, mode);
        ASSERT_EQ(heard.size(), reference.size());
        for (std::size_t i = 0; i < heard.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(heard[i]), std::bit_cast<std::uint32_t>(reference[i]))
                << "block " << i / (64 * (kSynths + 1)) << " bus " << kFirstBus + i / 64 % (kSynths + 1)
                << " frame " << i % 64;
    }
}

// What a synth works out once per definition is kept with the definition; a
// copy starts without it, so a copy changed before use builds from what it
// says now, not from what the original said.
TEST(WireSharing, ACopiedAndChangedDefinitionIsLaidOutAfresh) {
    const auto def_of = [](std::size_t heard) {
        const std::string text = std::string(R"({"name":"t",)") + kControls +
                                 R"(,"ugens":[{"kind":"Sine","inputs":[{"control":0}]},)" +
                                 R"({"kind":"Sine","inputs":[{"control":1}]},)" +
                                 R"({"kind":"Out","inputs":[{"const":0},{"ugen":)" + std::to_string(heard) + "}]}]}";
        auto def = synthdef::compile_json(text);
        EXPECT_TRUE(def.ok()) << def.error();
        return std::make_shared<synthdef::SynthDef>(*def.value());
    };
    const std::shared_ptr<synthdef::SynthDef> first = def_of(0);
    Render original(first, false);  // builds synths: the layout is now worked out for `first`
    auto changed = std::make_shared<synthdef::SynthDef>(*first);
    changed->ugens[2].inputs[1].index = 1;
    Render copy(changed, false);
    Render fresh(def_of(1), false);
    bool differs = false;
    for (int b = 0; b < 4; ++b) {
        const std::vector<float> x = copy.block();
        const std::vector<float> y = fresh.block();
        const std::vector<float> z = original.block();
        for (std::size_t i = 0; i < x.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(x[i]), std::bit_cast<std::uint32_t>(y[i])) << "block " << b;
            differs = differs || x[i] != z[i];
        }
    }
    EXPECT_TRUE(differs);
}

// A synth's storage goes back to a cache of the thread that drops it, and
// the next synth of that size built there takes it: the synths of a render
// built after others of their definition were dropped (their storage full of
// the old synths' wires) must sound exactly as the first ones did, and must
// really have taken the old storage.
TEST(SynthStorage, SynthsInKeptStorageSoundAsTheFirstOnes) {
    // A UGen that reads a later UGen's wire of the previous call: the
    // storage must come back zeroed for its first call to read 0.
    const Case& c = kCases[2];
    ASSERT_EQ(c.rewires.size(), 1u);
    const synthdef::SynthDefRef def = compile(c, false);
    const auto render = [&](std::set<const float*>* wires) {
        Render r(def, false);
        std::vector<float> heard;
        for (int b = 0; b < 12; ++b) {
            const std::vector<float> x = r.block();
            heard.insert(heard.end(), x.begin(), x.end());
        }
        for (const node::UGenSynth* s : r.synths) wires->insert(s->wire(4));
        return heard;
    };
    std::set<const float*> first_wires, later_wires;
    const std::vector<float> first = render(&first_wires);  // dropped here: its storage is kept
    const std::vector<float> later = render(&later_wires);
    ASSERT_EQ(first.size(), later.size());
    bool sound = false;
    for (std::size_t i = 0; i < first.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(first[i]), std::bit_cast<std::uint32_t>(later[i])) << i;
        sound = sound || first[i] != 0.0f;
    }
    EXPECT_TRUE(sound);
    // The first synth of a definition has smaller storage (it counts what its
    // UGens take); the four after it had the size every later one has.
    std::size_t reused = 0;
    for (const float* w : later_wires) reused += first_wires.count(w);
    EXPECT_GE(reused, 4u);
}

// Storage dropped on one thread is kept by that thread only, comes back from
// its cache zeroed and aligned, and the thread's cache is freed when it ends.
TEST(SynthStorage, EachThreadKeepsWhatItDrops) {
    constexpr std::size_t kBlocks = 3;
    const float* kept = nullptr;
    std::thread([&] {
        const float* dropped = nullptr;
        {
            node::SynthStorage a(kBlocks);
            std::fill(a.data(), a.data() + kBlocks * 64, 1.0f);
            dropped = a.data();
        }
        node::SynthStorage b(kBlocks);
        EXPECT_EQ(b.data(), dropped);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 64, 0u);
        EXPECT_TRUE(std::all_of(b.data(), b.data() + kBlocks * 64, [](float x) { return x == 0.0f; }));
        node::SynthStorage other_size(kBlocks + 1);
        EXPECT_NE(other_size.data(), dropped);
        kept = b.data();
    }).join();
    // The worker's cache held that storage until the worker ended; a storage
    // made here never came from it while the worker ran.
    node::SynthStorage here(kBlocks);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(here.data()) % 64, 0u);
    EXPECT_TRUE(std::all_of(here.data(), here.data() + kBlocks * 64, [](float x) { return x == 0.0f; }));
    (void)kept;
}
