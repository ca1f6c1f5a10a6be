// Control-bus commands over a real UDP socket: replies, error texts, the
// writes that stay when a later argument fails, indexes past the last bus,
// and the bound on reply sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/osc/server/fixture.hpp"

namespace tarnweave::oscserver {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using osc::Value;

HarnessOptions buses(std::size_t control_buses) {
    HarnessOptions o;
    o.control_buses = control_buses;
    return o;
}

class BusCommands : public ::testing::Test {
  protected:
    explicit BusCommands(std::size_t control_buses = 64) : h(buses(control_buses)) {}

    // Sends the message and returns everything that answered it before the
    // sync reply that follows it.
    std::vector<osc::Message> exchange(const osc::Message& m) {
        client.send(m);
        return client.sync();
    }
    // The values of buses [0, n) as "/bus_getRange" reports them.
    Values read(std::int32_t first, std::int32_t n) {
        auto r = exchange(msg("/bus_getRange", first, n));
        EXPECT_EQ(r.size(), 1u);
        if (r.size() != 1 || r[0].args.size() < 2) return {};
        return Values(r[0].args.begin() + 2, r[0].args.end());
    }

    ServerHarness h;
    UdpClient& client = h.client;
};

class TwelveBuses : public BusCommands {
  protected:
    TwelveBuses() : BusCommands(12) {}
};

class ManyBuses : public BusCommands {
  protected:
    ManyBuses() : BusCommands(4096) {}
};

struct FailCase {
    const char* address;
    Values args;
    std::string text;
};

TEST_F(BusCommands, MalformedMessagesFailWithTheirTextsAndNothingElse) {
    const std::vector<FailCase> cases = {
        // "/bus_get"
        {"/bus_get", {I(3), I(-1)}, "argument 2 must be zero or greater, got -1"},
        {"/bus_get", {I(-7)}, "argument 1 must be zero or greater, got -7"},
        {"/bus_get", {F(1.5f)}, "expected an integer as argument 1, got a float"},
        {"/bus_get", {I(0), S("x")}, "expected an integer as argument 2, got a string"},
        // "/bus_getRange"
        {"/bus_getRange", {}, "expected (busIndex, numBuses) pairs, got 0 arguments"},
        {"/bus_getRange", {I(1), I(2), I(3)}, "expected (busIndex, numBuses) pairs, got 3 arguments"},
        {"/bus_getRange", {I(-1), I(2)}, "argument 1 must be zero or greater, got -1"},
        {"/bus_getRange", {I(0), I(2), I(4), I(-2)}, "argument 4 must be zero or greater, got -2"},
        {"/bus_getRange", {S("x"), I(1)}, "expected an integer as argument 1, got a string"},
        {"/bus_getRange", {I(0), Value(2.0)}, "expected an integer as argument 2, got a double"},
        {"/bus_getRange", {I(0), I(65)}, "numBuses 65 exceeds the 64 control buses"},
        // "/bus_set"
        {"/bus_set", {}, "expected (busIndex, value) pairs, got 0 arguments"},
        {"/bus_set", {I(0), F(0.5f), I(1)}, "expected (busIndex, value) pairs, got 3 arguments"},
        {"/bus_set", {I(-3), F(0.5f)}, "argument 1 must be zero or greater, got -3"},
        {"/bus_set", {I(0), S("x")}, "expected a number as argument 2, got a string"},
        {"/bus_set",
         {Value(std::int64_t{1}), F(0.5f)},
         "expected an integer as argument 1, got a 64-bit integer"},
        // "/bus_fill"
        {"/bus_fill", {}, "expected (busIndex, numBuses, value) triples, got 0 arguments"},
        {"/bus_fill", {I(0), I(1)}, "expected (busIndex, numBuses, value) triples, got 2 arguments"},
        {"/bus_fill", {I(0), I(-1), F(1.0f)}, "argument 2 must be zero or greater, got -1"},
        {"/bus_fill", {I(-4), I(1), F(1.0f)}, "argument 1 must be zero or greater, got -4"},
        {"/bus_fill", {I(0), I(1), Value(true)}, "expected a number as argument 3, got a boolean"},
        // "/bus_setRange"
        {"/bus_setRange", {}, "expected (busIndex, numBuses, values...) groups"},
        {"/bus_setRange", {I(0)}, "expected an integer as argument 2, message ended"},
        {"/bus_setRange", {I(0), I(-1)}, "argument 2 must be zero or greater, got -1"},
        {"/bus_setRange", {I(-2), I(1), F(0.0f)}, "argument 1 must be zero or greater, got -2"},
        {"/bus_setRange", {I(0), I(3), F(1.0f), F(2.0f)}, "numBuses is 3 but only 2 values follow"},
        {"/bus_setRange", {I(0), I(1), F(1.0f), I(5), I(2)}, "numBuses is 2 but only 0 values follow"},
        {"/bus_setRange", {I(0), I(2), F(1.0f), S("x")}, "expected a number as argument 4, got a string"},
    };
    for (const FailCase& c : cases) {
        auto r = exchange(with_args(c.address, c.args));
        ASSERT_EQ(r.size(), 1u) << c.address << " " << c.text;
        EXPECT_EQ(r[0].address, "/fail") << c.address << " " << c.text;
        EXPECT_EQ(r[0].args, (Values{S(c.address), Value(c.text)})) << c.address << " " << c.text;
    }
}

TEST_F(BusCommands, GetAnswersOnePairPerIndexWithZeroPastTheLastBus) {
    client.send(msg("/bus_set", 0, 0.5f, 1, 7, 63, -2.5));
    struct Case {
        Values request;
        Values reply;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{I(0)}, {I(0), F(0.5f)}},
        // An int value is stored as the same number; a double is narrowed.
        {{I(1), I(63)}, {I(1), F(7.0f), I(63), F(-2.5f)}},
        {{I(2)}, {I(2), F(0.0f)}},
        // Index equal to the bus count, and far past it: 0.0, no error.
        {{I(64), I(1000000), I(0)}, {I(64), F(0.0f), I(1000000), F(0.0f), I(0), F(0.5f)}},
        // Repeats are answered again.
        {{I(1), I(1)}, {I(1), F(7.0f), I(1), F(7.0f)}},
    };
    for (const Case& c : cases) {
        auto r = exchange(with_args("/bus_get", c.request));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].address, "/bus_get.reply");
        EXPECT_EQ(r[0].args, c.reply);
    }
}

TEST_F(BusCommands, GetRangeAnswersIndexCountAndValuesPerPair) {
    client.send(msg("/bus_setRange", 60, 4, 1.0f, 2.0f, 3.0f, 4.0f));
    client.send(msg("/bus_set", 5, 0.25f));
    struct Case {
        Values request;
        Values reply;
    };
    const std::vector<Case> cases = {
        {{I(5), I(0)}, {I(5), I(0)}},
        {{I(5), I(1)}, {I(5), I(1), F(0.25f)}},
        // Runs past the last bus: padded with 0.0.
        {{I(62), I(4)}, {I(62), I(4), F(3.0f), F(4.0f), F(0.0f), F(0.0f)}},
        {{I(100), I(2)}, {I(100), I(2), F(0.0f), F(0.0f)}},
        {{I(60), I(2), I(4), I(3)}, {I(60), I(2), F(1.0f), F(2.0f), I(4), I(3), F(0.0f), F(0.25f), F(0.0f)}},
        // A count equal to the bus count is allowed.
        {{I(63), I(64)},
         [] {
             Values v{I(63), I(64), F(4.0f)};
             v.resize(66, F(0.0f));
             return v;
         }()},
    };
    for (const Case& c : cases) {
        auto r = exchange(with_args("/bus_getRange", c.request));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].address, "/bus_getRange.reply");
        EXPECT_EQ(r[0].args, c.reply);
    }
}

TEST_F(BusCommands, SetStoresEveryNumberKindAndSkipsBusesThatDoNotExist) {
    EXPECT_TRUE(exchange(msg("/bus_set", 0, 3, 1, 0.125f, 2, 0.1, 64, 9.0f, 2000000000, 1.0f)).empty());
    EXPECT_EQ(read(0, 4), (Values{F(3.0f), F(0.125f), F(static_cast<float>(0.1)), F(0.0f)}));
    // Later pairs overwrite earlier ones in order.
    EXPECT_TRUE(exchange(msg("/bus_set", 3, 1.0f, 3, 2.0f)).empty());
    EXPECT_EQ(read(3, 1), (Values{F(2.0f)}));
}

TEST_F(BusCommands, WritesBeforeAFailingArgumentStayAndShapeErrorsWriteNothing) {
    // The first pair is written, then the string fails.
    auto r = exchange(msg("/bus_set", 0, 0.5f, "x", 0.2f));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].args, (Values{S("/bus_set"), S("expected an integer as argument 3, got a string")}));
    EXPECT_EQ(read(0, 1), (Values{F(0.5f)}));

    // A wrong argument count is refused before anything is written.
    r = exchange(msg("/bus_set", 1, 0.5f, 1));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(read(1, 1), (Values{F(0.0f)}));

    // "/bus_setRange": the short group writes nothing; a bad value after a
    // good one leaves the good one written.
    r = exchange(msg("/bus_setRange", 10, 3, 1.0f, 2.0f));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(read(10, 3), (Values{F(0.0f), F(0.0f), F(0.0f)}));
    r = exchange(msg("/bus_setRange", 10, 2, 1.0f, "x"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(read(10, 2), (Values{F(1.0f), F(0.0f)}));

    // "/bus_fill": the first triple is written before the second fails.
    r = exchange(msg("/bus_fill", 20, 2, 4.0f, 30, -1, 5.0f));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].args, (Values{S("/bus_fill"), S("argument 5 must be zero or greater, got -1")}));
    EXPECT_EQ(read(20, 3), (Values{F(4.0f), F(4.0f), F(0.0f)}));
}

TEST_F(BusCommands, SetRangeWritesConsecutiveBusesGroupByGroup) {
    EXPECT_TRUE(exchange(msg("/bus_setRange", 2, 3, 1.0f, 2, 3.5, 40, 0, 50, 1, -1.0f)).empty());
    EXPECT_EQ(read(0, 6), (Values{F(0.0f), F(0.0f), F(1.0f), F(2.0f), F(3.5f), F(0.0f)}));
    EXPECT_EQ(read(40, 1), (Values{F(0.0f)}));
    EXPECT_EQ(read(50, 1), (Values{F(-1.0f)}));
    // Values past the last bus are read and dropped.
    EXPECT_TRUE(exchange(msg("/bus_setRange", 62, 4, 6.0f, 7.0f, 8.0f, 9.0f)).empty());
    EXPECT_EQ(read(62, 2), (Values{F(6.0f), F(7.0f)}));
}

TEST_F(TwelveBuses, FillSetsTheBusesThatExistAndIgnoresTheRest) {
    EXPECT_TRUE(exchange(msg("/bus_fill", 10, 4, 1.0f)).empty());
    EXPECT_EQ(read(8, 4), (Values{F(0.0f), F(0.0f), F(1.0f), F(1.0f)}));
    // A count of 0 writes nothing; several triples apply in order.
    EXPECT_TRUE(exchange(msg("/bus_fill", 0, 0, 5.0f, 0, 3, 2, 1, 1, 0.5)).empty());
    EXPECT_EQ(read(0, 4), (Values{F(2.0f), F(0.5f), F(2.0f), F(0.0f)}));
    // The largest count walks only the twelve buses and answers at once.
    EXPECT_TRUE(exchange(msg("/bus_fill", 0, 2147483647, -1.0f, 100, 2147483647, 3.0f)).empty());
    Values all(12, F(-1.0f));
    EXPECT_EQ(read(0, 12), all);
}

TEST_F(TwelveBuses, RangeCountsAreLimitedToTheBusesThatExist) {
    auto r = exchange(msg("/bus_getRange", 0, 12));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].args.size(), 14u);
    r = exchange(msg("/bus_getRange", 0, 13));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].args, (Values{S("/bus_getRange"), S("numBuses 13 exceeds the 12 control buses")}));
    // A huge count from a tiny packet is refused, not built.
    r = exchange(msg("/bus_getRange", 0, 2147483647));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].args, (Values{S("/bus_getRange"), S("numBuses 2147483647 exceeds the 12 control buses")}));
}

TEST_F(ManyBuses, RepliesThatCannotFitOneDatagramAreRefused) {
    client.send(msg("/bus_fill", 0, 4096, 0.75f));
    // One full range fits a datagram.
    auto r = exchange(msg("/bus_getRange", 0, 4096));
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].address, "/bus_getRange.reply");
    ASSERT_EQ(r[0].args.size(), 4098u);
    EXPECT_EQ(r[0].args[4097], F(0.75f));
    // Four do not: 16392 values would be about 82 kB.
    r = exchange(msg("/bus_getRange", 0, 4096, 0, 4096, 0, 4096, 0, 4096));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].args,
              (Values{S("/bus_getRange"), S("reply too large: 16392 values do not fit one message")}));

    // "/bus_get" answers two values per index: 7000 indexes fit a request
    // but not the reply.
    osc::Message big;
    big.address = "/bus_get";
    for (std::int32_t i = 0; i < 7000; ++i) big.args.push_back(I(i % 4096));
    r = exchange(big);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].args, (Values{S("/bus_get"), S("reply too large: 14000 values do not fit one message")}));
    big.args.resize(6000);
    r = exchange(big);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].address, "/bus_get.reply");
    EXPECT_EQ(r[0].args.size(), 12000u);
}

}  // namespace
}  // namespace tarnweave::oscserver
