// The shared segment: its layout and header, the two packet rings (records
// across the wrap, refusals and resynchronisation), the file it maps (mode,
// symbolic links, foreign files) and tap reads.
#include "src/engine/segment.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace {

using namespace tarnweave;
using engine::Segment;
using Kind = Segment::RingRead::Kind;

template <typename T>
T at(const std::uint8_t* base, std::size_t off) {
    T v;
    std::memcpy(&v, base + off, sizeof v);
    return v;
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

TEST(Segment, SizesAndHeader) {
    EXPECT_EQ(Segment::total_size(16, 0, 64), 132352u);
    EXPECT_EQ(Segment::total_size(17, 1, 64), 132288u + 128 + 64 + 256);
    auto seg = Segment::in_memory_full(17, 2, 128);
    const std::uint8_t* b = seg->base();
    EXPECT_EQ(std::memcmp(b, "TARN", 4), 0);
    EXPECT_EQ(at<std::uint32_t>(b, 4), 6u);
    EXPECT_EQ(at<std::uint32_t>(b, 24), 65536u);
    EXPECT_EQ(at<std::uint32_t>(b, 28), 17u);
    EXPECT_EQ(at<std::uint32_t>(b, 32), 2u);
    EXPECT_EQ(at<std::uint32_t>(b, 36), 128u);
    EXPECT_EQ(at<std::uint32_t>(b, 40), 128u);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(seg->bus_tap_table()), b + 131264 + 68);
    for (std::size_t i = 0; i < 128; ++i) EXPECT_EQ(seg->bus_tap_table()[i], -1);
    // Tap 1 begins after the rounded control buses, the table, the meters and tap 0.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(seg->tap_samples(1)), b + 132288 + 128 + (64 + 512) + 64);
}

// Records laid at chosen ring positions: the length word and the payload
// wrap byte by byte, positions run across 2^32.
TEST(Segment, RingRecordsAcrossTheWrap) {
    struct Case {
        const char* what;
        std::uint32_t start;  // head = tail before writing
        std::size_t len;
    };
    const Case cases[] = {
        {"length word split 2+2", 65534, 10},
        {"payload wraps", 65520, 40},
        {"largest packet in an empty ring", 0, 65532},
        {"positions cross 2^32", 0xFFFFFFF8u, 33},
        {"one byte", 65532, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto seg = Segment::in_memory_full(1, 0, 0);
        seg->ring_head(Segment::kRingA).store(c.start);
        seg->ring_tail(Segment::kRingA).store(c.start);
        const auto packet = bytes(c.len, 3);
        ASSERT_TRUE(seg->ring_write(Segment::kRingA, packet));
        const std::uint32_t record = static_cast<std::uint32_t>(4 + (c.len + 3) / 4 * 4);
        EXPECT_EQ(seg->ring_head(Segment::kRingA).load(), c.start + record);
        std::vector<std::uint8_t> out(65536);
        auto r = seg->ring_read(Segment::kRingA, out);
        ASSERT_EQ(r.kind, Kind::packet);
        ASSERT_EQ(r.length, c.len);
        EXPECT_TRUE(std::equal(packet.begin(), packet.end(), out.begin()));
        EXPECT_EQ(seg->ring_tail(Segment::kRingA).load(), c.start + record);
        EXPECT_EQ(seg->ring_read(Segment::kRingA, out).kind, Kind::empty);
    }
}

TEST(Segment, RingRefusesWhatDoesNotFit) {
    auto seg = Segment::in_memory_full(1, 0, 0);
    EXPECT_FALSE(seg->ring_write(Segment::kRingB, {}));
    EXPECT_FALSE(seg->ring_write(Segment::kRingB, bytes(65533, 0)));
    ASSERT_TRUE(seg->ring_write(Segment::kRingB, bytes(60000, 0)));
    // 5532 bytes free after a record of 60004: a record of 5532 fits, one of 5536 does not.
    EXPECT_FALSE(seg->ring_write(Segment::kRingB, bytes(5529, 0)));
    EXPECT_TRUE(seg->ring_write(Segment::kRingB, bytes(5528, 0)));
    EXPECT_FALSE(seg->ring_write(Segment::kRingB, bytes(1, 0)));
    EXPECT_EQ(seg->ring_head(Segment::kRingA).load(), 0u) << "the other ring is untouched";
}

// A length word of 0, one longer than the reader's buffer, or one promising
// more than was published: everything pending is skipped, and records
// written afterwards are read normally.
TEST(Segment, RingReaderResynchronises) {
    struct Case {
        const char* what;
        std::uint32_t length_word;
        std::size_t buf;
    };
    const Case cases[] = {
        {"length 0", 0, 65536},
        {"longer than the buffer", 100, 64},
        {"more than published", 64, 65536},
        {"65533", 65533, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto seg = Segment::in_memory_full(1, 0, 0);
        ASSERT_TRUE(seg->ring_write(Segment::kRingA, bytes(20, 1)));
        ASSERT_TRUE(seg->ring_write(Segment::kRingA, bytes(20, 2)));
        std::memcpy(seg->base() + Segment::kRingA + 64, &c.length_word, 4);
        std::vector<std::uint8_t> out(c.buf);
        EXPECT_EQ(seg->ring_read(Segment::kRingA, out).kind, Kind::discarded);
        EXPECT_EQ(seg->ring_tail(Segment::kRingA).load(), seg->ring_head(Segment::kRingA).load());
        const auto next = bytes(12, 9);
        ASSERT_TRUE(seg->ring_write(Segment::kRingA, next));
        auto r = seg->ring_read(Segment::kRingA, out);
        ASSERT_EQ(r.kind, Kind::packet);
        EXPECT_TRUE(std::equal(next.begin(), next.end(), out.begin()));
    }
}

// Positions another process wrote: a head more than a ring ahead of the
// tail, or a tail moved past the head, cannot describe what a writer
// published. The reader skips everything rather than walk up to 4 GiB of
// stale bytes as records, and reads what comes next normally.
TEST(Segment, RingReaderSkipsPositionsOutOfStep) {
    struct Case {
        const char* what;
        std::uint32_t head, tail;
    };
    const Case cases[] = {
        {"head one record more than a ring ahead", 65536 + 12, 0},
        {"head 2^31 ahead", 0x80000000u, 0},
        {"tail moved past the head", 12, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto seg = Segment::in_memory_full(1, 0, 0);
        // A whole record at the tail, as if the writer had published it.
        ASSERT_TRUE(seg->ring_write(Segment::kRingA, bytes(8, 1)));
        std::vector<std::uint8_t> record(12);
        std::memcpy(record.data(), seg->base() + Segment::kRingA + 64, 12);
        for (std::uint32_t i = 0; i < 12; ++i)
            seg->base()[Segment::kRingA + 64 + (c.tail + i) % 65536] = record[i];
        seg->ring_head(Segment::kRingA).store(c.head);
        seg->ring_tail(Segment::kRingA).store(c.tail);
        std::vector<std::uint8_t> out(65536);
        EXPECT_EQ(seg->ring_read(Segment::kRingA, out).kind, Kind::discarded);
        EXPECT_EQ(seg->ring_tail(Segment::kRingA).load(), c.head);
        EXPECT_EQ(seg->ring_read(Segment::kRingA, out).kind, Kind::empty);
        const auto next = bytes(12, 9);
        ASSERT_TRUE(seg->ring_write(Segment::kRingA, next));
        auto r = seg->ring_read(Segment::kRingA, out);
        ASSERT_EQ(r.kind, Kind::packet);
        EXPECT_TRUE(std::equal(next.begin(), next.end(), out.begin()));
    }
}

// A writer and a reader on two threads pass many records of varied length
// through the ring; every one arrives whole and in order.
TEST(Segment, RingCarriesRecordsBetweenThreads) {
    auto seg = Segment::in_memory_full(1, 0, 0);
    constexpr int kRecords = 20000;
    std::thread writer([&] {
        for (int i = 0; i < kRecords; ++i) {
            const auto p = bytes(1 + (i * 37) % 3000, static_cast<std::uint8_t>(i));
            while (!seg->ring_write(Segment::kRingA, p)) std::this_thread::yield();
        }
    });
    std::vector<std::uint8_t> out(65536);
    int good = 0;
    for (int i = 0; i < kRecords;) {
        auto r = seg->ring_read(Segment::kRingA, out);
        ASSERT_NE(r.kind, Kind::discarded) << "record " << i;
        if (r.kind == Kind::empty) {
            std::this_thread::yield();
            continue;
        }
        const auto want = bytes(1 + (i * 37) % 3000, static_cast<std::uint8_t>(i));
        if (r.length == want.size() && std::equal(want.begin(), want.end(), out.begin())) ++good;
        ++i;
    }
    writer.join();
    EXPECT_EQ(good, kRecords);
}

TEST(Segment, FileIsPrivateAndSharedWithOtherMappings) {
    tw_test::TempDir dir;
    const std::string path = (dir.path() / "seg").string();
    const mode_t old_mask = ::umask(0);
    auto seg = Segment::create_full(path, 16, 1, 64);
    ::umask(old_mask);
    ASSERT_TRUE(seg) << seg.error();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), Segment::total_size(16, 1, 64));

    // Another mapping of the file sees what this one writes.
    (*seg)->set_frame_clock(12345);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(at<std::uint64_t>(static_cast<std::uint8_t*>(p), 16), 12345u);
    ::munmap(p, static_cast<std::size_t>(st.st_size));

    // A segment made over an old one starts zeroed.
    seg->reset();
    auto again = Segment::create_full(path, 16, 1, 64);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)->frame_clock(), 0u);
}

// A segment file belongs to the process that holds it: a second segment on
// the same path (here with a smaller size, which would cut the first
// mapping short) is refused with the path named, and the first keeps its
// size and contents. Once the first is dropped the file can be taken again.
TEST(Segment, FileBelongsToOneHolder) {
    tw_test::TempDir dir;
    const std::string path = dir.file("seg");
    auto first = Segment::create_full(path, 64, 2, 1024);
    ASSERT_TRUE(first) << first.error();
    (*first)->set_frame_clock(777);
    (*first)->control_buses()[5] = 0.25f;
    ASSERT_TRUE((*first)->ring_write(Segment::kRingA, bytes(40, 4)));

    auto second = Segment::create_full(path, 16, 0, 64);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
              "refusing the shared-memory file " + path + ": another process holds it (the file is locked)");
    EXPECT_EQ(std::filesystem::file_size(path), Segment::total_size(64, 2, 1024));
    EXPECT_EQ((*first)->frame_clock(), 777u);
    EXPECT_EQ((*first)->control_buses()[5], 0.25f);
    EXPECT_EQ((*first)->ring_head(Segment::kRingA).load(), 44u);
    EXPECT_EQ((*first)->bus_tap_table()[0], -1);
    // The end of the first mapping is still backed by the file.
    EXPECT_EQ((*first)->tap_samples(1)[1023], 0.0f);

    first->reset();
    auto third = Segment::create_full(path, 16, 0, 64);
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ((*third)->frame_clock(), 0u);
}

TEST(Segment, FileRefusesLinksAndForeignFiles) {
    tw_test::TempDir dir;
    const auto target = dir.path() / "precious.txt";
    { std::ofstream(target) << "keep me, I am not a segment\n"; }
    const auto link = dir.path() / "link";
    std::filesystem::create_symlink(target, link);
    const auto empty = dir.path() / "empty";
    std::ofstream(empty).close();

    auto via_link = Segment::create_full(link.string(), 16, 0, 64);
    ASSERT_FALSE(via_link);
    EXPECT_EQ(via_link.error(),
              "refusing the shared-memory file " + link.string() + ": it is a symbolic link");
    auto foreign = Segment::create_full(target.string(), 16, 0, 64);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "refusing the shared-memory file " + target.string() +
                                   ": it exists and is not a tarnweave segment");
    auto folder = Segment::create_full(dir.path().string(), 16, 0, 64);
    EXPECT_FALSE(folder);
    EXPECT_EQ(std::filesystem::file_size(target), 28u) << "the foreign file is untouched";
    EXPECT_TRUE(Segment::create_full(empty.string(), 16, 0, 64)) << "an empty file of ours is taken";
}

// A tap read while the writer fills the ring block by block on another
// thread, each block holding its own block number: every copy that is
// returned holds consecutive blocks ending at the returned position.
TEST(Segment, TapReadsAreNeverTorn) {
    auto seg = Segment::in_memory_full(1, 1, 256);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        float* ring = seg->tap_samples(0);
        for (std::uint64_t block = 0; !stop.load(std::memory_order_relaxed); ++block) {
            const std::uint64_t w = seg->tap_write_pos(0).load(std::memory_order_relaxed);
            for (std::size_t i = 0; i < 64; ++i)
                std::atomic_ref<float>(ring[(w + i) % 256])
                    .store(static_cast<float>(block), std::memory_order_relaxed);
            seg->tap_write_pos(0).store(w + 64, std::memory_order_release);
        }
    });
    std::vector<float> out(128);
    int copies = 0;
    int torn = 0;
    // At least 300 ms of races, and on (up to 30 s) until a copy came
    // through: a busy machine may keep the reader from finishing one.
    const auto start = std::chrono::steady_clock::now();
    const auto racing = [&] {
        const auto t = std::chrono::steady_clock::now() - start;
        return t < std::chrono::milliseconds(300) || (copies == 0 && t < std::chrono::seconds(30));
    };
    while (racing()) {
        auto [ok, w] = seg->tap_read_latest(0, out.data(), 128);
        if (!ok) continue;
        ++copies;
        const float last = static_cast<float>(w / 64 - 1);
        for (std::size_t i = 0; i < 128; ++i)
            if (out[i] != last - static_cast<float>((127 - i) / 64)) {
                ++torn;
                break;
            }
    }
    stop = true;
    writer.join();
    EXPECT_GT(copies, 0);
    EXPECT_EQ(torn, 0);

    auto fresh = Segment::in_memory_full(1, 1, 256);
    fresh->tap_write_pos(0).store(100);
    auto [ok, w] = fresh->tap_read_latest(0, out.data(), 128);
    EXPECT_FALSE(ok);
    EXPECT_EQ(w, 100u);
    EXPECT_FALSE(fresh->tap_read_latest(0, out.data(), 129).first);
}

// A tap position that another process moves on every look (here a thread
// adding a ring's worth and more as fast as it can) never holds the reader:
// the read is refused while the position still moves.
TEST(Segment, TapPositionThatNeverSettlesRefusesTheRead) {
    auto seg = Segment::in_memory_full(1, 1, 256);
    seg->tap_write_pos(0).store(1 << 20);
    std::atomic<bool> read_done{false};
    std::atomic<bool> writing{true};
    std::atomic<std::uint64_t> writes{0};
    std::thread writer([&] {
        // Stops on its own in the end, so that a reader that waits for the
        // position to settle returns and the test can fail rather than hang.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!read_done.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
            seg->tap_write_pos(0).fetch_add(1 << 12, std::memory_order_release);
            writes.fetch_add(1, std::memory_order_relaxed);
        }
        writing.store(false, std::memory_order_release);
    });
    while (writes.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
    std::vector<float> out(128);
    std::pair<bool, std::uint64_t> got;
    do {
        got = seg->tap_read_latest(0, out.data(), 128);
    } while (got.first && writing.load(std::memory_order_acquire));  // a scheduler pause let one through
    const bool returned_while_moving = writing.load(std::memory_order_acquire);
    read_done = true;
    writer.join();
    EXPECT_TRUE(returned_while_moving) << "the reader waited until the position settled";
    EXPECT_FALSE(got.first);
}

}  // namespace
