#include "src/osc/translate/id_map.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

using tarnweave::translate::IdMap;

// Random insertions, replacements and removals over crowded id pools (ids
// reused, negative and extreme ids, runs of consecutive ids and multiples of
// powers of two, which collide in long probe runs that removals must mend)
// must keep the map equal to a reference map at every step, through growth.
TEST(IdMap, MatchesAReferenceMapThroughGrowthAndRemoval) {
    const std::vector<std::vector<std::int32_t>> pools = [] {
        std::vector<std::vector<std::int32_t>> p(3);
        for (std::int32_t i = 0; i < 300; ++i) p[0].push_back(33768 + i);
        for (std::int32_t i = 0; i < 300; ++i) p[1].push_back(i * 1024);
        std::mt19937 rng(7);
        for (int i = 0; i < 200; ++i) p[2].push_back(static_cast<std::int32_t>(rng()));
        for (std::int32_t id : {0, -1, INT32_MIN, INT32_MAX}) p[2].push_back(id);
        return p;
    }();
    for (std::size_t k = 0; k < pools.size(); ++k) {
        SCOPED_TRACE(k);
        const std::vector<std::int32_t>& pool = pools[k];
        std::mt19937 rng(static_cast<unsigned>(k));
        IdMap<std::string> map;
        std::unordered_map<std::int32_t, std::string> ref;
        for (int step = 0; step < 20000; ++step) {
            const std::int32_t id = pool[rng() % pool.size()];
            const std::string value = std::to_string(step);
            switch (rng() % 4) {
                case 0:
                    map.insert_or_assign(id, value);
                    ref.insert_or_assign(id, value);
                    break;
                case 1:
                    ASSERT_EQ(map.try_emplace(id, value), ref.try_emplace(id, value).second);
                    break;
                default:
                    // Removals lag behind insertions early on, so the map grows.
                    if (step > 4000 || rng() % 3 == 0) {
                        if (rng() % 2 == 0) {
                            ASSERT_EQ(map.erase(id), ref.erase(id) == 1);
                            break;
                        }
                        // A removal on condition: the id's own value or another.
                        const auto it = ref.find(id);
                        const std::string held = it != ref.end() && rng() % 4 != 0 ? it->second : "other";
                        const bool holds = it != ref.end() && it->second == held;
                        ASSERT_EQ(map.erase_if_holds(id, held), holds);
                        if (holds) ref.erase(it);
                    }
                    break;
            }
            ASSERT_EQ(map.size(), ref.size());
            ASSERT_EQ(map.empty(), ref.empty());
            if (step % 97 != 0) continue;
            for (std::int32_t probe : pool) {
                const std::string* got = map.find(probe);
                const auto want = ref.find(probe);
                ASSERT_EQ(got != nullptr, want != ref.end()) << "step " << step << " id " << probe;
                if (got) {
                    ASSERT_EQ(*got, want->second);
                }
                ASSERT_EQ(map.count(probe), ref.count(probe));
            }
        }
    }
}

// Values that own memory move with their entries and are destroyed once
// (growth, removal backshifts, and the map's own end).
TEST(IdMap, OwnedValuesMoveAndDieOnce) {
    auto alive = std::make_shared<int>(0);
    struct Counted {
        std::shared_ptr<int> n;
        explicit Counted(std::shared_ptr<int> c) : n(std::move(c)) { ++*n; }
        Counted(Counted&& o) noexcept : n(std::move(o.n)) {}
        Counted& operator=(Counted&& o) noexcept {
            if (n) --*n;
            n = std::move(o.n);
            return *this;
        }
        ~Counted() {
            if (n) --*n;
        }
    };
    {
        IdMap<Counted> map;
        for (std::int32_t id = 0; id < 1000; ++id) map.try_emplace(id * 8, Counted(alive));
        EXPECT_EQ(*alive, 1000);
        for (std::int32_t id = 0; id < 1000; id += 2) EXPECT_TRUE(map.erase(id * 8));
        EXPECT_FALSE(map.erase(0));
        EXPECT_EQ(*alive, 500);
        EXPECT_NE(map.find(8 * 999), nullptr);
        EXPECT_EQ(map.find(8 * 998), nullptr);
    }
    EXPECT_EQ(*alive, 0);
}

// A removal on condition is logged only when it removes, and the log puts
// the entry back exactly; a mismatch leaves map and log untouched.
TEST(IdMap, ConditionalRemovalIsUndoneByTheLog) {
    IdMap<std::string> map;
    for (std::int32_t id = 0; id < 64; ++id) map.insert_or_assign(id * 16, "v" + std::to_string(id));
    map.open_log();
    EXPECT_FALSE(map.erase_if_holds(16, "v2"));
    EXPECT_FALSE(map.erase_if_holds(17, "v1"));
    EXPECT_TRUE(map.erase_if_holds(16, "v1"));
    EXPECT_TRUE(map.erase_if_holds(32, "v2"));
    EXPECT_EQ(map.find(16), nullptr);
    EXPECT_EQ(map.size(), 62u);
    map.insert_or_assign(16, "new");
    map.roll_back();
    ASSERT_EQ(map.size(), 64u);
    for (std::int32_t id = 0; id < 64; ++id) {
        const std::string* v = map.find(id * 16);
        ASSERT_NE(v, nullptr) << id;
        EXPECT_EQ(*v, "v" + std::to_string(id));
    }
}
