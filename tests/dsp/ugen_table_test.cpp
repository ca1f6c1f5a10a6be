// The per-UGen cost table (bench/ugen_table_bench.cpp) against the registry:
// every kind has exactly one row, and each row's inputs and options fit its
// kind, so a kind added without a row, or a row that would time the wrong
// thing, fails here rather than silently leaving the table.
#include "bench/ugen_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/builtins.hpp"
#include "src/dsp/registry.hpp"

using namespace tarnweave;
using namespace tarnweave::dsp;
using namespace tarnweave::bench::ugen_table;

TEST(UGenTable, HasOneRowPerRegistryKind) {
    std::map<std::string, int> count;
    for (const Row& row : rows()) {
        ++count[std::string(row.kind)];
        EXPECT_NE(registry::lookup(row.kind), nullptr) << row.kind << " is not a registry kind";
    }
    for (const registry::Family& family : registry::families())
        for (const UGenDescriptor& d : family.ugens)
            EXPECT_EQ(count[std::string(d.name)], 1)
                << d.name << " (" << family.name << ") needs exactly one row";
}

TEST(UGenTable, RowsFitTheirKinds) {
    for (const Row& row : rows()) {
        const UGenDescriptor* d = registry::lookup(row.kind);
        if (d == nullptr) continue;  // reported above
        SCOPED_TRACE(std::string(row.kind));
        if (d->arity.variadic) {
            EXPECT_GE(row.inputs.size(), d->inputs.size());
        } else {
            EXPECT_EQ(row.inputs.size(), d->arity.n);
        }
        if (row.also_kr) {
            EXPECT_TRUE(allows(d->rates, UGenRate::Kr));
        }
        // Only the local bus kinds are worked by the synth itself; every
        // other kind has a call of its own to time.
        const bool local = d->kind == UGenKind::LocalIn || d->kind == UGenKind::LocalOut;
        EXPECT_EQ(row.inline_in_synth, local);
        EXPECT_TRUE(!row.inline_in_synth || !row.why.empty()) << "a row without a timing says why";
        // Streams stand for demand-rate sources, which only drivers pull.
        for (const In& in : row.inputs) {
            if (in.gen == Gen::Stream) {
                EXPECT_EQ(d->kind, UGenKind::DemandDriver);
            }
        }
        switch (d->op_family) {
            case OpFamily::Binary:
                EXPECT_GE(builtins::BinaryOp::from_name(row.op), 0) << "operator '" << row.op << "'";
                break;
            case OpFamily::Unary:
                EXPECT_GE(builtins::UnaryOp::from_name(row.op), 0) << "operator '" << row.op << "'";
                break;
            case OpFamily::None:
                EXPECT_TRUE(row.op.empty());
                break;
        }
    }
}
