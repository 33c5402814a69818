// Ring buffers: a random run of writes and reads against a plain queue, growth, wrapping, peeking
// and the failures.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "QvLog.h"
#include "QvMemory.h"
#include "QvRingBuffer.h"
#ifdef _WIN32
#include "Windows/QvSystemApi.h"    // the log's clock comes from winmm
#endif

namespace {

// The invariants every operation keeps.
void ExpectConsistent(const RING_BUFFER &ring)
{
    EXPECT_GE(ring.Start, 0);
    EXPECT_LE(ring.Start, ring.Capacity);
    EXPECT_GE(ring.End, 0);
    EXPECT_LE(ring.End, ring.Capacity);
    EXPECT_GE(ring.DataSize, 0);
    EXPECT_LE(ring.DataSize, ring.Capacity);
    EXPECT_EQ(ring.Data == nullptr, ring.Capacity == 0);
    if (ring.Capacity > 0) {
        EXPECT_EQ(ring.End % ring.Capacity, (ring.Start + ring.DataSize) % ring.Capacity);
    }
}

std::vector<unsigned char> Bytes(int count, int first)
{
    std::vector<unsigned char> bytes((size_t)count);
    for (int i = 0; i < count; i++) bytes[(size_t)i] = (unsigned char)(first + i * 7);
    return bytes;
}

TEST(RingBuffer, RandomRunAgainstAQueue)
{
    std::mt19937 random(4242);
    RING_BUFFER ring = {};
    std::deque<unsigned char> model;
    int next = 0;
    for (int step = 0; step < 20000; step++) {
        const int count = (int)(random() % 700);
        switch (random() % 4) {
        case 0:
        case 1: {
            std::vector<unsigned char> bytes = Bytes(count, next);
            next += count;
            ASSERT_EQ(RingBufferPut(&ring, bytes.data(), count), 0);
            model.insert(model.end(), bytes.begin(), bytes.end());
            break;
        }
        case 2:
        case 3: {
            const int peek = (int)(random() % 3 == 0);
            std::vector<unsigned char> got((size_t)count + 1, 0xee);
            if ((size_t)count > model.size()) {
                ASSERT_EQ(RingBufferGet(&ring, got.data(), count, peek), -1);
                break;
            }
            ASSERT_EQ(RingBufferGet(&ring, got.data(), count, peek), 0);
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + count, model.begin())) << step;
            ASSERT_EQ(got[(size_t)count], 0xee);
            if (!peek) model.erase(model.begin(), model.begin() + count);
            break;
        }
        }
        ASSERT_EQ(ring.DataSize, (int)model.size());
        ExpectConsistent(ring);
        if (testing::Test::HasFailure()) break;
    }
    RingBufferRelease(&ring);
}

TEST(RingBuffer, FirstReservationGrowsToExtraPlus1000)
{
    RING_BUFFER ring = {};
    // Room for nothing more is there already.
    EXPECT_EQ(RingBufferReserve(&ring, 0), 0);
    EXPECT_EQ(ring.Capacity, 0);
    EXPECT_EQ(ring.Data, nullptr);

    EXPECT_EQ(RingBufferReserve(&ring, 24), 0);
    EXPECT_EQ(ring.Capacity, 1024);
    ExpectConsistent(ring);
    // Enough room already: nothing moves.
    unsigned char *data = ring.Data;
    EXPECT_EQ(RingBufferReserve(&ring, 1024), 0);
    EXPECT_EQ(ring.Data, data);
    RingBufferRelease(&ring);
    EXPECT_EQ(ring.Data, nullptr);
    EXPECT_EQ(ring.Capacity, 0);
    RingBufferRelease(&ring);    // releasing an empty buffer is harmless
}

// Stored bytes that wrap at the capacity come out in order after growing, starting at 0.
TEST(RingBuffer, GrowingUnwrapsTheStoredBytes)
{
    RING_BUFFER ring = {};
    ASSERT_EQ(RingBufferReserve(&ring, 100), 0);    // capacity 1100
    std::vector<unsigned char> first = Bytes(1000, 1), second = Bytes(500, 2), out(900);
    ASSERT_EQ(RingBufferPut(&ring, first.data(), 1000), 0);
    ASSERT_EQ(RingBufferGet(&ring, out.data(), 900, 0), 0);
    ASSERT_EQ(RingBufferPut(&ring, second.data(), 500), 0);    // wraps: 100 at the end, 400 from 0
    EXPECT_EQ(ring.Capacity, 1100);
    EXPECT_EQ(ring.Start, 900);
    EXPECT_EQ(ring.End, 400);

    ASSERT_EQ(RingBufferReserve(&ring, 1000), 0);
    EXPECT_EQ(ring.Capacity, 1000 + 600 * 3 / 2 + 1000);
    EXPECT_EQ(ring.Start, 0);
    EXPECT_EQ(ring.End, 600);
    std::vector<unsigned char> expected(first.begin() + 900, first.end());
    expected.insert(expected.end(), second.begin(), second.end());
    std::vector<unsigned char> all(600);
    ASSERT_EQ(RingBufferGet(&ring, all.data(), 600, 0), 0);
    EXPECT_EQ(all, expected);
    RingBufferRelease(&ring);
}

TEST(RingBuffer, PeekLeavesTheBytesAndShortReadsChangeNothing)
{
    RING_BUFFER ring = {};
    const unsigned char bytes[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(RingBufferPut(&ring, bytes, 5), 0);
    unsigned char a[5] = {}, b[5] = {};
    EXPECT_EQ(RingBufferGet(&ring, a, 3, 1), 0);
    EXPECT_EQ(RingBufferGet(&ring, b, 3, 1), 0);
    EXPECT_EQ(memcmp(a, b, 3), 0);
    EXPECT_EQ(memcmp(a, bytes, 3), 0);
    EXPECT_EQ(ring.DataSize, 5);

    const RING_BUFFER before = ring;
    EXPECT_EQ(RingBufferGet(&ring, a, 6, 0), -1);
    EXPECT_EQ(RingBufferGet(&ring, a, -1, 0), -1);
    EXPECT_EQ(memcmp(&ring, &before, sizeof(ring)), 0);

    EXPECT_EQ(RingBufferGet(&ring, a, 0, 0), 0);
    EXPECT_EQ(RingBufferGet(&ring, a, 5, 0), 0);
    EXPECT_EQ(memcmp(a, bytes, 5), 0);
    EXPECT_EQ(ring.DataSize, 0);
    RingBufferRelease(&ring);

    // Reading nothing from a buffer that owns no memory.
    EXPECT_EQ(RingBufferGet(&ring, a, 0, 0), 0);
}

TEST(RingBuffer, NormaliseTurnsTheCapacityIntoZero)
{
    RING_BUFFER ring = {};
    ASSERT_EQ(RingBufferReserve(&ring, 100), 0);    // capacity 1100
    std::vector<unsigned char> bytes = Bytes(1100, 3), out(1100);
    ASSERT_EQ(RingBufferPut(&ring, bytes.data(), 1100), 0);    // exactly full: End at the capacity
    EXPECT_EQ(ring.End, 1100);
    ASSERT_EQ(RingBufferGet(&ring, out.data(), 1100, 0), 0);
    EXPECT_EQ(ring.Start, 1100);
    RingBufferNormalise(&ring);
    EXPECT_EQ(ring.Start, 0);
    EXPECT_EQ(ring.End, 0);
    RingBufferRelease(&ring);
}

// Sizes whose sum passes INT_MAX, and negative sizes, can never be met: the buffer stays as it was.
TEST(RingBuffer, ImpossibleSizesFailAndKeepTheData)
{
    RING_BUFFER ring = {};
    const unsigned char bytes[] = {9, 8, 7};
    ASSERT_EQ(RingBufferPut(&ring, bytes, 3), 0);
    const RING_BUFFER before = ring;
    EXPECT_EQ(RingBufferReserve(&ring, INT_MAX), -1);
    EXPECT_EQ(RingBufferReserve(&ring, INT_MAX - 2), -1);
    EXPECT_EQ(RingBufferReserve(&ring, -1), -1);
    EXPECT_EQ(RingBufferReserve(&ring, INT_MIN), -1);
    EXPECT_EQ(RingBufferPut(&ring, bytes, -1), -1);
    EXPECT_EQ(memcmp(&ring, &before, sizeof(ring)), 0);
    unsigned char out[3];
    EXPECT_EQ(RingBufferGet(&ring, out, 3, 0), 0);
    EXPECT_EQ(memcmp(out, bytes, 3), 0);
    RingBufferRelease(&ring);
}

std::string ReadLogFile(void)
{
    std::ifstream file("Log.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A growth the heap cannot give (INT_MAX bytes, the most a size can say): the buffer is emptied and
// released and the size attempted is logged.
TEST(RingBuffer, FailedAllocationReleasesTheBufferAndLogs)
{
    void *probe = MemAlloc(INT_MAX, __FILE__, __LINE__);
    if (probe != nullptr) {
        MemFree(probe);
        GTEST_SKIP() << "this heap gives INT_MAX bytes";
    }
    // The log file in the working directory.
#ifdef _WIN32
    LoadSystemApis();
#endif
    ASSERT_EQ(SetLogFolder("."), 0);
    ASSERT_EQ(PrepareLogFile(), 0);

    RING_BUFFER ring = {};
    const unsigned char bytes[] = {1, 2, 3};
    ASSERT_EQ(RingBufferPut(&ring, bytes, 3), 0);
    // Grown size INT_MAX - 1000 + 3 x 3 / 2 + 1000 passes INT_MAX and is held at INT_MAX.
    EXPECT_EQ(RingBufferReserve(&ring, INT_MAX - 1000), -1);
    EXPECT_EQ(ring.Data, nullptr);
    EXPECT_EQ(ring.Start, 0);
    EXPECT_EQ(ring.End, 0);
    EXPECT_EQ(ring.DataSize, 0);
    EXPECT_EQ(ring.Capacity, 0);

#ifdef _WIN32
    // Code page 932.
    const std::string message =
        "\x83\x8a\x83\x93\x83O\x83o\x83" "b\x83t\x83@\x82\xcc\x8d\xc4\x8am\x95\xdb\x82\xc9\x8e\xb8"
        "\x94s\x82\xb5\x82\xdc\x82\xb5\x82\xbd(\x8am\x95\xdb\x82\xb5\x82\xe6\x82\xa4\x82\xc6\x82\xb5"
        "\x82\xbd\x83T\x83" "C\x83Y 2147483647 byte)\r\n";
#else
    // UTF-8, the host build's execution character set.
    const std::string message =
        "\xe3\x83\xaa\xe3\x83\xb3\xe3\x82\xb0\xe3\x83\x90\xe3\x83\x83\xe3\x83\x95\xe3\x82\xa1\xe3\x81"
        "\xae\xe5\x86\x8d\xe7\xa2\xba\xe4\xbf\x9d\xe3\x81\xab\xe5\xa4\xb1\xe6\x95\x97\xe3\x81\x97\xe3"
        "\x81\xbe\xe3\x81\x97\xe3\x81\x9f(\xe7\xa2\xba\xe4\xbf\x9d\xe3\x81\x97\xe3\x82\x88\xe3\x81"
        "\x86\xe3\x81\xa8\xe3\x81\x97\xe3\x81\x9f\xe3\x82\xb5\xe3\x82\xa4\xe3\x82\xba 2147483647 byte)\r\n";
#endif
    const std::string log = ReadLogFile();
    EXPECT_NE(log.find(":" + message), std::string::npos) << log;
#ifdef _WIN32
    ReleaseSystemApis();
#endif
}

}  // namespace
