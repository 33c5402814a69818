// The Win32 back end of the file layer and the public file handles, under Wine.
//
// The streams are checked against a model (the file's bytes in memory and the clamping rule): plain
// streams, streams with the read-ahead cache, asynchronous ones and both, with random seeks, reads
// of random sizes past the end too, and pauses that let the read-ahead run; eight threads read at
// once. Failed reads are made by a byte-range lock of a second handle, which the system itself
// reports as failing to ReadFile. Japanese names go through the ANSI calls of code page 932.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QvFile.h"
#include "QvHandle.h"
#include "QvLog.h"
#include "QvTestSupport.h"
#include "Windows/QvFileWin.h"
#include "Windows/QvSystemApi.h"

namespace {

//------------------------------------------------------------------------------------------------
// Fixture
//------------------------------------------------------------------------------------------------

std::string RandomBytes(size_t size, uint32_t seed)
{
    // A fixed seed gives the same bytes on every run, so an offset reported by a failing test can
    // be looked at again.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char &byte : bytes) byte = (char)(random() & 0xFF);
    return bytes;
}

// CREATE_ALWAYS truncates an older file, so tests may reuse a name. A failed ASSERT returns from
// this helper but not from the test that called it. An empty string skips WriteFile and leaves an
// empty file.
void StoreFile(const std::string &path, const std::string &bytes)
{
    // Share mode 0 makes this fail while another handle to the same file is open, so whoever
    // rewrites a file must close its streams and handles first.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    ASSERT_TRUE(bytes.empty() || WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, nullptr));
    CloseHandle(file);
}

// The four ways a Win32 stream reads: {useCache, asyncRead}.
struct STREAM_MODE {
    // The two switches go to StreamOpen as its second and fourth arguments.
    int UseCache;
    int AsyncRead;
    const char *Name;
};
// The order matters: the locked-range test picks entries 0 and 1 as the synchronous modes, and the
// thread test picks its mode by index.
const STREAM_MODE StreamModes[] = {{0, 0, "plain"}, {1, 0, "cached"}, {0, 1, "asynchronous"}, {1, 1, "cached asynchronous"}};

// Public members below the protected section are there because RunAgainstModel, a free function,
// opens and reads through a pointer to the fixture. If an ASSERT in SetUp fails, the test body is
// skipped but TearDown still runs.
class Win32Files : public testing::Test {
protected:
    void SetUp() override
    {
        LoadSystemApis();
        // Tests that call ReadLogLines expect exactly the lines they caused, none or four, so each
        // test has to start with a log that holds nothing older.
        ASSERT_EQ(SetLogFolder(CurrentDirectory().c_str()), 0);
        PrepareLogFile();
        // The Win32 table is installed first, then the null call selects no other table in its
        // place. HandleKeepsTheFunctionsItWasOpenedWith uses the same null call to get back from
        // its empty table.
        SetPlainFileAccessTable(GetWin32FileAccessTable());
        ASSERT_EQ(ChangeFileAccessTable(nullptr), 0);
        Table = GetWin32FileAccessTable();
        // The result is not checked because the folder may be left from an earlier test.
        CreateDirectoryA("data", nullptr);
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp: the table goes before the system functions are
        // released.
        SetPlainFileAccessTable(nullptr);
        ReleaseSystemApis();
    }

public:
    STREAM_HANDLE Open(const std::string &path, const STREAM_MODE &mode)
    {
        return Table->StreamOpen(path.c_str(), mode.UseCache, 1, mode.AsyncRead);
    }
    // A read that waits for an asynchronous transfer, bounded so a lost one fails instead of hanging.
    size_t Read(void *buffer, size_t elementSize, size_t count, STREAM_HANDLE stream)
    {
        // The count comes back at once even in the asynchronous modes, but the bytes may be relied
        // on only when StreamIsIdle returns 1. Until then the buffer must stay alive and unread.
        // The loop allows 20000 waits of at least 1 ms, so roughly 20 s.
        size_t result = Table->StreamRead(buffer, elementSize, count, stream);
        for (int i = 0; i < 20000 && Table->StreamIsIdle(stream) != 1; i++) Sleep(1);
        EXPECT_EQ(Table->StreamIsIdle(stream), 1);
        return result;
    }
    const FILE_ACCESS_TABLE *Table = nullptr;
};

//------------------------------------------------------------------------------------------------
// The model of a stream
//------------------------------------------------------------------------------------------------

struct STREAM_MODEL {
    // Borrowed, not copied: the string must outlive the model and stay unchanged.
    const std::string *Bytes;
    // May lie past the end after a seek; reads then return 0 and leave it there.
    uint64_t Position = 0;
    // Set by a read that delivers no element and cleared by a successful seek. A short read that
    // still delivers something does not set it.
    int EndFlag = 0;

    // Only whole elements are delivered. With 9 bytes, a read of 10 elements of 4 gives 9 / 4 = 2
    // elements and moves to 8; the next such read finds 1 / 4 = 0, sets the flag and stays at 8,
    // so a read of single bytes still gets the last one.
    size_t Read(size_t elementSize, size_t count, std::string *out)
    {
        out->clear();
        // Leaves before the division below, with the position and the end flag untouched.
        if (elementSize == 0) return 0;
        if (Position >= Bytes->size()) {
            EndFlag = 1;
            return 0;
        }
        uint64_t whole = (Bytes->size() - Position) / elementSize;
        // The count is limited before it is multiplied, so n * elementSize cannot exceed the bytes
        // left and cannot overflow, however large the count.
        size_t n = count > whole ? (size_t)whole : count;
        // A count of 0 lands here too and sets the flag even in the middle of the file. The random
        // reads do ask for 0 elements now and then, so the streams are held to this as well.
        if (n == 0) {
            EndFlag = 1;
            return 0;
        }
        *out = Bytes->substr((size_t)Position, n * elementSize);
        Position += n * elementSize;
        return n;
    }
    // A negative offset from the start is clamped to 0 and succeeds, while a relative seek that
    // ends before the start fails and changes neither position nor flag. From position 3, offset
    // -5 with origin 0 gives 0, but -4 with origin 1 gives -1. There is no upper limit.
    int Seek(int64_t offset, int origin)
    {
        // The sums are plain 64-bit additions, so callers must keep offsets moderate.
        // RunAgainstModel stays near the file size; the extreme offsets are tried on the real
        // streams with fixed expectations.
        int64_t target = origin == 0 ? (offset < 0 ? 0 : offset)
                         : origin == 1 ? (int64_t)Position + offset
                         : origin == 2 ? (int64_t)Bytes->size() + offset
                                       : 0;
        if (target < 0) return -1;
        Position = (uint64_t)target;
        EndFlag = 0;
        return 0;
    }
};

// Random seeks and reads checked byte for byte; pauses let the read-ahead thread fill its cache.
void RunAgainstModel(Win32Files *test, const std::string &path, const std::string &bytes, const STREAM_MODE &mode,
                     uint32_t seed, int operations, int pauseEvery)
{
    SCOPED_TRACE(mode.Name);
    // A failure here leaves only this function, so the caller goes on with its next mode.
    STREAM_HANDLE stream = test->Open(path, mode);
    ASSERT_NE(stream, 0u);
    STREAM_MODEL model{&bytes};
    std::mt19937 random(seed);
    const size_t elementSizes[] = {1, 2, 3, 4, 7, 16, 4096};
    std::vector<unsigned char> buffer;
    std::string expected;
    const int64_t size = (int64_t)bytes.size();
    for (int op = 0; op < operations; op++) {
        SCOPED_TRACE(op);
        // Three operations in ten are seeks, the rest reads.
        unsigned choice = random() % 10;
        if (choice < 3) {
            int origin = (int)(random() % 3);
            // The cast to a signed type comes before the subtraction so that offsets can be
            // negative. For 300007 bytes, origin 0 gets -500 to 301506, which covers the clamp at
            // 0 and targets up to 1499 bytes past the end; the other origins get -150003 to
            // 152003, so relative seeks sometimes fail.
            int64_t offset = (int64_t)(random() % (uint32_t)(size + 2000)) - (origin == 0 ? 500 : size / 2);
            ASSERT_EQ(test->Table->StreamSeek(stream, offset, origin), model.Seek(offset, origin));
        } else {
            size_t elementSize = elementSizes[random() % 7];
            // About a quarter of the reads ask for up to 200000 bytes, the others for at most 63
            // elements. The + 1 makes the largest count reachable: for 4096-byte elements, 200000
            // / 4096 = 48, so the count runs from 0 to 48.
            size_t count = random() % 4 == 0 ? random() % (200000 / elementSize + 1) : random() % 64;
            // Refilled for each read so that bytes of an earlier one cannot pass for new ones. The
            // 8 extra bytes stand guard behind the requested range.
            buffer.assign(count * elementSize + 8, 0xCC);
            size_t got = test->Read(buffer.data(), elementSize, count, stream);
            size_t want = model.Read(elementSize, count, &expected);
            ASSERT_EQ(got, want) << elementSize << " x " << count;
            ASSERT_EQ(memcmp(buffer.data(), expected.data(), expected.size()), 0);
            // Starts right after the delivered bytes, so it covers both the requested part that
            // the end of the file cut off and the guard bytes.
            for (size_t i = expected.size(); i < buffer.size(); i++) ASSERT_EQ(buffer[i], 0xCC) << "written past the read";
        }
        ASSERT_EQ(test->Table->StreamTell(stream), (int64_t)model.Position);
        // At this level the end is reported as -1, whereas IsFileHandleAtEnd reports it as 1.
        // Position and flag are compared after seeks too, also after refused ones.
        ASSERT_EQ(test->Table->StreamAtEnd(stream), model.EndFlag ? -1 : 0);
        // With pauseEvery 40 this sleeps 120 to 179 ms after operations 39, 79 and so on. Testing
        // pauseEvery > 0 first keeps the modulo from dividing by zero.
        if (pauseEvery > 0 && op % pauseEvery == pauseEvery - 1) Sleep(120 + random() % 60);
    }
    EXPECT_EQ(test->Table->StreamClose(stream), 0);
}

//------------------------------------------------------------------------------------------------
// Streams
//------------------------------------------------------------------------------------------------

TEST_F(Win32Files, ReadsClampToTheEndInEveryMode)
{
    StoreFile("data\\nine.bin", "ABCDEFGHI");
    for (const STREAM_MODE &mode : StreamModes) {
        SCOPED_TRACE(mode.Name);
        STREAM_HANDLE stream = Open("data\\nine.bin", mode);
        ASSERT_NE(stream, 0u);
        // Zero-filled, so the string built from the 8 bytes read ends at the ninth.
        char words[40] = {};
        EXPECT_EQ(Read(words, 4, 10, stream), 2u);
        EXPECT_EQ(std::string(words), "ABCDEFGH");
        EXPECT_EQ(Table->StreamTell(stream), 8);
        // Two elements of ten is a short read, yet it does not count as reaching the end.
        EXPECT_EQ(Table->StreamAtEnd(stream), 0);
        EXPECT_EQ(Read(words, 4, 1, stream), 0u);    // one byte left, not a whole element
        EXPECT_EQ(Table->StreamAtEnd(stream), -1);
        EXPECT_EQ(Table->StreamTell(stream), 8);
        // No seek is needed after the end was reported: the failed read left the position at 8.
        EXPECT_EQ(Read(words, 1, 5, stream), 1u);
        EXPECT_EQ(words[0], 'I');

        // 4 x count wraps to 8 in 32-bit arithmetic: the clamp must see the real size.
        ASSERT_EQ(Table->StreamSeek(stream, 0, 0), 0);
        EXPECT_EQ(Read(words, 4, SIZE_MAX / 4 + 3, stream), 2u);
        EXPECT_EQ(Table->StreamTell(stream), 8);
        EXPECT_EQ(Read(words, 0, 5, stream), 0u);
        EXPECT_EQ(Table->StreamClose(stream), 0);
    }
}

TEST_F(Win32Files, SeeksBeforeTheStartFailAndPastTheEndReadNothing)
{
    StoreFile("data\\nine.bin", "ABCDEFGHI");
    for (const STREAM_MODE &mode : StreamModes) {
        SCOPED_TRACE(mode.Name);
        STREAM_HANDLE stream = Open("data\\nine.bin", mode);
        ASSERT_NE(stream, 0u);
        char bytes[16] = {};
        // From the start, a negative offset is clamped and succeeds, unlike the relative seeks
        // below.
        EXPECT_EQ(Table->StreamSeek(stream, -5, 0), 0);
        EXPECT_EQ(Table->StreamTell(stream), 0);
        EXPECT_EQ(Table->StreamSeek(stream, 3, 1), 0);
        EXPECT_EQ(Table->StreamSeek(stream, -4, 1), -1);    // before the start: nothing moves
        EXPECT_EQ(Table->StreamTell(stream), 3);
        EXPECT_EQ(Table->StreamSeek(stream, INT64_MIN, 2), -1);
        // 3 + INT64_MAX does not fit in 64 signed bits; the seek must be refused, not wrap to some
        // other position.
        EXPECT_EQ(Table->StreamSeek(stream, INT64_MAX, 1), -1);
        EXPECT_EQ(Table->StreamTell(stream), 3);

        // 9 + 10 = 19: seeking past the end is allowed, and the failed read after it must not pull
        // the position back to 9.
        EXPECT_EQ(Table->StreamSeek(stream, 10, 2), 0);
        EXPECT_EQ(Table->StreamTell(stream), 19);
        EXPECT_EQ(Read(bytes, 1, 4, stream), 0u);
        EXPECT_EQ(Table->StreamAtEnd(stream), -1);
        EXPECT_EQ(Table->StreamTell(stream), 19);

        // 9 - 2 = 7. The seek clears the end flag, and a read of 4 gets the last two bytes.
        EXPECT_EQ(Table->StreamSeek(stream, -2, 2), 0);
        EXPECT_EQ(Table->StreamAtEnd(stream), 0);
        EXPECT_EQ(Read(bytes, 1, 4, stream), 2u);
        EXPECT_EQ(std::string(bytes, 2), "HI");
        EXPECT_EQ(Table->StreamClose(stream), 0);
    }
}

TEST_F(Win32Files, StreamsAgreeWithTheModelOverRandomSeeksAndReads)
{
    // Larger than two caches, and not a multiple of any element size.
    const std::string bytes = RandomBytes(300007, 11);
    StoreFile("data\\random.bin", bytes);
    for (const STREAM_MODE &mode : StreamModes) {
        // Each mode gets its own seed, 1234 to 1237. Only the cached modes pause, 15 times in 600
        // operations, since the others have no cache to fill.
        RunAgainstModel(this, "data\\random.bin", bytes, mode, 1234 + mode.UseCache * 2 + mode.AsyncRead, 600,
                        mode.UseCache ? 40 : 0);
    }
}

TEST_F(Win32Files, EightThreadsOpenAndReadAtOnce)
{
    const std::string bytes = RandomBytes(200003, 29);
    StoreFile("data\\shared.bin", bytes);
    std::vector<std::thread> threads;
    // Each thread writes its own element and the test reads them after the joins, so no lock is
    // needed. The expectations are then checked on the test's own thread.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; t++) {
        // t is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([&, t] {
            // Eight threads over four modes: each mode is read by two threads at once.
            const STREAM_MODE &mode = StreamModes[t % 4];
            std::mt19937 random(100 + t);
            for (int round = 0; round < 3; round++) {
                STREAM_HANDLE stream = Table->StreamOpen("data\\shared.bin", mode.UseCache, 1, mode.AsyncRead);
                if (stream == 0) {
                    failures[t]++;
                    continue;
                }
                std::string read;
                std::vector<char> chunk(70000);
                for (;;) {
                    // At least 1, because a count of 0 would return 0 and look like the end of the
                    // file.
                    size_t want = 1 + random() % chunk.size();
                    size_t got = Table->StreamRead(chunk.data(), 1, want, stream);
                    while (Table->StreamIsIdle(stream) != 1) Sleep(1);
                    // The wait comes before this test, so no transfer can still be writing into
                    // the chunk when it is read, reused or freed.
                    if (got == 0) break;
                    read.append(chunk.data(), got);
                }
                if (read != bytes || Table->StreamAtEnd(stream) != -1) failures[t]++;
                if (Table->StreamClose(stream) != 0) failures[t]++;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < 8; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// The read-ahead count once it has reached at least count, waiting at most 5 s for the thread.
int WaitForReadAheads(STREAM_HANDLE stream, int count)
{
    for (int i = 0; i < 500 && CountFileReadAheads(stream) < count; i++) Sleep(10);
    // Read again after the wait, so a caller comparing for equality also notices read-aheads
    // beyond the expected number.
    return CountFileReadAheads(stream);
}

TEST_F(Win32Files, ReadAheadFillsTheCacheAndStopsAtTheEnd)
{
    const std::string bytes = RandomBytes(50000, 5);
    StoreFile("data\\small.bin", bytes);
    STREAM_HANDLE stream = Table->StreamOpen("data\\small.bin", 1, 1, 0);
    ASSERT_NE(stream, 0u);
    // Nothing has been read from the stream yet: the thread starts filling the cache by itself
    // after the open.
    EXPECT_EQ(WaitForReadAheads(stream, 1), 1);    // one read brings the whole file
    std::vector<char> buffer(bytes.size());
    EXPECT_EQ(Table->StreamRead(buffer.data(), 1, buffer.size(), stream), bytes.size());
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), bytes);
    Sleep(400);    // at the end there is nothing to read ahead: no re-reads every 100 ms
    // The large read above was served from the cache and the position now stands at the end, so
    // the count must not have moved.
    EXPECT_EQ(CountFileReadAheads(stream), 1);
    // A seek moves the position: the read-ahead fills the cache from there once, then rests again.
    ASSERT_EQ(Table->StreamSeek(stream, 1000, 0), 0);
    // The bytes at 1000 were already brought in by the first read-ahead, yet the seek leads to one
    // more, and to no more than one.
    EXPECT_EQ(WaitForReadAheads(stream, 2), 2);
    Sleep(400);
    EXPECT_EQ(CountFileReadAheads(stream), 2);
    EXPECT_EQ(Table->StreamRead(buffer.data(), 1, 10, stream), 10u);
    EXPECT_EQ(std::string(buffer.data(), 10), bytes.substr(1000, 10));
    EXPECT_EQ(Table->StreamClose(stream), 0);
}

// Waits until the thread starts another read-ahead (its count moves first), at most 5 s; whether
// it did. Spins, so that the caller's next step comes while that read-ahead is still running.
bool CatchReadAheadStarting(STREAM_HANDLE stream)
{
    // Only a start after this line is noticed, so the call belongs directly behind the read that
    // makes room in the cache.
    int before = CountFileReadAheads(stream);
    ULONGLONG deadline = GetTickCount64() + 5000;
    while (CountFileReadAheads(stream) == before) {
        if (GetTickCount64() > deadline) return false;
        // Gives up the time slice without sleeping; a Sleep could last longer than the read-ahead
        // that is to be caught.
        SwitchToThread();
    }
    return true;
}

TEST_F(Win32Files, MissesAndSeeksDuringAReadAheadKeepTheirBytes)
{
    // A synchronous cached stream serves its misses and seeks on the caller's thread. Each round
    // leaves room in the cache, catches the thread reading ahead into it and at once seeks
    // elsewhere and reads: that must wait for the read-ahead instead of mixing with it.
    const std::string bytes = RandomBytes(1 << 20, 17);
    StoreFile("data\\busy.bin", bytes);
    STREAM_HANDLE stream = Table->StreamOpen("data\\busy.bin", 1, 1, 0);
    ASSERT_NE(stream, 0u);
    std::mt19937 random(3);
    std::vector<char> buffer(70000);
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE(round);
        // At most half of the 1 MiB, so the 60000 bytes asked for below lie inside the file and
        // the read must be complete.
        size_t start = random() % (bytes.size() / 2);
        ASSERT_EQ(Table->StreamSeek(stream, (int64_t)start, 0), 0);
        ASSERT_EQ(Table->StreamRead(buffer.data(), 1, 60000, stream), 60000u);    // fills the cache, takes half
        ASSERT_TRUE(CatchReadAheadStarting(stream));
        // Leaves 70000 bytes before the end, which the loop below takes in exactly ten full reads
        // of 7000. Checking each one finds wrong bytes later in the range as well as right after
        // the seek.
        size_t elsewhere = random() % (bytes.size() - buffer.size());
        ASSERT_EQ(Table->StreamSeek(stream, (int64_t)elsewhere, 0), 0);
        for (size_t at = elsewhere; at < elsewhere + buffer.size(); at += 7000) {
            ASSERT_EQ(Table->StreamRead(buffer.data(), 1, 7000, stream), 7000u);
            ASSERT_EQ(memcmp(buffer.data(), bytes.data() + at, 7000), 0) << "at " << at;
        }
        ASSERT_EQ(Table->StreamTell(stream), (int64_t)(elsewhere + buffer.size()));
    }
    EXPECT_EQ(Table->StreamClose(stream), 0);
}

// A byte-range lock held through a second handle makes ReadFile fail on the locked bytes.
class LockedRange {
public:
    LockedRange(const char *path, DWORD offset, DWORD length) : Offset(offset), Length(length)
    {
        // Shared for reading, so it can be opened while the tested stream has the file open.
        File = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        OVERLAPPED at = {};
        // LockFileEx takes the start of the range from the OVERLAPPED structure. The high half
        // stays 0, so the range has to start below 4 GB.
        at.Offset = offset;
        Locked = File != INVALID_HANDLE_VALUE &&
                 LockFileEx(File, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0, &at);
    }
    ~LockedRange()
    {
        // Closing the handle would also drop the lock, but not necessarily at once, and the test
        // reads these bytes again right after the scope ends.
        if (Locked) UnlockFile(File, Offset, 0, Length, 0);
        if (File != INVALID_HANDLE_VALUE) CloseHandle(File);
    }
    // Whether the system itself refuses a read of the locked bytes through another handle.
    bool RefusesReads(const char *path) const
    {
        // A handle of its own is needed, since the handle that holds an exclusive lock may itself
        // read the range.
        HANDLE other = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Length must not exceed these 64 bytes.
        char buffer[64];
        DWORD got = 0;
        SetFilePointer(other, (LONG)Offset, nullptr, FILE_BEGIN);
        BOOL read = ReadFile(other, buffer, Length, &got, nullptr);
        CloseHandle(other);
        // A failed read counts only if the lock was really obtained.
        return Locked && !read;
    }
    HANDLE File;
    // Kept because UnlockFile needs exactly the range that was locked.
    DWORD Offset, Length;
    bool Locked = false;
};

TEST_F(Win32Files, FailedReadMovesOnlyByWhatWasReadAndEndsTheStream)
{
    StoreFile("data\\locked.bin", std::string(64, 'L'));
    // Both modes are synchronous, so StreamRead is called directly, without the waiting helper.
    for (const STREAM_MODE &mode : {StreamModes[0], StreamModes[1]}) {
        SCOPED_TRACE(mode.Name);
        STREAM_HANDLE stream = Open("data\\locked.bin", mode);
        ASSERT_NE(stream, 0u);
        char buffer[64];
        {
            // The lock lives until the end of this block; the seek and the read behind it run on
            // unlocked bytes.
            LockedRange lock("data\\locked.bin", 0, 64);
            if (!lock.RefusesReads("data\\locked.bin")) {
                // GTEST_SKIP returns from the test, so the stream has to be closed before it.
                Table->StreamClose(stream);
                GTEST_SKIP() << "byte-range locks do not fail reads here";
            }
            EXPECT_EQ(Table->StreamRead(buffer, 4, 8, stream), 0u);
            EXPECT_EQ(Table->StreamTell(stream), 0);    // not 32: nothing was read
            EXPECT_EQ(Table->StreamAtEnd(stream), -1);  // a reader waiting for the end stops
        }
        // Moves nothing; by the model's rule a successful seek clears the end flag, so the stream
        // can go on.
        ASSERT_EQ(Table->StreamSeek(stream, 0, 1), 0);
        EXPECT_EQ(Table->StreamRead(buffer, 4, 8, stream), 8u);
        EXPECT_EQ(Table->StreamTell(stream), 32);
        EXPECT_EQ(std::string(buffer, 32), std::string(32, 'L'));
        EXPECT_EQ(Table->StreamClose(stream), 0);
    }
}

TEST_F(Win32Files, MissingFilesOpenNothingAndLogNothing)
{
    // 305 characters, longer than MAX_PATH.
    const std::string longPath = "data\\" + std::string(300, 'a');
    for (const STREAM_MODE &mode : StreamModes) {
        EXPECT_EQ(Open("data\\missing.bin", mode), 0u) << mode.Name;
        EXPECT_EQ(Open(longPath, mode), 0u) << mode.Name;
    }
    EXPECT_EQ(Table->StreamOpen(nullptr, 0, 1, 0), 0u);
    // The table functions fail silently. The log line for a failed open comes with the handle
    // functions, as OpenFailuresAreLoggedAndLeaveNoHandle shows.
    EXPECT_TRUE(ReadLogLines().empty());
}

//------------------------------------------------------------------------------------------------
// Directories
//------------------------------------------------------------------------------------------------

TEST_F(Win32Files, CurrentDirectoryIsReadAndChanged)
{
    char before[QV_PATH_SIZE], inside[QV_PATH_SIZE];
    ASSERT_EQ(Table->DirGetCurrent(before), 0);
    EXPECT_EQ(std::string(before), CurrentDirectory());
    ASSERT_EQ(Table->DirSetCurrent("data"), 0);
    ASSERT_EQ(Table->DirGetCurrent(inside), 0);
    EXPECT_EQ(std::string(inside), std::string(before) + "\\data");
    EXPECT_EQ(Table->DirSetCurrent("no such folder"), -1);
    // The other tests use paths relative to the starting folder, so it has to be restored.
    ASSERT_EQ(Table->DirSetCurrent(before), 0);
    EXPECT_EQ(Table->DirGetCurrent(nullptr), -1);
    EXPECT_EQ(Table->DirSetCurrent(nullptr), -1);
}

TEST_F(Win32Files, SearchesListNamesSizesKindsAndLocalDates)
{
    CreateDirectoryA("data\\find", nullptr);
    CreateDirectoryA("data\\find\\sub", nullptr);
    StoreFile("data\\find\\a.txt", "12345");
    StoreFile("data\\find\\b.bin", std::string(70000, 'b'));

    // The last write time set from a local time comes back as the same local fields.
    SYSTEMTIME local = {2021, 3, 0, 14, 15, 9, 26, 0};
    FILETIME localFile, utcFile;
    ASSERT_TRUE(SystemTimeToFileTime(&local, &localFile));
    // SetFileTime takes UTC, so the local time is converted first; the search must convert it
    // back.
    ASSERT_TRUE(LocalFileTimeToFileTime(&localFile, &utcFile));
    HANDLE file = CreateFileA("data\\find\\a.txt", FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &utcFile));
    CloseHandle(file);

    FIND_ENTRY_INFO info;
    std::set<std::string> names;
    // The first entry is delivered together with the search handle, hence the do loop.
    FIND_HANDLE search = Table->DirFindFirst("data\\find\\*", &info);
    ASSERT_NE(search, QV_FIND_FAILED);
    do {
        // Collected in a set because the order of the entries depends on the file system.
        names.insert(info.Name);
        std::string name = info.Name;
        if (name == "a.txt") {
            EXPECT_EQ(info.Size, 5u);
            EXPECT_EQ(info.IsDirectory, 0);
            const DATE_FIELDS &date = info.LastWriteTime;
            EXPECT_EQ(std::vector<int>({date.Year, date.Month, date.Day, date.Hour, date.Minute, date.Second}),
                      std::vector<int>({2021, 3, 14, 15, 9, 26}));
        }
        // 70000 does not fit in 16 bits, so a truncated size would show.
        if (name == "b.bin") {
            EXPECT_EQ(info.Size, 70000u);
        }
        if (name == "sub") {
            EXPECT_EQ(info.IsDirectory, 1);
        }
    } while (Table->DirFindNext(search, &info) == 0);
    EXPECT_EQ(Table->DirFindNext(search, nullptr), -1);
    // A search that has run out of entries still has to be closed, and closing it succeeds.
    EXPECT_EQ(Table->DirFindClose(search), 0);
    EXPECT_EQ(names, std::set<std::string>({".", "..", "a.txt", "b.bin", "sub"}));

    EXPECT_EQ(Table->DirFindFirst("data\\find\\*.none", &info), QV_FIND_FAILED);
    EXPECT_EQ(Table->DirFindFirst(nullptr, &info), QV_FIND_FAILED);
    EXPECT_EQ(Table->DirFindClose(QV_FIND_FAILED), -1);
}

TEST_F(Win32Files, JapaneseNamesOpenAndAreFoundWithTheirExactBytes)
{
    // The ANSI calls read the bytes by the active code page; under another one these names would
    // be other characters.
    if (GetACP() != 932) GTEST_SKIP() << "needs code page 932";
    // 表 (95 5C) and ソ (83 5C) end in a backslash byte.
    const std::string folder = "data\\\x95\x5c", name = "\x83\x5c\x95\x5c.txt";
    // The folder may be left from an earlier run.
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    StoreFile(folder + "\\" + name, "kanji");

    char full[QV_PATH_SIZE];
    // The folder name ends in the byte 5C and a real separator 5C follows. Code that looks at
    // single bytes would see two separators here and could drop one.
    ASSERT_EQ(BuildFullPath((folder + "\\" + name).c_str(), full, nullptr), 0);
    EXPECT_EQ(std::string(full), CurrentDirectory() + "\\" + folder + "\\" + name);
    for (const std::string &path : {folder + "\\" + name, std::string(full)}) {
        STREAM_HANDLE stream = Table->StreamOpen(path.c_str(), 0, 1, 0);
        ASSERT_NE(stream, 0u) << path;
        char bytes[8] = {};
        EXPECT_EQ(Table->StreamRead(bytes, 1, 8, stream), 5u);
        EXPECT_STREQ(bytes, "kanji");
        Table->StreamClose(stream);
    }
    FIND_ENTRY_INFO info;
    FIND_HANDLE search = Table->DirFindFirst((folder + "\\*.txt").c_str(), &info);
    ASSERT_NE(search, QV_FIND_FAILED);
    EXPECT_EQ(std::string(info.Name), name);
    // The pattern matches a single file, so the search ends after its first entry.
    EXPECT_EQ(Table->DirFindNext(search, &info), -1);
    Table->DirFindClose(search);
}

TEST_F(Win32Files, TemporaryWriteFileIsNewEmptyAndInTheTemporaryFolder)
{
    char temporary[MAX_PATH], path[QV_PATH_SIZE] = {};
    ASSERT_GT(GetTempPathA(sizeof(temporary), temporary), 0u);
    HANDLE file = CreateTempWriteFile(path);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Compares just the leading part, as long as the folder name, and ignores case because the two
    // paths may be spelled differently.
    EXPECT_EQ(CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, path, (int)strlen(temporary), temporary,
                             (int)strlen(temporary)),
              CSTR_EQUAL)
        << path << " in " << temporary;
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 0);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "x", 1, &written, nullptr));
    // Closed first, since an open handle could keep the file from being read back or deleted.
    CloseHandle(file);
    EXPECT_EQ(ReadFileBytes(path), "x");
    EXPECT_TRUE(DeleteFileA(path));
}

//------------------------------------------------------------------------------------------------
// File handles
//------------------------------------------------------------------------------------------------

class FileHandles : public Win32Files {
protected:
    void SetUp() override
    {
        // The base fixture installs the table before file access starts; TearDown goes the other
        // way round.
        Win32Files::SetUp();
        ASSERT_EQ(StartFileAccess(), 0);
    }
    void TearDown() override
    {
        // Stopping twice returns -1, so a test that stops file access itself must start it again
        // before it ends.
        EXPECT_EQ(StopFileAccess(), 0);
        Win32Files::TearDown();
    }
    // The same bytes as a file handle and as a memory handle.
    std::vector<int> OpenBoth(const std::string &bytes)
    {
        // Each call rewrites the same file, so the file handle of an earlier call must be closed
        // by then. The result holds the file handle first, then the memory handle, and the caller
        // has to close both.
        StoreFile("data\\handle.txt", bytes);
        return {OpenFileHandle("data\\handle.txt"), OpenMemoryFileHandle(bytes.data(), (int)bytes.size())};
    }
};

TEST_F(FileHandles, FileAndMemoryHandlesReadSeekAndTellAlike)
{
    const std::string bytes = RandomBytes(1000, 3);
    for (int handle : OpenBoth(bytes)) {
        ASSERT_NE(handle, -1);
        char buffer[1200];
        EXPECT_EQ(GetFileHandleSize(handle), 1000);
        EXPECT_EQ(ReadFileHandle(handle, buffer, 600), 600);
        EXPECT_EQ(std::string(buffer, 600), bytes.substr(0, 600));
        EXPECT_EQ(TellFileHandle(handle), 600);
        // Asking for the size in the middle of the data must not disturb the position.
        EXPECT_EQ(GetFileHandleSize(handle), 1000);    // and the position stays
        EXPECT_EQ(TellFileHandle(handle), 600);
        EXPECT_EQ(IsFileHandleIdle(handle), 1);
        EXPECT_EQ(ReadFileHandle(handle, buffer, 600), 400);
        EXPECT_EQ(std::string(buffer, 400), bytes.substr(600));
        EXPECT_EQ(ReadFileHandle(handle, buffer, 600), 0);
        EXPECT_EQ(IsFileHandleAtEnd(handle), 1);
        // 1000 - 10 = 990; the read of 4 goes to 994 and the relative seek of 5 to 999.
        EXPECT_EQ(SeekFileHandle(handle, -10, 2), 0);
        EXPECT_EQ(IsFileHandleAtEnd(handle), 0);
        EXPECT_EQ(ReadFileHandle(handle, buffer, 4), 4);
        EXPECT_EQ(std::string(buffer, 4), bytes.substr(990, 4));
        EXPECT_EQ(SeekFileHandle(handle, 5, 1), 0);
        EXPECT_EQ(TellFileHandle(handle), 999);
        // An unknown origin is refused at this level.
        EXPECT_EQ(SeekFileHandle(handle, 0, 3), -1);
        EXPECT_EQ(ReadFileHandle(handle, nullptr, 4), -1);
        EXPECT_EQ(ReadFileHandle(handle, buffer, -1), -1);
        EXPECT_EQ(ReadFileHandle(handle, buffer, 0), 0);
        EXPECT_EQ(CloseFileHandle(handle), 0);
        EXPECT_EQ(CloseFileHandle(handle), -1);
        EXPECT_EQ(ReadFileHandle(handle, buffer, 4), -1);
        EXPECT_EQ(TellFileHandle(handle), -1);
    }
}

TEST_F(FileHandles, LinesAreReadWithoutTheirEndsAndCutOnCharacters)
{
    struct CASE {
        std::string Bytes;
        // Includes the terminating zero, so a buffer of 4 takes at most 3 bytes. A longer line
        // continues in the next call: "abcdefgh" comes as "abc", "def", "gh".
        int BufferSize;
        std::vector<std::string> Lines;
    };
    const CASE cases[] = {
        {"one\r\ntwo\n\nthree", 64, {"one", "two", "", "three"}},
        {"abcdefgh\nij\n", 4, {"abc", "def", "gh", "ij"}},
        // 表表: a cut after three bytes would halve the second character.
        {"\x95\x5c\x95\x5c\n", 4, {"\x95\x5c", "\x95\x5c"}},
        {"", 8, {}},
    };
    for (const CASE &c : cases) {
        for (int handle : OpenBoth(c.Bytes)) {
            ASSERT_NE(handle, -1);
            std::vector<std::string> lines;
            std::vector<char> buffer((size_t)c.BufferSize);
            // An empty line has length 0 and is a valid result; only a negative length ends the
            // loop. A last line without a line end is still delivered, and a line end at the very
            // end adds no empty line.
            for (int length; (length = ReadFileHandleLine(handle, buffer.data(), c.BufferSize)) >= 0;) {
                ASSERT_EQ((size_t)length, strlen(buffer.data()));
                lines.push_back(buffer.data());
                // Stops the test if the reader keeps returning lines without end.
                ASSERT_LT(lines.size(), 20u);
            }
            EXPECT_EQ(lines, c.Lines) << c.Bytes;
            EXPECT_EQ(ReadFileHandleLine(handle, buffer.data(), 1), -1);
            EXPECT_EQ(CloseFileHandle(handle), 0);
        }
    }
}

TEST_F(FileHandles, SearchHandlesListEntriesAndAreNotFiles)
{
    CreateDirectoryA("data\\handles", nullptr);
    StoreFile("data\\handles\\one.dat", "1");
    StoreFile("data\\handles\\two.dat", "22");
    FIND_ENTRY_INFO info;
    int search = FindFirstFileEntry("data\\handles\\*.dat", &info);
    ASSERT_NE(search, -1);
    std::set<std::string> names = {info.Name};
    while (FindNextFileEntry(search, &info) == 0) names.insert(info.Name);
    EXPECT_EQ(names, std::set<std::string>({"one.dat", "two.dat"}));
    char byte;
    EXPECT_EQ(ReadFileHandle(search, &byte, 1), -1);
    // Refused because the handle is of the other kind; the search stays open, as the successful
    // CloseFileSearch after it shows.
    EXPECT_EQ(CloseFileHandle(search), -1);
    EXPECT_EQ(CloseFileSearch(search), 0);
    EXPECT_EQ(FindNextFileEntry(search, &info), -1);
    EXPECT_EQ(FindFirstFileEntry("data\\handles\\*.none", &info), -1);

    int file = OpenMemoryFileHandle("x", 1);
    // The same check the other way round: the memory handle survives and is closed properly below.
    EXPECT_EQ(CloseFileSearch(file), -1);
    EXPECT_EQ(CloseFileHandle(file), 0);
}

TEST_F(FileHandles, OpenFailuresAreLoggedAndLeaveNoHandle)
{
    EXPECT_EQ(OpenFileHandle("data\\missing.bin"), -1);
    EXPECT_EQ(OpenFileHandle(nullptr), -1);
    EXPECT_EQ(OpenMemoryFileHandle(nullptr, 4), -1);
    EXPECT_EQ(OpenMemoryFileHandle("x", -1), -1);
    EXPECT_EQ(HandleTypeTables[HANDLE_TYPE_FILE].Count, 0);
    std::vector<std::string> lines = ReadLogLines();
    // One line for each of the four refused calls, in call order, so the first belongs to the
    // missing file.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(LogLineText(lines[0]), u8"ファイル data\\missing.bin のオープンに失敗しました");
}

TEST_F(FileHandles, HandleKeepsTheFunctionsItWasOpenedWith)
{
    StoreFile("data\\kept.txt", "kept");
    int handle = OpenFileHandle("data\\kept.txt");
    ASSERT_NE(handle, -1);
    // A zeroed table holds no functions at all, so the read below can work only through those the
    // handle took when it was opened.
    const FILE_ACCESS_TABLE empty = {};
    ASSERT_EQ(ChangeFileAccessTable(&empty), 0);
    char bytes[8] = {};
    EXPECT_EQ(ReadFileHandle(handle, bytes, 8), 4);
    EXPECT_STREQ(bytes, "kept");
    EXPECT_EQ(OpenFileHandle("data\\kept.txt"), -1);    // the empty table opens nothing
    ASSERT_EQ(ChangeFileAccessTable(nullptr), 0);
    EXPECT_EQ(CloseFileHandle(handle), 0);
}

TEST_F(FileHandles, StoppingClosesWhatIsStillOpen)
{
    StoreFile("data\\left.txt", "left");
    FIND_ENTRY_INFO info;
    // The handles are dropped on purpose: one file, one memory block and one search are left for
    // StopFileAccess to close.
    ASSERT_NE(OpenFileHandle("data\\left.txt"), -1);
    ASSERT_NE(OpenMemoryFileHandle("left", 4), -1);
    ASSERT_NE(FindFirstFileEntry("data\\*", &info), -1);
    // Starting while already started is refused and leaves the open handles alone.
    EXPECT_EQ(StartFileAccess(), -1);
    EXPECT_EQ(StopFileAccess(), 0);
    EXPECT_EQ(StopFileAccess(), -1);
    // The file is closed: it can be deleted now. The test main fails on any block left.
    EXPECT_TRUE(DeleteFileA("data\\left.txt"));
    EXPECT_EQ(OpenMemoryFileHandle("x", 1), -1);
    // Started again because TearDown expects its own stop to succeed.
    EXPECT_EQ(StartFileAccess(), 0);
}

}  // namespace
