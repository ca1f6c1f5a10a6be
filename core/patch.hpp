// Patches: a client program's box-and-cord description of a small signal
// network, compiled into a bus plan.
//
// A box instantiates a named definition and has ports (a control name, a
// direction, a rate); a cord runs from an outlet to an inlet. Compilation
// checks every cord, joins the ports that cords connect into nets, gives each
// net one private bus named "b0", "b1", ... in the order of the net's
// earliest port, and lists for every box which of its controls use which bus.
// Bus names are symbolic: the client maps them to real buses. Compilation is
// a pure function of the document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace tarnweave::patch {

enum class Rate : std::uint8_t { Audio, Control, Init };
enum class Dir : std::uint8_t { In, Out };

std::string_view to_text(Rate rate) noexcept;     // "audio", "control", "init"
std::string_view to_message(Rate rate) noexcept;  // "Audio", "Control", "Init"

struct Port {
    std::string name;
    Dir dir = Dir::In;
    Rate rate = Rate::Audio;
};

struct PatchBox {
    std::string def;
    std::vector<Port> ports;
};

struct Cord {
    std::uint64_t from_box = 0;
    std::uint64_t from_port = 0;
    std::uint64_t to_box = 0;
    std::uint64_t to_port = 0;
};

struct Patch {
    std::vector<PatchBox> boxes;
    std::vector<Cord> cords;
};

struct Bus {
    std::string name;
    Rate rate = Rate::Audio;
};

struct Wiring {
    std::string control;
    std::string bus;
};

struct Member {
    std::size_t box_index = 0;
    std::string def;
    std::vector<Wiring> controls;  // ordered by control name (bytes), ties in port order
};

struct Compiled {
    std::vector<Bus> buses;
    std::vector<Member> members;

    // {"buses":[{"name":..,"rate":..}],"members":[{"box_index":N,"def":..,
    // "controls":[{"control":..,"bus":..}]}]}, compact.
    [[nodiscard]] std::string serialize() const;
};

// Reads a whole patch document; every field is required, unknown keys are
// skipped, each record may be an array of its fields in declared order.
Result<Patch> read_patch(std::string_view text);

// The bus plan, or the message of the first failing cord.
Result<Compiled> compile(const Patch& patch);

}  // namespace tarnweave::patch
