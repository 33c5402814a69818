// The tracked allocator: a random run against a model, the block layout and its guard copies read
// as raw bytes, the lines it writes to the log (host build: the Windows build reads them back in
// tests/windows/MemoryTests.cpp), its settings, and the damage it must catch before it spreads.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <list>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "QvLog.h"
#include "QvMemory.h"

namespace {

#ifdef _WIN32
// Windows hands the whole exit code to the parent process.
const int EndCode = -1;
#else
// Only the low eight bits of an exit status reach the parent here, so -1 arrives as 255.
const int EndCode = 255;
#endif

// The layout as the library documents it: the links follow the 24 bytes of name, ID, line and
// size; the header is the guarded fields twice. 4-byte pointers give exactly 32 and 64.
const size_t NextOffset = 24;
const size_t PreviousOffset = 24 + sizeof(void *);
// The guarded fields are everything up to and including the two links: 32 bytes with 4-byte
// pointers, 40 with 8-byte ones.
const size_t GuardSize = 24 + 2 * sizeof(void *);
// The fields and their first copy. The data begins right behind them, and the second copy right
// behind the data.
const size_t HeaderSize = 2 * GuardSize;

// UTF-8 in the host build's log.
const char DamageMessage[] =
    "\xe4\xbb\xa5\xe4\xb8\x8b\xe3\x81\xae\xe3\x83\xa1\xe3\x83\xa2\xe3\x83\xaa\xe7\xa2\xba\xe4\xbf"
    "\x9d"
    "\xe6\x83\x85\xe5\xa0\xb1\xe3\x81\x8c\xe7\xa0\xb4\xe6\x90\x8d\xe3\x81\x97\xe3\x81\xbe\xe3\x81"
    "\x97"
    "\xe3\x81\x9f\xe3\x80\x81\xe5\xbc\xb7\xe5\x88\xb6\xe7\xb5\x82\xe4\xba\x86\xe3\x81\x97\xe3\x81"
    "\xbe"
    "\xe3\x81\x99";    // 以下のメモリ確保情報が破損しました、強制終了します
// The start of the line logged for a refused size; the size and the caller follow it.
const char BadSizeMessage[] = "\xe3\x83\xa1\xe3\x83\xa2\xe3\x83\xaa\xe3\x81\xae\xe7\xa2\xba\xe4\xbf"
                              "\x9d\xe3\x82\xb5\xe3\x82\xa4"
                              "\xe3\x82\xba\xe3\x81\x8c\xe4\xb8\x8d\xe6\xad\xa3\xe3\x81\xa7\xe3\x81"
                              "\x99";    // メモリの確保サイズが不正です
// The report's line for a block whose neighbours do not link back to it.
const char LinksMessage[] =
    "\xe5\x89\x8d\xe5\xbe\x8c\xe3\x81\xae\xe3\x83\x96\xe3\x83\xad\xe3\x83\x83\xe3\x82\xaf\xe3\x81"
    "\xa8"
    "\xe3\x81\xae\xe3\x81\xa4\xe3\x81\xaa\xe3\x81\x8c\xe3\x82\x8a\xe3\x81\x8c\xe4\xb8\x80\xe8\x87"
    "\xb4"
    "\xe3\x81\x97\xe3\x81\xbe\xe3\x81\x9b\xe3\x82\x93";    // 前後のブロックとのつながりが一致しません
// Takes the place of the second copy's bytes in a report when the size cannot be relied on,
// because that copy is found through the size.
const char NoTemp2Message[] =
    "HEAD "
    "TEMP2:\xe3\x82\xb5\xe3\x82\xa4\xe3\x82\xba\xe6\x83\x85\xe5\xa0\xb1\xe3\x81\x8c\xe4\xb8\x80"
    "\xe8\x87\xb4\xe3\x81\x97\xe3\x81\xaa\xe3\x81\x84\xe3\x81\x9f\xe3\x82\x81\xe8\xaa\xad\xe3\x81"
    "\xbf"
    "\xe5\x8f\x96\xe3\x82\x8a\xe3\x81\xbe\xe3\x81\x9b\xe3\x82\x93";    // サイズ情報が一致しないため読み取りません

// Steps back from the pointer a caller holds to the first byte of the block's header, the base for
// the field offsets used below.
const unsigned char *StartOf(const void *pointer)
{
    return static_cast<const unsigned char *>(pointer) - HeaderSize;
}

// Copies the bytes out instead of casting the pointer, so the address may have any alignment and
// the raw block is never read through a foreign type.
template <typename T>
T ReadAt(const unsigned char *at)
{
    T value;
    memcpy(&value, at, sizeof(value));
    return value;
}

// ID and line are 16-bit fields behind the 16 bytes of the name, so both wrap at 65536; the size
// behind them has 32 bits.
unsigned IdOf(const void *pointer) { return ReadAt<unsigned short>(StartOf(pointer) + 16); }
unsigned LineOf(const void *pointer) { return ReadAt<unsigned short>(StartOf(pointer) + 18); }
unsigned SizeOf(const void *pointer) { return ReadAt<unsigned int>(StartOf(pointer) + 20); }
// The neighbour towards the older blocks, given as the start of its header and not as its data
// pointer.
const unsigned char *NextOf(const void *pointer)
{
    return ReadAt<const unsigned char *>(StartOf(pointer) + NextOffset);
}
// The neighbour towards the newer blocks, null for the newest one.
const unsigned char *PreviousOf(const void *pointer)
{
    return ReadAt<const unsigned char *>(StartOf(pointer) + PreviousOffset);
}
// All 16 bytes are returned, including the terminator and the filler behind it, so a test can
// check those as well.
std::string NameOf(const void *pointer)
{
    return std::string(reinterpret_cast<const char *>(StartOf(pointer)), 16);
}

// Both copies repeat the guarded bytes: one right behind them, one behind the data.
void ExpectGuardsIntact(const void *pointer)
{
    const unsigned char *start = StartOf(pointer);
    EXPECT_EQ(memcmp(start, start + GuardSize, GuardSize), 0) << "first copy";
    // The second copy has no alignment of its own: for a block of 5 bytes it starts 5 bytes behind
    // the header's end.
    EXPECT_EQ(memcmp(start, start + HeaderSize + SizeOf(pointer), GuardSize), 0) << "second copy";
}

bool LogIsReadable(void)
{
#ifdef _WIN32
    return false;    // silent without the Windows back end's clock; read back by the Windows tests
#else
    // Without a clock the log time is -1 and the tests do not expect lines in the file.
    return GetLogTime() != -1;
#endif
}

// The log's lines without their "stamp:" and CR LF.
std::vector<std::string> LogTexts(void)
{
    // Binary mode keeps the CR LF pairs, which are what separates the lines here.
    std::ifstream file("Log.txt", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    size_t start = 0;
    // Only lines closed by CR LF are collected; an unfinished rest at the end of the file is not
    // returned.
    for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
        std::string line = bytes.substr(start, end - start);
        size_t digits = line.find_first_not_of("0123456789");
        // A stamp is at least one digit followed by a colon. Other lines with a colon, such as the
        // "HEAD" lines of a report, keep their text.
        if (digits != std::string::npos && digits > 0 && line[digits] == ':') {
            line.erase(0, digits + 1);
        }
        lines.push_back(line);
    }
    return lines;
}

// Returns the number of lines when the text is not there, so callers test the result against
// lines.size().
size_t FindLine(const std::vector<std::string> &lines, const std::string &text)
{
    return (size_t)(std::find(lines.begin(), lines.end(), text) - lines.begin());
}

// Two hexadecimal digits for each byte of a pointer, with leading zeros: 8 digits or 16, depending
// on the build.
std::string AddressText(const void *pointer)
{
    std::ostringstream text;
    text << std::hex << std::setfill('0') << std::setw((int)(2 * sizeof(void *)))
         << (uintptr_t)pointer;
    return text.str();
}

std::string LeftAligned(unsigned value, size_t width)
{
    std::string text = std::to_string(value);
    // The lengths are compared before subtracting, since they are unsigned and a text longer than
    // the width would give a huge count.
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// The allocator's settings are global to the process, so one test's choice would otherwise change
// what the next one logs.
void ResetSettings(void)
{
    SetMemTraceSize(0);
    SetMemTraceAll(0);
    SetMemPrintTotals(0);
    SetMemCheckAll(0);
}

// Gives each test default settings, a fresh log in the current folder and the number of blocks
// already alive, then checks the whole list afterwards. The settings and the block list outlive a
// single test, so counts are taken relative to Baseline.
class Memory : public testing::Test {
protected:
    void SetUp() override
    {
        // In this style the child process of a death test starts the program again and runs the
        // test from its beginning, SetUp included. It therefore prepares the log itself before it
        // writes the report that the parent reads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ResetSettings();
        SetLogFolder(".");
        PrepareLogFile();
        Baseline = MemLiveBlockCount();
    }
    void TearDown() override
    {
        ResetSettings();
        // Catches damage that the test did not notice, while the culprit is still known.
        EXPECT_EQ(MemCheckAll(), 0);
    }
    // Blocks an earlier failing test left behind; the tests that read the whole list need none.
    int Baseline = 0;
};

// A macro because the skip has to return from the test itself; in a helper function it would only
// leave the helper. The loop makes it a single statement.
#define REQUIRE_LOG()                                                                              \
    do {                                                                                           \
        if (!LogIsReadable()) GTEST_SKIP() << "log lines are checked by the Windows tests";        \
    } while (0)

//------------------------------------------------------------------------------------------------
// Random run against a model
//------------------------------------------------------------------------------------------------

bool Holds(const void *pointer, const std::vector<unsigned char> &bytes)
{
    // The data pointer of an empty vector may be null, which memcmp must not be given even for
    // zero bytes.
    return bytes.empty() || memcmp(pointer, bytes.data(), bytes.size()) == 0;
}

// The expected contents; the size of the vector is also the size the allocator must report.
struct MODEL_BLOCK {
    std::vector<unsigned char> Bytes;
};

// The live blocks, newest first, with what each must hold.
struct MODEL {
    // Kept in the order in which the allocator lists its blocks, so position i here answers to
    // entry i there.
    std::list<void *> Order;
    std::map<void *, MODEL_BLOCK> Blocks;

    // Compares count, order, sizes and contents. Blocks older than the test stand behind the
    // model's own in the list, so only the first entries are compared one by one.
    void ExpectMatches(int baseline) const
    {
        // One entry more than the model has, so the array is not empty when no block is alive.
        std::vector<MEMBLOCK_INFO> listed(Blocks.size() + 1);
        ASSERT_EQ(MemListLiveBlocks(listed.data(), (int)listed.size()),
                  baseline + (int)Blocks.size());
        ASSERT_EQ(MemLiveBlockCount(), baseline + (int)Blocks.size());
        size_t i = 0;
        for (void *pointer : Order) {
            const MODEL_BLOCK &block = Blocks.at(pointer);
            EXPECT_EQ(listed[i].Pointer, pointer);
            EXPECT_EQ(listed[i].Size, (int)block.Bytes.size());
            EXPECT_TRUE(Holds(pointer, block.Bytes));
            i++;
        }
    }
};

void FillRandom(std::mt19937 &random, void *pointer, std::vector<unsigned char> &bytes)
{
    // The same bytes go into the model and into the block, so a later difference means that the
    // allocator disturbed the data.
    for (unsigned char &byte : bytes) byte = (unsigned char)random();
    if (!bytes.empty()) memcpy(pointer, bytes.data(), bytes.size());
}

TEST_F(Memory, RandomRunMatchesModel)
{
    // A fixed seed makes a failing step come up again in the next run.
    std::mt19937 random(20240229);
    MODEL model;
    for (int step = 0; step < 6000; step++) {
        int operation = (int)(random() % 4);
        // A third of the sizes are drawn from 0 to 7 and the others from 0 to 699, so empty and
        // tiny blocks, where the header and the trailing copy lie closest together, are frequent.
        int size = (int)(random() % 3 == 0 ? random() % 8 : random() % 700);
        // Reallocating and freeing need a live block, so with none left the step allocates
        // instead.
        if (model.Order.empty() && operation >= 2) operation = 0;
        if (operation == 0 || operation == 1) {
            void *pointer =
                operation == 0 ? MemAlloc(size, __FILE__, step) : MemCalloc(size, __FILE__, step);
            ASSERT_NE(pointer, nullptr);
            MODEL_BLOCK &block = model.Blocks[pointer];
            block.Bytes.assign((size_t)size, 0);
            if (operation == 1) {
                // Must run before the block is filled, since the filling hides whatever the
                // allocator left there. For size 0 the range is empty and passes.
                ASSERT_TRUE(std::all_of((unsigned char *)pointer, (unsigned char *)pointer + size,
                                        [](unsigned char byte) { return byte == 0; }));
            }
            FillRandom(random, pointer, block.Bytes);
            model.Order.push_front(pointer);
        } else {
            auto at = model.Order.begin();
            // Any position can come up, so blocks are moved and unlinked at the head, in the
            // middle and at the old end.
            std::advance(at, random() % model.Order.size());
            void *old = *at;
            if (operation == 2) {
                // A copy, because the entry under the old address is erased before the new one is
                // stored.
                MODEL_BLOCK block = model.Blocks.at(old);
                void *moved = MemRealloc(old, size, __FILE__, step);
                ASSERT_NE(moved, nullptr);
                // The kept bytes stay; the grown part is zero, the old trailer must not show
                // through.
                block.Bytes.resize((size_t)size, 0);
                ASSERT_TRUE(Holds(moved, block.Bytes)) << "step " << step;
                // In the other half of the cases the zeros of the grown part stay in place and
                // have to survive later steps too.
                if (random() % 2) FillRandom(random, moved, block.Bytes);
                // Erasing comes first because the block may have kept its address; the other way
                // round would remove the entry just stored. The list position is only overwritten,
                // since a reallocation does not make a block the newest.
                model.Blocks.erase(old);
                model.Blocks[moved] = block;
                *at = moved;
            } else {
                ASSERT_EQ(MemFree(old), 0);
                model.Blocks.erase(old);
                model.Order.erase(at);
            }
        }
        // Walking and comparing every block is expensive, so it is done at every 250th step and
        // once more at the end.
        if (step % 250 == 0) {
            ASSERT_EQ(MemCheckAll(), 0);
            model.ExpectMatches(Baseline);
        }
    }
    model.ExpectMatches(Baseline);
    for (void *pointer : model.Order) MemFree(pointer);
    EXPECT_EQ(MemLiveBlockCount(), Baseline);
}

TEST_F(Memory, ThreadsAllocatingTogetherKeepTheListWhole)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // The number is captured by value, since the loop variable moves on while the thread runs.
        threads.emplace_back([t] {
            std::mt19937 random((unsigned)t);
            std::vector<unsigned char *> mine;
            for (int i = 0; i < 3000; i++) {
                // Two steps in three allocate, so each thread's share grows and the shared list is
                // changed at many places at once.
                if (mine.empty() || random() % 3 != 0) {
                    int size = (int)(random() % 100) + 1;
                    unsigned char *block =
                        static_cast<unsigned char *>(MemAlloc(size, __FILE__, __LINE__));
                    // Touches all the bytes the thread was given, so overlapping blocks would
                    // damage each other's guards.
                    memset(block, t, (size_t)size);
                    mine.push_back(block);
                } else {
                    size_t at = random() % mine.size();
                    if (random() % 2) {
                        // The old size lies between 1 and 100, so 50 bytes may grow the block or
                        // shrink it.
                        mine[at] = static_cast<unsigned char *>(
                            MemRealloc(mine[at], 50, __FILE__, __LINE__));
                    } else {
                        MemFree(mine[at]);
                        mine.erase(mine.begin() + (long)at);
                    }
                }
            }
            for (unsigned char *block : mine) MemFree(block);
        });
    }
    // The count is only meaningful once all threads have freed their own blocks.
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(MemLiveBlockCount(), Baseline);
}

//------------------------------------------------------------------------------------------------
// Layout and guards
//------------------------------------------------------------------------------------------------

TEST_F(Memory, HeaderHoldsCallerAndLinksWithBothGuardCopies)
{
    // The oldest block here must link straight to the end block, which is not so if other blocks
    // lie below it.
    ASSERT_EQ(Baseline, 0) << "blocks left by an earlier test";
    // The offsets worked out above must agree with the library's own constants, or all raw reads
    // in these tests would look at the wrong bytes.
    EXPECT_EQ((size_t)MEM_HEADER_SIZE, HeaderSize);
    EXPECT_EQ((size_t)MEM_GUARD_SIZE, GuardSize);
    if (sizeof(void *) == 4) {
        EXPECT_EQ(MEM_HEADER_SIZE, 64);
        EXPECT_EQ(MEM_BLOCK_OVERHEAD, 96);
    }

    const std::string longName = "src/abcdefghijklmnopqrst.cpp";
    // The name is longer than the field and the line does not fit 16 bits: 70000 is stored as
    // 70000 - 65536 = 4464.
    void *a = MemAlloc(5, longName.c_str(), 70000);
    // The edge cases in one block: no data, no name, and line -1, which is stored as 65535.
    void *b = MemAlloc(0, nullptr, -1);
    void *c = MemAlloc(40, "short.c", 12);
    ASSERT_TRUE(a && b && c);

    // A long name keeps its last 15 characters, "jklmnopqrst.cpp", so the end of the path survives
    // and the terminator always fits.
    EXPECT_EQ(NameOf(a), longName.substr(longName.size() - 15) + std::string(1, '\0'));
    // A null name is stored as an empty one, and the bytes behind the terminator are filled with
    // 0xA5.
    EXPECT_EQ(NameOf(b), std::string(1, '\0') + std::string(15, '\xa5'));
    EXPECT_EQ(NameOf(c), std::string("short.c") + std::string(1, '\0') + std::string(8, '\xa5'));
    EXPECT_EQ(LineOf(a), 70000u & 0xffff);
    EXPECT_EQ(LineOf(b), 65535u);
    EXPECT_EQ(SizeOf(a), 5u);
    EXPECT_EQ(SizeOf(b), 0u);
    // IDs count up with each allocation and wrap with their 16-bit field, so the difference is
    // taken modulo 65536.
    EXPECT_EQ(IdOf(b), (IdOf(a) + 1) & 0xffff);
    EXPECT_EQ(IdOf(c), (IdOf(a) + 2) & 0xffff);

    // Newest first: c -> b -> a -> the end block.
    EXPECT_EQ(PreviousOf(c), nullptr);
    EXPECT_EQ(NextOf(c), StartOf(b));
    EXPECT_EQ(PreviousOf(b), StartOf(c));
    EXPECT_EQ(NextOf(b), StartOf(a));
    EXPECT_EQ(PreviousOf(a), StartOf(b));
    // The list closes with a block of its own, not with a null link in the oldest block, so each
    // real block has an older neighbour.
    const unsigned char *end = NextOf(a);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(ReadAt<unsigned int>(end + 20), 0u);
    EXPECT_EQ(ReadAt<const unsigned char *>(end + NextOffset), nullptr);
    EXPECT_EQ(ReadAt<const unsigned char *>(end + PreviousOffset), StartOf(a));
    EXPECT_EQ(memcmp(end, end + GuardSize, GuardSize), 0);
    // The end block has no data, so its second copy lies directly behind its header.
    EXPECT_EQ(memcmp(end, end + HeaderSize, GuardSize), 0);
    for (void *block : {a, b, c}) ExpectGuardsIntact(block);

    // Unlinking the middle block rewrites the copies of both neighbours.
    MemFree(b);
    EXPECT_EQ(NextOf(c), StartOf(a));
    EXPECT_EQ(PreviousOf(a), StartOf(c));
    ExpectGuardsIntact(a);
    ExpectGuardsIntact(c);

    // Freeing the newest moves the head to the next older block.
    MemFree(c);
    EXPECT_EQ(PreviousOf(a), nullptr);
    ExpectGuardsIntact(a);
    MEMBLOCK_INFO listed[2];
    // The array has room for two, so a block left in the list by mistake would be counted.
    ASSERT_EQ(MemListLiveBlocks(listed, 2), 1);
    EXPECT_EQ(listed[0].Pointer, a);

    // Freeing the only block leaves the end block as the head: the next block links to it again.
    MemFree(a);
    EXPECT_EQ(MemListLiveBlocks(listed, 2), 0);
    void *d = MemAlloc(3, __FILE__, __LINE__);
    // The same end block is found again after the list was empty; it is kept and not created anew.
    EXPECT_EQ(NextOf(d), end);
    EXPECT_EQ(ReadAt<const unsigned char *>(end + PreviousOffset), StartOf(d));
    // The link is changed in the guard copy too, since a header that disagrees with its copy
    // counts as damage.
    EXPECT_EQ(ReadAt<const unsigned char *>(end + GuardSize + PreviousOffset), StartOf(d));
    MemFree(d);
}

TEST_F(Memory, ReallocationRestampsAndRelinks)
{
    // A block on either side, so the links in both directions can be checked when the middle one
    // moves.
    void *older = MemAlloc(8, __FILE__, __LINE__);
    void *block = MemAlloc(8, __FILE__, __LINE__);
    void *newer = MemAlloc(8, __FILE__, __LINE__);
    memset(block, 0xee, 8);

    // The same size keeps the address, with a new ID, line and 15-character file tail.
    unsigned id = IdOf(block);
    void *same = MemRealloc(block, 8, "lib/zyxwvutsrqponmlkji.cpp", 4321);
    ASSERT_EQ(same, block);
    // A reallocation takes the next ID in the same sequence as an allocation, even when the
    // address stays.
    EXPECT_EQ(IdOf(same), (IdOf(newer) + 1u) & 0xffff);
    EXPECT_NE(IdOf(same), id);
    EXPECT_EQ(LineOf(same), 4321u);
    // The literal has 16 characters; dropping the first leaves the 15 that are stored.
    EXPECT_EQ(NameOf(same), std::string("tsrqponmlkji.cpp").substr(1) + std::string(1, '\0'));
    MEMBLOCK_INFO listed[3];
    ASSERT_EQ(MemListLiveBlocks(listed, 3), Baseline + 3);
    // Second in the list, between its neighbours: the new ID does not change the block's place.
    EXPECT_STREQ(listed[1].File, "srqponmlkji.cpp");

    // Grown past its old trailer: the new bytes are zero and both neighbours point at the block.
    int grown = 8 + MEM_GUARD_SIZE + 200;
    unsigned char *moved =
        static_cast<unsigned char *>(MemRealloc(same, grown, __FILE__, __LINE__));
    ASSERT_NE(moved, nullptr);
    EXPECT_TRUE(std::all_of(moved, moved + 8, [](unsigned char byte) { return byte == 0xee; }));
    EXPECT_TRUE(
        std::all_of(moved + 8, moved + grown, [](unsigned char byte) { return byte == 0; }));
    // The older block points back to the moved one and the newer block points on to it. A link
    // left on the old address would lead into released memory.
    EXPECT_EQ(PreviousOf(older), StartOf(moved));
    EXPECT_EQ(NextOf(newer), StartOf(moved));
    for (void *live : {older, (void *)moved, newer}) ExpectGuardsIntact(live);

    // Shrunk: the kept bytes stay, the trailer moves in.
    unsigned char *shrunk = static_cast<unsigned char *>(MemRealloc(moved, 4, __FILE__, __LINE__));
    ASSERT_NE(shrunk, nullptr);
    EXPECT_TRUE(std::all_of(shrunk, shrunk + 4, [](unsigned char byte) { return byte == 0xee; }));
    // The trailing copy now has to stand 4 bytes behind the header; the check finds it through the
    // new size.
    ExpectGuardsIntact(shrunk);

    // The newest block moved keeps the head.
    void *head = MemRealloc(newer, 3000, __FILE__, __LINE__);
    // The head is held by the address of its block, so moving the newest one must change the head
    // as well.
    EXPECT_EQ(PreviousOf(head), nullptr);
    EXPECT_EQ(PreviousOf(shrunk), StartOf(head));
    ASSERT_EQ(MemListLiveBlocks(listed, 3), Baseline + 3);
    EXPECT_EQ(listed[0].Pointer, head);

    // A null pointer allocates.
    void *fresh = MemRealloc(nullptr, 16, __FILE__, __LINE__);
    ASSERT_NE(fresh, nullptr);
    // Four blocks are alive: the three from the start, under new addresses or old, and the one
    // from the null pointer.
    EXPECT_EQ(MemLiveBlockCount(), Baseline + 4);
    for (void *live : {older, (void *)shrunk, head, fresh}) MemFree(live);
    // Freeing null does nothing and counts as success, as with the standard function.
    EXPECT_EQ(MemFree(nullptr), 0);
}

//------------------------------------------------------------------------------------------------
// Sizes from outside
//------------------------------------------------------------------------------------------------

class MemoryBadSize : public Memory, public testing::WithParamInterface<int> {};

// Sizes whose heap size would wrap or that the list cannot hold: refused, nothing changes.
TEST_P(MemoryBadSize, IsRefusedAndLeavesTheBlockValid)
{
    int size = GetParam();
    void *kept = MemAlloc(6, __FILE__, __LINE__);
    // Six bytes are the text with its terminator, so the block is filled to its last byte.
    memcpy(kept, "kept!", 6);
    EXPECT_EQ(MemAlloc(size, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(MemCalloc(size, __FILE__, __LINE__), nullptr);
    // A refused reallocation returns null but does not free the old block, so the caller still
    // owns it and must free it.
    EXPECT_EQ(MemRealloc(kept, size, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(MemRealloc(nullptr, size, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(MemLiveBlockCount(), Baseline + 1);
    EXPECT_STREQ(static_cast<char *>(kept), "kept!");
    ExpectGuardsIntact(kept);
    MemFree(kept);

    if (!LogIsReadable()) return;
    std::string expected =
        std::string(BadSizeMessage) + "( " + std::to_string(size) + " byte )  file:" + __FILE__;
    std::vector<std::string> lines = LogTexts();
    // Only the beginning of a line is compared, since the caller's line number differs between the
    // four refused calls. Each of them must have logged exactly once.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string &line) { return line.rfind(expected, 0) == 0; }),
              4);
}

// The list has both ends of the int range. With the 96 bytes of overhead of a 32-bit build,
// INT_MAX - 95 gives a sum one past INT_MAX. The last value is the first one above the allocator's
// own limit.
INSTANTIATE_TEST_SUITE_P(Sizes, MemoryBadSize,
                         testing::Values(-1, INT_MIN, INT_MAX, INT_MAX - 95, MEM_MAX_SIZE + 1));

//------------------------------------------------------------------------------------------------
// Log lines
//------------------------------------------------------------------------------------------------

const char TwentyBytes[] = "AB\x01\x1f \x7f\x80\xff"
                           "abcdefghwxyz";

TEST_F(Memory, BlockLineShowsCallerAndFirstSixteenBytes)
{
    REQUIRE_LOG();
    void *block = MemAlloc(20, "src/abcdefghijklmnopqrst.cpp", 1234);
    // Twenty bytes for a display of sixteen, so the last four must not appear.
    memcpy(block, TwentyBytes, 20);
    // The ID is read now because the header is gone once the block is freed.
    unsigned id = IdOf(block);
    // Switched on after the allocation, so the free is the only call that leaves a line.
    SetMemTraceAll(1);
    MemFree(block);

    std::vector<std::string> lines = LogTexts();
    ASSERT_EQ(lines.size(), 1u);
    // The name is padded to 26 places. Control codes and bytes from 0x80 are shown as dots in the
    // text part, while the space and 0x7F pass unchanged; the hexadecimal part shows all of them
    // as they are. The kilobytes are 20 / 1024, rounded to 0.020.
    EXPECT_EQ(lines[0],
              "mem free  \tsize:        20(     0.020kb)  file:jklmnopqrst.cpp" +
                  std::string(11, ' ') + "  line:1234   ID:" + LeftAligned(id, 5) +
                  "  addr:" + AddressText(block) +
                  "  data:<AB.. \x7f..abcdefgh> [41 42 01 1f 20 7f 80 ff 61 62 63 64 65 66 67 68]");
}

TEST_F(Memory, DumpListsNewestFirstThenTotals)
{
    REQUIRE_LOG();
    // The dump shows every live block, so a leftover would add lines and change the totals.
    ASSERT_EQ(Baseline, 0) << "blocks left by an earlier test";
    // The null name leaves the file column blank, but its 26 places remain.
    void *older = MemAlloc(1000, nullptr, 7);
    memset(older, 'o', 1000);
    void *newer = MemAlloc(3, "a.cpp", 99999);
    memcpy(newer, "new", 3);
    void *empty = MemAlloc(0, "empty.cpp", 1);
    PrepareLogFile();    // the zero-byte block was traced (trace size 0)
    MemDumpAll();

    // Blank lines frame the dump. A block shorter than 16 bytes shows only what it has, and an
    // empty one shows empty brackets. The total counts the callers' bytes without headers and
    // copies: 0 + 3 + 1000 = 1003.
    std::vector<std::string> expected = {
        "",
        "Alloc memory dump",
        "\tsize:         0(     0.000kb)  file:empty.cpp" + std::string(17, ' ') +
            "  line:1      ID:" + LeftAligned(IdOf(empty), 5) + "  addr:" + AddressText(empty) +
            "  data:<> []",
        "\tsize:         3(     0.003kb)  file:a.cpp" + std::string(21, ' ') +
            "  line:34463  ID:" + LeftAligned(IdOf(newer), 5) + "  addr:" + AddressText(newer) +
            "  data:<new> [6e 65 77]",
        "\tsize:      1000(     0.977kb)  file:" + std::string(26, ' ') +
            "  line:7      ID:" + LeftAligned(IdOf(older), 5) + "  addr:" + AddressText(older) +
            "  data:<oooooooooooooooo> [6f 6f 6f 6f 6f 6f 6f 6f 6f 6f 6f 6f 6f 6f 6f 6f]",
        "\tTotal size:1003(0.979kb)  Alloc num:3",
        "",
    };
    EXPECT_EQ(LogTexts(), expected);
    for (void *block : {older, newer, empty}) MemFree(block);
}

struct TRACE_CASE {
    // The two settings, then the sizes for the allocation and for the reallocation that follows
    // it.
    int TraceSize, TraceAll, Size, NewSize;
    // Which of the three calls must leave a line.
    bool Alloc, Realloc, Free;
};

class MemoryTrace : public Memory, public testing::WithParamInterface<TRACE_CASE> {};

TEST_P(MemoryTrace, TracesTheChosenCalls)
{
    REQUIRE_LOG();
    const TRACE_CASE &c = GetParam();
    SetMemTraceSize(c.TraceSize);
    SetMemTraceAll(c.TraceAll);
    void *block = MemAlloc(c.Size, __FILE__, __LINE__);
    block = MemRealloc(block, c.NewSize, __FILE__, __LINE__);
    MemFree(block);

    std::vector<std::string> expected;
    if (c.Alloc) expected.push_back("mem alloc  ");
    if (c.Realloc) expected.push_back("mem realloc  ");
    if (c.Free) expected.push_back("mem free  ");
    std::vector<std::string> seen;
    // The text before the first tab names the call; sizes and addresses behind it are of no
    // interest here.
    for (const std::string &line : LogTexts()) seen.push_back(line.substr(0, line.find('\t')));
    EXPECT_EQ(seen, expected);
}

// The trace size must equal the size at the time of the call. With 8, a block allocated at 8 and
// grown to 16 is traced only at its allocation, because the free already sees 16. A trace size of
// -1 matches all sizes, and the trace-all setting overrides a size that matches nothing.
INSTANTIATE_TEST_SUITE_P(Settings, MemoryTrace,
                         testing::Values(
                             // The start value traces empty blocks.
                             TRACE_CASE{0, 0, 0, 0, true, true, true},
                             TRACE_CASE{0, 0, 8, 8, false, false, false},
                             TRACE_CASE{8, 0, 8, 8, true, true, true},
                             // A reallocation is traced by its new size.
                             TRACE_CASE{16, 0, 8, 16, false, true, true},
                             TRACE_CASE{8, 0, 8, 16, true, false, false},
                             TRACE_CASE{-1, 0, 5, 9, true, true, true},
                             TRACE_CASE{3, 1, 5, 9, true, true, true}));

TEST_F(Memory, TotalsAfterEveryCallWhenAsked)
{
    REQUIRE_LOG();
    ASSERT_EQ(Baseline, 0) << "blocks left by an earlier test";
    // No block here has this size, so the calls are not traced and the log holds the totals alone.
    SetMemTraceSize(12345);
    SetMemPrintTotals(1);
    void *a = MemAlloc(10, __FILE__, __LINE__);
    void *b = MemCalloc(2048, __FILE__, __LINE__);
    a = MemRealloc(a, 30, __FILE__, __LINE__);
    MemFree(b);
    MemFree(a);
    // The last allocation and free come after the setting is off and must add nothing to the five
    // expected lines.
    SetMemPrintTotals(0);
    void *c = MemAlloc(1, __FILE__, __LINE__);
    MemFree(c);
    // The size of a reallocated block is replaced, not added: 10 + 2048 = 2058 becomes 30 + 2048 =
    // 2078.
    std::vector<std::string> expected = {
        "\tTotal size:10(0.010kb)  Alloc num:1",   "\tTotal size:2058(2.010kb)  Alloc num:2",
        "\tTotal size:2078(2.029kb)  Alloc num:2", "\tTotal size:30(0.029kb)  Alloc num:1",
        "\tTotal size:0(0.000kb)  Alloc num:0",
    };
    EXPECT_EQ(LogTexts(), expected);
}

//------------------------------------------------------------------------------------------------
// Damage
//------------------------------------------------------------------------------------------------

std::string HexPart(const std::string &line) { return line.substr(11); }

// The report of a block whose data is "0123456789" and whose next byte was overwritten with 'X':
// the header and the first copy agree, the second copy differs in its first byte only.
void ExpectOverrunReport(int line)
{
    if (!LogIsReadable()) return;
    std::vector<std::string> lines = LogTexts();
    size_t at = FindLine(lines, DamageMessage);
    // Six lines follow the message: the header, its first copy and its second copy as bytes, then
    // the same three as readable block lines.
    ASSERT_LT(at + 6, lines.size()) << "no damage report";
    EXPECT_EQ(lines[at + 1].substr(0, 11), "HEAD  BASE:");
    EXPECT_EQ(lines[at + 2].substr(0, 11), "HEAD TEMP1:");
    EXPECT_EQ(lines[at + 3].substr(0, 11), "HEAD TEMP2:");
    EXPECT_EQ(HexPart(lines[at + 1]), HexPart(lines[at + 2]));
    // 0x58 is 'X'. The byte behind the data is the first of the second copy, so it replaces the
    // first two digits and the rest must match the header.
    std::string expectedTemp2 = "58" + HexPart(lines[at + 1]).substr(2);
    EXPECT_EQ(HexPart(lines[at + 3]), expectedTemp2);

    // The header stores the last 15 characters of the file name, so the expected text is cut in
    // the same way.
    std::string tail = std::string(__FILE__).substr(strlen(__FILE__) - 15);
    std::string caller = "  line:" + LeftAligned((unsigned)line, 5);
    EXPECT_EQ(lines[at + 4].rfind("\tsize:        10(     0.010kb)  file:" + tail, 0), 0u)
        << lines[at + 4];
    EXPECT_NE(lines[at + 4].find(caller), std::string::npos) << lines[at + 4];
    EXPECT_NE(lines[at + 4].find("  data:<0123456789> [30 31 32 33 34 35 36 37 38 39]"),
              std::string::npos);
    EXPECT_EQ(lines[at + 5].rfind("\tsize:        10(     0.010kb)  file:" + tail, 0), 0u)
        << lines[at + 5];
    // The block's data is shown once, with the header's line; the lines for the copies leave it
    // out.
    EXPECT_EQ(lines[at + 5].find("data:"), std::string::npos);
    // The overwritten byte is the first letter of the name in the second copy, so the readable
    // line shows the name beginning with X.
    EXPECT_EQ(lines[at + 6].rfind("\tsize:        10(     0.010kb)  file:X" + tail.substr(1), 0),
              0u)
        << lines[at + 6];
    EXPECT_NE(lines[at + 6].find(caller), std::string::npos) << lines[at + 6];
}

struct OVERRUN_CASE {
    const char *Name;
    // The call that must find the damage. It gets the damaged block and an older neighbour that is
    // intact.
    void (*Next)(char *block, void *other);
};

// GoogleTest runs suites whose names end in DeathTest before the others, so the ending has to
// stay.
class MemoryOverrunDeathTest : public Memory,
                               public testing::WithParamInterface<OVERRUN_CASE> {};

// One byte written past the end is caught by whatever looks at the block next, before anything
// is rewritten, and the process ends.
TEST_P(MemoryOverrunDeathTest, IsReportedAndEndsTheProcess)
{
    // Kept in a constant because the child allocates with it and the parent looks for the same
    // number in the report.
    const int line = __LINE__;
    // The statement runs in a child process, so its blocks and its damage never enter the parent's
    // list. The empty pattern accepts whatever is written to the error output.
    EXPECT_EXIT(
        {
            void *other = MemAlloc(4, __FILE__, __LINE__);
            char *block = static_cast<char *>(MemAlloc(10, __FILE__, line));
            memcpy(block, "0123456789", 10);
            block[10] = 'X';
            GetParam().Next(block, other);
        },
        testing::ExitedWithCode(EndCode), "");
    // Runs in the parent after the child has ended, so the log on disk holds the complete report.
    ExpectOverrunReport(line);
}

// The calls differ in when they meet the block: directly, through a walk over the list, or after a
// neighbour has changed its links. The reallocation to -1 shows that damage is reported before a
// bad size is refused.
INSTANTIATE_TEST_SUITE_P(
    Calls, MemoryOverrunDeathTest,
    testing::Values(
        OVERRUN_CASE{"Free", [](char *block, void *) { MemFree(block); }},
        OVERRUN_CASE{"ReallocSameSize", [](char *block, void *) { MemRealloc(block, 10, "", 0); }},
        OVERRUN_CASE{"ReallocGrown", [](char *block, void *) { MemRealloc(block, 5000, "", 0); }},
        OVERRUN_CASE{"ReallocRefused", [](char *block, void *) { MemRealloc(block, -1, "", 0); }},
        OVERRUN_CASE{"CheckAll", [](char *, void *) { MemCheckAll(); }},
        OVERRUN_CASE{"Dump", [](char *, void *) { MemDumpAll(); }},
        // A neighbour's link change keeps the evidence for the block's own next check.
        OVERRUN_CASE{"FreeAfterNextAlloc",
                     [](char *block, void *) {
                         // The new block becomes the neighbour of the damaged one, whose link and
                         // copies must change. If the whole copy were written afresh, the X would
                         // vanish and the following free would find nothing.
                         MemAlloc(1, "", 0);
                         MemFree(block);
                     }},
        OVERRUN_CASE{"FreeAfterFreeOfNeighbour",
                     [](char *block, void *other) {
                         // The same from the older side: unlinking the neighbour changes the other
                         // link of the damaged block.
                         MemFree(other);
                         MemFree(block);
                     }},
        OVERRUN_CASE{"FreeAfterReallocOfNeighbour",
                     [](char *block, void *other) {
                         // Growing the neighbour this far is likely to move it, which changes the
                         // link of the damaged block again.
                         MemRealloc(other, 4000, "", 0);
                         MemFree(block);
                     }},
        OVERRUN_CASE{"AllocWithCheckAll",
                     [](char *, void *) {
                         // With this setting a call checks the whole list first, so the damage is
                         // found although the block itself is not involved.
                         SetMemCheckAll(1);
                         MemAlloc(1, "", 0);
                     }},
        OVERRUN_CASE{"FreeOfAnotherWithCheckAll",
                     [](char *, void *other) {
                         // Set only after the overrun, so the two allocations before it run
                         // without the full check.
                         SetMemCheckAll(1);
                         MemFree(other);
                     }}),
    [](const testing::TestParamInfo<OVERRUN_CASE> &info) { return std::string(info.param.Name); });

class MemoryDeathTest : public Memory {};

TEST_F(MemoryDeathTest, OverwrittenHeaderIsReported)
{
    // The mirror image of the overrun: the first byte of the header is changed and both copies
    // stay intact.
    EXPECT_EXIT(
        {
            char *block = static_cast<char *>(MemAlloc(10, "header.cpp", 5));
            block[-MEM_HEADER_SIZE] = 'Y';
            MemFree(block);
        },
        testing::ExitedWithCode(EndCode), "");
    if (!LogIsReadable()) return;
    std::vector<std::string> lines = LogTexts();
    size_t at = FindLine(lines, DamageMessage);
    ASSERT_LT(at + 6, lines.size());
    // Two copies that agree against one header that differs show where the damage lies.
    EXPECT_EQ(HexPart(lines[at + 2]), HexPart(lines[at + 3]));
    // 0x59 is 'Y', written over the first letter of the name, so only the first two digits of the
    // header differ from the copy.
    EXPECT_EQ("59" + HexPart(lines[at + 2]).substr(2), HexPart(lines[at + 1]));
    EXPECT_EQ(lines[at + 4].rfind("\tsize:        10(     0.010kb)  file:Yeader.cpp", 0), 0u)
        << lines[at + 4];
    EXPECT_EQ(lines[at + 5].rfind("\tsize:        10(     0.010kb)  file:header.cpp", 0), 0u)
        << lines[at + 5];
}

// A neighbour's second copy is found with its size: a size its header copies disagree on is
// reported before any link is written behind the data.
TEST_F(MemoryDeathTest, DamagedSizeOfTheHeadIsReportedBeforeTheNextAllocationLinksIt)
{
    // The size starts at byte 20 with its lowest byte first, so byte 22 counts in steps of 65536:
    // 0x40 adds 4194304 to the 10. The second copy would then be looked for 4 MB behind the data,
    // outside the block.
    EXPECT_EXIT(
        {
            unsigned char *block = static_cast<unsigned char *>(MemAlloc(10, "size.cpp", 5));
            block[-MEM_HEADER_SIZE + 22] = 0x40;    // the size becomes 4 MB + 10
            MemAlloc(1, "next.cpp", 6);
        },
        testing::ExitedWithCode(EndCode), "");
    if (!LogIsReadable()) return;
    std::vector<std::string> lines = LogTexts();
    size_t at = FindLine(lines, DamageMessage);
    // One line fewer than in the other reports, since there is no second copy to decode.
    ASSERT_LT(at + 5, lines.size());
    EXPECT_EQ(lines[at + 3], NoTemp2Message);
    // The header's line shows the damaged size, 4194304 + 10, and the line below it the size kept
    // in the first copy.
    EXPECT_EQ(lines[at + 4].rfind("\tsize:   4194314(  4096.010kb)  file:size.cpp", 0), 0u)
        << lines[at + 4];
    EXPECT_EQ(lines[at + 5].rfind("\tsize:        10(     0.010kb)  file:size.cpp", 0), 0u)
        << lines[at + 5];
}

//------------------------------------------------------------------------------------------------
// Pointers that never came from the allocator
//------------------------------------------------------------------------------------------------

struct FOREIGN_CASE {
    const char *Name;
    // Fills the whole buffer; the pointer given to the allocator is its middle, so a header before
    // it and data behind it lie inside.
    void (*Fill)(unsigned char *buffer, size_t size);
    const char *Expected;    // a line the report must hold after the damage message
};

// With zeros the header and both copies agree and the size is 0, so only the links can give the
// block away.
void FillZero(unsigned char *buffer, size_t size) { memset(buffer, 0, size); }
// The repeated byte makes the header and its first copy equal, but the size it forms is far beyond
// the buffer, so the second copy must not be read.
void FillPattern(unsigned char *buffer, size_t size) { memset(buffer, 0x5a, size); }
void FillRandomBytes(unsigned char *buffer, size_t size)
{
    // A fixed seed, so the child meets the same bytes in each run.
    std::mt19937 random(7);
    for (size_t i = 0; i < size; i++) buffer[i] = (unsigned char)random();
}
// A copy of a live block, guards and all: its links point at blocks that do not point back.
void FillForgedCopy(unsigned char *buffer, size_t size)
{
    void *live = MemAlloc(16, __FILE__, __LINE__);
    // A newer block, so the copied header has real neighbours on both sides.
    MemAlloc(16, __FILE__, __LINE__);
    memset(buffer, 0, size);
    // Placed so that the copied data starts exactly at the middle of the buffer. Size and guards
    // are all valid there, but the neighbours still link to the original block and not to this
    // copy.
    memcpy(buffer + size / 2 - HeaderSize, StartOf(live), HeaderSize + 16 + GuardSize);
}

// The pointer's memory, and whether MemRealloc (else MemFree) is given it.
typedef std::tuple<FOREIGN_CASE, bool> FOREIGN_PARAM;

// Each filling is tried with both calls, since both receive a pointer from the caller and have to
// check it before using its header.
class MemoryForeignPointerDeathTest : public Memory, public testing::WithParamInterface<FOREIGN_PARAM> {};

// Checked before anything is read through the stored links or size: reported, not a crash.
TEST_P(MemoryForeignPointerDeathTest, IsReported)
{
    // Taken apart before the death test, so that the child and the parent work with the same case.
    const FOREIGN_CASE &foreign = std::get<0>(GetParam());
    bool realloc = std::get<1>(GetParam());
    EXPECT_EXIT(
        {
            alignas(16) static unsigned char buffer[1024];
            foreign.Fill(buffer, sizeof(buffer));
            void *pointer = buffer + sizeof(buffer) / 2;
            if (realloc) {
                MemRealloc(pointer, 64, __FILE__, __LINE__);
            } else {
                MemFree(pointer);
            }
        },
        testing::ExitedWithCode(EndCode), "");
    if (!LogIsReadable()) return;
    std::vector<std::string> lines = LogTexts();
    ASSERT_LT(FindLine(lines, DamageMessage), lines.size()) << "no damage report";
    // The line may stand anywhere in the log, because its place in the report depends on what
    // could be read.
    EXPECT_LT(FindLine(lines, foreign.Expected), lines.size()) << foreign.Expected;
}

// Four fillings combined with both values of the flag give eight tests.
INSTANTIATE_TEST_SUITE_P(
    Pointers, MemoryForeignPointerDeathTest,
    testing::Combine(testing::Values(FOREIGN_CASE{"Zeros", FillZero, LinksMessage},
                                     FOREIGN_CASE{"Pattern", FillPattern, NoTemp2Message},
                                     FOREIGN_CASE{"RandomBytes", FillRandomBytes, NoTemp2Message},
                                     FOREIGN_CASE{"ForgedCopy", FillForgedCopy, LinksMessage}),
                     testing::Bool()),
    [](const testing::TestParamInfo<FOREIGN_PARAM> &info) {
        // Joins the filling and the call, such as ZerosRealloc, because each instance needs a name
        // of its own.
        return std::string(std::get<0>(info.param).Name) +
               (std::get<1>(info.param) ? "Realloc" : "Free");
    });

}  // namespace
