// Patch reading and compilation.
//
// Nets are kept in a disjoint-set forest over the global port indices (the
// ports of box 0, then of box 1, ...), joined by size with path halving, so
// the cords cost nearly linear time. Buses are handed out in one pass over
// the ports in global order: the first port met of a net of two or more
// ports is that net's lowest, so nets come out ordered by their lowest port
// without a sort.
#include "core/patch.hpp"

#include <algorithm>
#include <numeric>

#include "core/json.hpp"

namespace tarnweave::patch {

namespace {

using json::Reader;
using json::VariantForm;

// Positions here match the values of Rate in both directions: read_port casts a matched position
// to the enum, and to_text and to_message index by it. A new rate needs an entry at the same place
// in both tables.
constexpr std::string_view kRates[] = {"audio", "control", "init"};
constexpr std::string_view kRateMessages[] = {"Audio", "Control", "Init"};
constexpr std::string_view kDirs[] = {"in", "out"};

// Turns a failed Result of whatever type into a Status carrying its error. Call it only once the
// result has tested false.
template <class T>
Status fail(Result<T>&& r) {
    return std::move(r).take_error();
}

// The callback receives a field's position in kFields, so the switch cases must follow that
// table's order.
Status read_port(Reader& r, Port& out) {
    static constexpr json::Field kFields[] = {{"name", true}, {"dir", true}, {"rate", true}};
    static constexpr json::Shape kShape{"Port", kFields};
    return r.read_struct(kShape, [&](Reader& rr, std::size_t f) -> Status {
        switch (f) {
            case 0: {
                auto s = rr.read_string();
                if (!s) return fail(std::move(s));
                out.name = std::move(*s);
                return ok_status();
            }
            case 1:
                return rr.read_enum(kDirs, [&](Reader& r2, std::size_t i, VariantForm form) -> Status {
                    // The cast relies on kDirs listing its words in the order of Dir: position 0
                    // is In, 1 is Out.
                    out.dir = static_cast<Dir>(i);
                    return r2.unit_variant(form);
                });
            default:
                return rr.read_enum(kRates, [&](Reader& r2, std::size_t i, VariantForm form) -> Status {
                    out.rate = static_cast<Rate>(i);
                    return r2.unit_variant(form);
                });
        }
    });
}

Status read_box(Reader& r, PatchBox& out) {
    static constexpr json::Field kFields[] = {{"def", true}, {"ports", true}};
    static constexpr json::Shape kShape{"PatchBox", kFields};
    return r.read_struct(kShape, [&](Reader& rr, std::size_t f) -> Status {
        if (f == 0) {
            auto s = rr.read_string();
            if (!s) return fail(std::move(s));
            out.def = std::move(*s);
            return ok_status();
        }
        return rr.read_seq([&](Reader& r2) -> Status {
            Port port;
            if (auto st = read_port(r2, port); !st) return st;
            // Appended only after a successful read, so a failed port never enters the box.
            out.ports.push_back(std::move(port));
            return ok_status();
        });
    });
}

Status read_cord(Reader& r, Cord& out) {
    static constexpr json::Field kFields[] = {
        {"from_box", true}, {"from_port", true}, {"to_box", true}, {"to_port", true}};
    static constexpr json::Shape kShape{"Cord", kFields};
    return r.read_struct(kShape, [&](Reader& rr, std::size_t f) -> Status {
        // Any unsigned 64-bit number passes here; whether it names an existing port is checked in
        // compile, which has all the boxes at hand.
        auto n = rr.read_u64();
        if (!n) return fail(std::move(n));
        // Same order as kFields, so that f picks the matching member.
        std::uint64_t* fields[] = {&out.from_box, &out.from_port, &out.to_box, &out.to_port};
        *fields[f] = *n;
        return ok_status();
    });
}

// Union by size with path halving over the global port indices.
class Nets {
  public:
    // Every port starts as the root of its own net of size 1.
    explicit Nets(std::size_t n) : parent_(n), size_(n, 1) { std::iota(parent_.begin(), parent_.end(), 0); }

    std::size_t find(std::size_t x) {
        while (parent_[x] != x) {
            // Points x at its grandparent, then steps there. With the chain 3, 2, 1, 0, find(3)
            // links 3 to 1, moves to 1 and ends at root 0, leaving a shorter path for the next
            // lookup.
            parent_[x] = parent_[parent_[x]];
            x = parent_[x];
        }
        return x;
    }

    void join(std::size_t a, std::size_t b) {
        a = find(a);
        b = find(b);
        // A repeated cord, or one closing a loop, finds both ends already joined. Going on would
        // count the net's size twice.
        if (a == b) return;
        // The smaller tree goes under the larger root, which keeps paths short.
        if (size_[a] < size_[b]) std::swap(a, b);
        parent_[b] = a;
        // Only the root's size is kept up to date; the entry of b is stale from now on, which is
        // why size_of goes through find.
        size_[a] += size_[b];
    }

    std::size_t size_of(std::size_t x) { return size_[find(x)]; }

  private:
    std::vector<std::size_t> parent_;
    std::vector<std::size_t> size_;
};

void append_string(std::string& out, std::string_view s) {
    json::append_quoted(out, s);
}

}  // namespace

std::string_view to_text(Rate rate) noexcept {
    return kRates[static_cast<std::size_t>(rate)];
}

std::string_view to_message(Rate rate) noexcept {
    return kRateMessages[static_cast<std::size_t>(rate)];
}

Result<Patch> read_patch(std::string_view text) {
    Patch out;
    static constexpr json::Field kFields[] = {{"boxes", true}, {"cords", true}};
    static constexpr json::Shape kShape{"Patch", kFields};
    // The nested callbacks fill out by reference while the text is read; on an error the partly
    // filled patch is dropped.
    Status st = Reader::read_whole(text, [&](Reader& r) -> Status {
        return r.read_struct(kShape, [&](Reader& rr, std::size_t f) -> Status {
            if (f == 0) {
                return rr.read_seq([&](Reader& r2) -> Status {
                    PatchBox box;
                    if (auto s = read_box(r2, box); !s) return s;
                    out.boxes.push_back(std::move(box));
                    return ok_status();
                });
            }
            return rr.read_seq([&](Reader& r2) -> Status {
                Cord cord;
                if (auto s = read_cord(r2, cord); !s) return s;
                out.cords.push_back(cord);
                return ok_status();
            });
        });
    });
    if (!st) return std::move(st).take_error();
    return out;
}

Result<Compiled> compile(const Patch& patch) {
    // Global index of each box's first port.
    std::vector<std::size_t> first_port(patch.boxes.size());
    std::size_t total = 0;
    for (std::size_t b = 0; b < patch.boxes.size(); ++b) {
        // Boxes with 2, 0 and 3 ports start at 0, 2 and 2, for a total of 5.
        first_port[b] = total;
        total += patch.boxes[b].ports.size();
    }

    auto in_range = [&](std::uint64_t box, std::uint64_t port) {
        // The box is tested first because the second test indexes with it.
        return box < patch.boxes.size() && port < patch.boxes[box].ports.size();
    };

    Nets nets(total);
    for (std::size_t c = 0; c < patch.cords.size(); ++c) {
        const Cord& cord = patch.cords[c];
        const std::string at = "cord " + std::to_string(c) + ": ";
        if (!in_range(cord.from_box, cord.from_port))
            return error(at + "source port (" + std::to_string(cord.from_box) + ", " +
                         std::to_string(cord.from_port) + ") out of range");
        if (!in_range(cord.to_box, cord.to_port))
            return error(at + "destination port (" + std::to_string(cord.to_box) + ", " +
                         std::to_string(cord.to_port) + ") out of range");
        const Port& src = patch.boxes[cord.from_box].ports[cord.from_port];
        const Port& dst = patch.boxes[cord.to_box].ports[cord.to_port];
        if (src.dir != Dir::Out) return error(at + "source '" + src.name + "' is an inlet, not an outlet");
        if (dst.dir != Dir::In)
            return error(at + "destination '" + dst.name + "' is an outlet, not an inlet");
        // Since each cord joins ports of equal rate, all ports of a net share one rate, and the
        // bus pass below may take it from whichever port it meets first.
        if (src.rate != dst.rate)
            return error(at + "rate mismatch, outlet '" + src.name + "' is " +
                         std::string(to_message(src.rate)) + " but inlet '" + dst.name + "' is " +
                         std::string(to_message(dst.rate)));
        // A port may appear in several cords: two outlets into one inlet end up in one net, and so
        // on one bus.
        nets.join(first_port[cord.from_box] + cord.from_port, first_port[cord.to_box] + cord.to_port);
    }

    Compiled out;
    // Bus of each net, by its representative; SIZE_MAX for none yet.
    std::vector<std::size_t> bus_of(total, SIZE_MAX);
    std::vector<std::size_t> port_bus(total, SIZE_MAX);
    std::size_t g = 0;
    for (const PatchBox& box : patch.boxes) {
        for (const Port& port : box.ports) {
            // A port without a cord is alone in its net and gets no bus.
            if (nets.size_of(g) >= 2) {
                const std::size_t root = nets.find(g);
                // With four ports and cords joining 3 to 0 and 1 to 2, port 0 opens b0 and port 1
                // opens b1; ports 2 and 3 then find their root's bus already set.
                if (bus_of[root] == SIZE_MAX) {
                    bus_of[root] = out.buses.size();
                    out.buses.push_back(Bus{"b" + std::to_string(out.buses.size()), port.rate});
                }
                port_bus[g] = bus_of[root];
            }
            // Counts unconnected ports too, so that g stays equal to first_port of the box plus
            // the port's place in it.
            ++g;
        }
    }

    out.members.reserve(patch.boxes.size());
    for (std::size_t b = 0; b < patch.boxes.size(); ++b) {
        const PatchBox& box = patch.boxes[b];
        // A box with no wired port still gets a member, with empty controls, so members line up
        // with the patch's boxes.
        Member member{b, box.def, {}};
        for (std::size_t p = 0; p < box.ports.size(); ++p) {
            const std::size_t bus = port_bus[first_port[b] + p];
            if (bus != SIZE_MAX) member.controls.push_back(Wiring{box.ports[p].name, out.buses[bus].name});
        }
        // The sort is stable so that ports sharing a name keep their order and the output is the
        // same on each run.
        std::stable_sort(member.controls.begin(), member.controls.end(),
                         [](const Wiring& x, const Wiring& y) { return x.control < y.control; });
        out.members.push_back(std::move(member));
    }
    return out;
}

// Names are quoted through append_string because they may hold characters that JSON must escape;
// rates are fixed words and go in directly. An empty patch gives {"buses":[],"members":[]}.
std::string Compiled::serialize() const {
    std::string out = "{\"buses\":[";
    for (std::size_t i = 0; i < buses.size(); ++i) {
        if (i) out += ',';
        out += "{\"name\":";
        append_string(out, buses[i].name);
        out += ",\"rate\":\"";
        out += to_text(buses[i].rate);
        out += "\"}";
    }
    out += "],\"members\":[";
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        if (i) out += ',';
        out += "{\"box_index\":" + std::to_string(m.box_index) + ",\"def\":";
        append_string(out, m.def);
        out += ",\"controls\":[";
        for (std::size_t k = 0; k < m.controls.size(); ++k) {
            if (k) out += ',';
            out += "{\"control\":";
            append_string(out, m.controls[k].control);
            out += ",\"bus\":";
            append_string(out, m.controls[k].bus);
            out += '}';
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

}  // namespace tarnweave::patch
