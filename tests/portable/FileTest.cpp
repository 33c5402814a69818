// The platform-free file layer: memory streams and their clamps, full paths (double-byte names
// whose second byte is a backslash included), switching tables, and the file stream operations
// forwarding to whatever table is current (here a fake table over files held in memory).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "QvFile.h"
#include "QvText.h"

namespace {

//------------------------------------------------------------------------------------------------
// A fake plain table: files are strings in a map, the current directory a string.
//------------------------------------------------------------------------------------------------

std::map<std::string, std::string> FakeFiles;
// The reset in SetUp lets a test change this directory without affecting the next one.
std::string FakeDirectory = "C:\\WORK";
// While nonzero, FakeGetCurrent fails, which shows whether a path was built without asking for the
// current directory.
int FakeDirectoryFails;

// One open file. Bytes is a copy taken at opening, so later changes to FakeFiles don't reach an
// open stream. EndFlag is set by a read that gets no element and cleared by a seek, not worked out
// from Position.
struct FAKE_STREAM {
    std::string Bytes;
    int64_t Position;
    int EndFlag;
};

// A handle is simply the address of its FAKE_STREAM, so a made-up handle must not reach the
// functions of this table.
FAKE_STREAM *FakeOf(STREAM_HANDLE stream) { return reinterpret_cast<FAKE_STREAM *>(stream); }

STREAM_HANDLE FakeOpen(const char *path, int, int, int)
{
    // The key is compared exactly, with no case folding or path building, so a test has to
    // register the very string that arrives here. A handle of 0 means the open failed.
    auto found = FakeFiles.find(path);
    if (found == FakeFiles.end()) return 0;
    // The stream lives on the heap until FakeClose deletes it, so each successful open needs one
    // close.
    return reinterpret_cast<STREAM_HANDLE>(new FAKE_STREAM{found->second, 0, 0});
}
int FakeClose(STREAM_HANDLE stream)
{
    delete FakeOf(stream);
    return 0;
}
int64_t FakeTell(STREAM_HANDLE stream) { return FakeOf(stream)->Position; }
int FakeSeek(STREAM_HANDLE stream, int64_t offset, int origin)
{
    FAKE_STREAM *fake = FakeOf(stream);
    // Origin 0 counts from the start, 1 from the current position and other values from the end:
    // -2 on ten bytes gives 8. Unlike the memory stream, nothing is clamped here.
    fake->Position = origin == 0 ? offset : origin == 1 ? fake->Position + offset : (int64_t)fake->Bytes.size() + offset;
    fake->EndFlag = 0;
    return 0;
}
size_t FakeRead(void *buffer, size_t elementSize, size_t count, STREAM_HANDLE stream)
{
    FAKE_STREAM *fake = FakeOf(stream);
    // The comparison comes before the subtraction because the sizes are unsigned: a position past
    // the end would otherwise wrap to a huge remainder.
    size_t left = fake->Position < (int64_t)fake->Bytes.size() ? fake->Bytes.size() - (size_t)fake->Position : 0;
    // Only whole elements are delivered, so two bytes left and an element size of 4 give 0. The
    // test for size 0 keeps the division valid.
    size_t n = elementSize == 0 ? 0 : std::min(count, left / elementSize);
    // Reading exactly up to the end leaves the flag clear; it takes a further read that gets
    // nothing to set it.
    if (n == 0) fake->EndFlag = 1;
    memcpy(buffer, fake->Bytes.data() + fake->Position, n * elementSize);
    fake->Position += (int64_t)(n * elementSize);
    return n;
}
// The end is reported as -1 and not 1, so a test can see that the forwarding layer hands the value
// on unchanged.
int FakeAtEnd(STREAM_HANDLE stream) { return FakeOf(stream)->EndFlag ? -1 : 0; }
int FakeIsIdle(STREAM_HANDLE) { return 1; }
int FakeSetCurrent(const char *path)
{
    FakeDirectory = path;
    return 0;
}
int FakeGetCurrent(char *buffer)
{
    // A failure also empties the buffer, so no stale directory is left for the caller to use.
    if (FakeDirectoryFails) {
        buffer[0] = '\0';
        return -1;
    }
    strcpy(buffer, FakeDirectory.c_str());
    return 0;
}
// Searching is only stubbed: no search starts, and the two follow-up calls report failure.
FIND_HANDLE FakeFindFirst(const char *, FIND_ENTRY_INFO *) { return QV_FIND_FAILED; }
int FakeFindNext(FIND_HANDLE, FIND_ENTRY_INFO *) { return -1; }
int FakeFindClose(FIND_HANDLE) { return -1; }

// The entries are matched to FILE_ACCESS_TABLE by position, so their order must follow the order
// of its fields.
const FILE_ACCESS_TABLE FakePlainTable = {FakeOpen,      FakeClose,      FakeTell,       FakeSeek,
                                          FakeRead,      FakeAtEnd,      FakeIsIdle,     FakeSetCurrent,
                                          FakeGetCurrent, FakeFindFirst, FakeFindNext,   FakeFindClose};

// A second table told apart by its StreamOpen, standing for the archive-aware one or a caller's.
STREAM_HANDLE OtherOpen(const char *, int, int, int) { return 0; }
FILE_ACCESS_TABLE MakeOtherTable(void)
{
    // Everything except StreamOpen stays equal to the plain table, so comparing that one entry is
    // enough to tell which table is installed.
    FILE_ACCESS_TABLE table = FakePlainTable;
    table.StreamOpen = OtherOpen;
    return table;
}

// Gives each table test the same start: no files, archives allowed, no archive table, and the fake
// plain table both registered and in use. The file layer keeps its table in global state, so
// whatever a test registers would otherwise carry over into the next.
class FileLayer : public testing::Test {
protected:
    void SetUp() override
    {
        FakeFiles.clear();
        FakeDirectory = "C:\\WORK";
        FakeDirectoryFails = 0;
        SetNoArchiveFlag(0);
        SetArchiveFileAccessTable(nullptr);
        SetPlainFileAccessTable(&FakePlainTable);
        // The setters above only register tables; this call puts one in use. With no archive table
        // registered it picks the plain one. It must come last, and a failure here keeps the test
        // body from running.
        ASSERT_EQ(ChangeFileAccessTable(nullptr), 0);
    }
    void TearDown() override
    {
        // Only the registrations are undone. The table in use stays until the next SetUp installs
        // one.
        SetNoArchiveFlag(0);
        SetArchiveFileAccessTable(nullptr);
        SetPlainFileAccessTable(nullptr);
    }
};

//------------------------------------------------------------------------------------------------
// Memory streams
//------------------------------------------------------------------------------------------------

struct MEMORY_STREAM_FIXTURE {
    // Nine bytes hold two 4-byte elements and one byte over, which is what the partial-element
    // cases need.
    unsigned char Bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    STREAM_SOURCE Source{};
    MEMORY_STREAM_FIXTURE() { EXPECT_EQ(OpenMemorySource(&Source, Bytes, sizeof(Bytes)), 0); }
    // Closing must succeed here, and a second close reports -1, so a test using this fixture must
    // not close Source itself.
    ~MEMORY_STREAM_FIXTURE() { EXPECT_EQ(CloseSource(&Source), 0); }
    // Calls go through the operations stored in the source together with its Data, the same way
    // for memory and file sources.
    size_t Read(void *buffer, size_t elementSize, size_t count)
    {
        return Source.Ops.Read(buffer, elementSize, count, Source.Data);
    }
    int AtEnd() { return Source.Ops.AtEnd(Source.Data); }
    int64_t Tell() { return Source.Ops.Tell(Source.Data); }
};

TEST(MemoryStream, ReadsWholeElementsThenThePartialRestThenNothing)
{
    MEMORY_STREAM_FIXTURE memory;
    uint32_t words[10] = {};
    // 40 bytes are asked for and 9 are there: 9 / 4 gives two whole elements, leaving the position
    // at 8 and one byte unread.
    EXPECT_EQ(memory.Read(words, 4, 10), 2u);
    EXPECT_EQ(memory.Tell(), 8);
    EXPECT_EQ(memory.AtEnd(), 0);

    unsigned char tail[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(memory.Read(tail, 4, 1), 1u);    // the one byte left counts as an element
    EXPECT_EQ(tail[0], 9);
    // The 0xEE filler shows that only the byte that existed was copied, although the element was
    // counted as read.
    EXPECT_EQ(tail[1], 0xEE);
    EXPECT_EQ(memory.Tell(), 9);
    // The position is already at the end, but the flag waits for a read that finds nothing, as
    // feof does in C.
    EXPECT_EQ(memory.AtEnd(), 0);

    EXPECT_EQ(memory.Read(tail, 4, 1), 0u);
    EXPECT_EQ(memory.AtEnd(), 1);
    EXPECT_EQ(memory.Read(tail, 0, 3), 0u);    // at the end even an empty request finds nothing
}

TEST(MemoryStream, ElementCountWhoseByteSizeOverflowsIsClampedToTheData)
{
    MEMORY_STREAM_FIXTURE memory;
    uint32_t words[3] = {};
    // 4 * count wraps to 4 in size_t arithmetic: a product-based clamp would let it through.
    const size_t wrapping = SIZE_MAX / 4 + 2;
    // The clamp has to divide the bytes left by the element size. Two elements, 8 bytes, also fit
    // into the 12 bytes of words.
    EXPECT_EQ(memory.Read(words, 4, wrapping), 2u);
    EXPECT_EQ(memory.Tell(), 8);
    // One byte is left and the element is larger, so the rest counts as one element, as in the
    // test above. Here size times count would overflow too.
    EXPECT_EQ(memory.Read(words, SIZE_MAX, 2), 1u);    // less than one element: the rest
    EXPECT_EQ(memory.Tell(), 9);
}

TEST(MemoryStream, EmptyRequestsReturnTheirCountAndMoveNothing)
{
    MEMORY_STREAM_FIXTURE memory;
    unsigned char byte = 0;
    // With data left, five elements of no size count as read, so the result is 5; at the end the
    // same kind of request gives 0. The end is therefore checked first.
    EXPECT_EQ(memory.Read(&byte, 0, 5), 5u);
    EXPECT_EQ(memory.Read(&byte, 3, 0), 0u);
    EXPECT_EQ(memory.Tell(), 0);
}

TEST(MemoryStream, SeeksStayWithinTheDataAndClearTheEndFlag)
{
    struct CASE {
        int64_t Start;
        int64_t Offset;
        int Origin;
        int64_t Expected;
    };
    // The size is 9 and each case starts at 4. Results are held to 0..9: 4 - 10 gives 0, 4 + 100
    // gives 9. INT64_MAX added to 4 or 9 would overflow, so the limit has to be applied without
    // forming that sum. The unknown origins 7 and -1 succeed and go to 0.
    const CASE cases[] = {
        {4, -5, 0, 0},        {4, 19, 0, 9},        {4, 3, 0, 3},         {4, 2, 1, 6},
        {4, -2, 1, 2},        {4, -10, 1, 0},       {4, 100, 1, 9},       {4, -1, 2, 8},
        {4, 10, 2, 9},        {4, INT64_MAX, 1, 9}, {4, INT64_MIN, 2, 0}, {4, INT64_MIN, 1, 0},
        {4, INT64_MAX, 2, 9}, {4, 3, 7, 0},         {4, 3, -1, 0},
    };
    for (const CASE &c : cases) {
        MEMORY_STREAM_FIXTURE memory;
        unsigned char bytes[16];
        ASSERT_EQ(memory.Source.Ops.Seek(memory.Source.Data, c.Start, 0), 0);
        EXPECT_EQ(memory.Source.Ops.Seek(memory.Source.Data, c.Offset, c.Origin), 0);
        EXPECT_EQ(memory.Tell(), c.Expected) << c.Offset << " from origin " << c.Origin;
        // The first read takes whatever is left as one partial element, and the second finds
        // nothing and sets the end flag. From position 9 the first one already does.
        memory.Read(bytes, 16, 1);
        memory.Read(bytes, 16, 1);
        EXPECT_EQ(memory.AtEnd(), 1);
        // A seek by 0 from the current position moves nothing, yet it must still clear the flag.
        memory.Source.Ops.Seek(memory.Source.Data, 0, 1);
        EXPECT_EQ(memory.AtEnd(), 0);
    }
}

TEST(MemoryStream, IsAlwaysIdleAndANullBlockIsEmpty)
{
    STREAM_SOURCE source;
    // The stated size of 100 is ignored when the block is null; otherwise the read below would
    // follow a null pointer.
    ASSERT_EQ(OpenMemorySource(&source, nullptr, 100), 0);
    unsigned char byte;
    EXPECT_EQ(source.Ops.IsIdle(source.Data), 1);
    EXPECT_EQ(source.Ops.Read(&byte, 1, 1, source.Data), 0u);
    EXPECT_EQ(source.Ops.AtEnd(source.Data), 1);
    EXPECT_EQ(CloseSource(&source), 0);
    EXPECT_EQ(CloseSource(&source), -1);    // already closed
}

//------------------------------------------------------------------------------------------------
// Full paths
//------------------------------------------------------------------------------------------------

TEST_F(FileLayer, FullPathsResolveDotsDrivesAndUncStarts)
{
    struct CASE {
        const char *Path;
        const char *Base;
        const char *Expected;
    };
    // A ".." removes one name but stops at the drive or at the two leading backslashes, so
    // "..\..\..\A" on "C:\X" gives "C:\A". "E:B/C" is taken from the root of E:, and a drive left
    // alone has no trailing backslash. A null path returns the base as it stands, its trailing
    // backslash included.
    const CASE cases[] = {
        {"..\\A\\.\\B", "C:\\X\\Y", "C:\\X\\A\\B"},
        {"\\A", "D:\\Q", "D:\\A"},
        {"/A/B", "D:\\Q", "D:\\A\\B"},
        {"E:B/C", "C:\\X", "E:\\B\\C"},
        {"e:\\b\\c", "C:\\X", "e:\\b\\c"},
        {"E:", "C:\\X", "E:"},
        {"A", "C:\\", "C:\\A"},
        {"A", "C:\\X\\", "C:\\X\\A"},
        {"A", "C:/X/", "C:\\X\\A"},
        {"..", "C:\\", "C:"},
        {"..\\..\\..\\A", "C:\\X", "C:\\A"},
        {"C:\\..\\..", "D:\\", "C:"},
        {"C:\\A\\\\B\\", "D:\\", "C:\\A\\B"},
        {"\\\\SERVER\\share\\..", "C:\\X", "\\\\SERVER"},
        {"//SERVER/share/f", "C:\\X", "\\\\SERVER\\share\\f"},
        {"\\\\SERVER\\..\\..\\A", "C:\\X", "\\\\A"},
        {"", "C:\\X", "C:\\X"},
        {nullptr, "C:\\X\\", "C:\\X\\"},
        // 表 (95 5C) and ソ (83 5C): their second byte is a backslash and must not split them.
        {"\x95\x5c\\\x83\x5c", "C:\\", "C:\\\x95\x5c\\\x83\x5c"},
        {"\x95\x5c\\..\\A", "C:\\", "C:\\A"},
        {"A", "C:\\\x95\x5c", "C:\\\x95\x5c\\A"},
        {"..\\B", "C:\\X\\\x83\x5c", "C:\\X\\B"},
        {"..", "C:\\\x95\x5c", "C:"},
        {"\x95\x5c/\x83\x5c/..", "C:\\", "C:\\\x95\x5c"},
        // A lead byte right before the end is a byte of its own: nothing is read past the end.
        {"A\x95", "C:\\", "C:\\A\x95"},
        {"A\\\x95", "C:\\", "C:\\A\\\x95"},
    };
    for (const CASE &c : cases) {
        char out[QV_PATH_SIZE];
        // The filler makes a missing terminator show up as a wrong string.
        memset(out, 'Z', sizeof(out));
        EXPECT_EQ(BuildFullPath(c.Path, out, c.Base), 0) << (c.Path ? c.Path : "(null)");
        EXPECT_STREQ(out, c.Expected) << (c.Path ? c.Path : "(null)") << " on " << c.Base;
    }
}

TEST_F(FileLayer, FullPathTakesTheCurrentDirectoryOfTheTable)
{
    char out[QV_PATH_SIZE];
    FakeDirectory = "F:\\GAME";
    ASSERT_EQ(BuildFullPath("DATA\\A.PNG", out, nullptr), 0);
    EXPECT_STREQ(out, "F:\\GAME\\DATA\\A.PNG");
    // An absolute path needs no current directory.
    FakeDirectoryFails = 1;
    ASSERT_EQ(BuildFullPath("C:\\A", out, nullptr), 0);
    EXPECT_STREQ(out, "C:\\A");
    // A relative path does need the directory, so the failure is passed on and the output is left
    // empty, not half built.
    EXPECT_EQ(BuildFullPath("A", out, nullptr), -1);
    EXPECT_STREQ(out, "");
}

TEST_F(FileLayer, FullPathThatWouldNotFitFailsWithoutWritingPastTheBuffer)
{
    // 259 bytes and the terminator fill the buffer exactly.
    const std::string fits = "C:\\" + std::string(QV_PATH_SIZE - 4, 'x');
    // "C:\" takes 3 bytes and the name QV_PATH_SIZE - 4, which leaves exactly one byte for the
    // terminator.
    ASSERT_EQ(fits.size(), (size_t)QV_PATH_SIZE - 1);
    const std::string longName(255, 'b');

    // Expected may point into fits, which therefore has to outlive the table of cases.
    struct CASE {
        std::string Path;
        std::string Base;
        const char *Expected;    // null: fails
    };
    const CASE cases[] = {
        {fits, "D:\\", fits.c_str()},
        {fits + "y", "D:\\", nullptr},
        {"A", fits, nullptr},    // "\A" after a base that fills the buffer
        {std::string(400, 'a'), "C:\\", nullptr},
        {std::string(300, '\x95'), "C:\\", nullptr},
        // Too long on the way, even though ".." would shorten it again.
        {longName + "\\..\\A", "C:\\X\\Y", nullptr},
    };
    for (const CASE &c : cases) {
        // The 64 extra bytes behind the real size act as a guard zone, checked one by one below.
        std::vector<char> out(QV_PATH_SIZE + 64, 'Z');
        EXPECT_EQ(BuildFullPath(c.Path.c_str(), out.data(), c.Base.c_str()), c.Expected ? 0 : -1) << c.Path.size();
        EXPECT_STREQ(out.data(), c.Expected ? c.Expected : "");
        for (size_t i = QV_PATH_SIZE; i < out.size(); i++) ASSERT_EQ(out[i], 'Z') << "written past the buffer";
    }
    char out[QV_PATH_SIZE];
    // Here ".." removes X before the long name is added, so the path grows to only 3 + 255 = 258
    // bytes and fits. In the failing case above the name is added first: 6 + 1 + 255 = 262.
    ASSERT_EQ(BuildFullPath(("..\\" + longName).c_str(), out, "C:\\X"), 0);
    EXPECT_EQ(std::string(out), "C:\\" + longName);
}

//------------------------------------------------------------------------------------------------
// Tables
//------------------------------------------------------------------------------------------------

TEST_F(FileLayer, TableFromTheCallerIsCopiedAndNullRestoresTheBuiltInOne)
{
    FILE_ACCESS_TABLE caller = MakeOtherTable();
    ASSERT_EQ(ChangeFileAccessTable(&caller), 0);
    caller.StreamOpen = nullptr;    // a copy: the caller's record may change or go
    EXPECT_EQ(GetFileAccessTable()->StreamOpen, OtherOpen);
    ASSERT_EQ(ChangeFileAccessTable(nullptr), 0);
    EXPECT_EQ(GetFileAccessTable()->StreamOpen, FakeOpen);
    // Comparing the whole record shows that every entry came back, not only StreamOpen.
    EXPECT_EQ(memcmp(GetFileAccessTable(), &FakePlainTable, sizeof(FILE_ACCESS_TABLE)), 0);
}

TEST_F(FileLayer, BuiltInTableIsTheArchiveOneUnlessArchivesAreOff)
{
    const FILE_ACCESS_TABLE archive = MakeOtherTable();
    SetArchiveFileAccessTable(&archive);
    ASSERT_EQ(ChangeFileAccessTable(nullptr), 0);
    EXPECT_EQ(GetFileAccessTable()->StreamOpen, OtherOpen);

    SetNoArchiveFlag(1);
    EXPECT_EQ(GetNoArchiveFlag(), 1);
    EXPECT_EQ(GetFileAccessTable()->StreamOpen, OtherOpen);    // until the next installation
    // Both tables are still registered at this point; the flag alone makes the plain one win.
    ASSERT_EQ(ChangeFileAccessTable(nullptr), 0);
    EXPECT_EQ(GetFileAccessTable()->StreamOpen, FakeOpen);
}

TEST_F(FileLayer, NoBuiltInTableIsAFailureAndEmptyEntriesFailSafely)
{
    // SetUp left no archive table either, so nothing remains to install.
    SetPlainFileAccessTable(nullptr);
    EXPECT_EQ(ChangeFileAccessTable(nullptr), -1);
    EXPECT_EQ(GetFileAccessTable()->StreamOpen, FakeOpen);    // the table in use stays

    const FILE_ACCESS_TABLE empty = {};
    // A table of null entries is accepted, so each forwarding function has to check its own entry
    // before calling it.
    ASSERT_EQ(ChangeFileAccessTable(&empty), 0);
    // Starts non-empty so that the expectation below can see FileDirGetCurrent clear it.
    char buffer[QV_PATH_SIZE] = "x";
    unsigned char byte;
    EXPECT_EQ(FileStreamOpen("A", 0, 1, 0), 0u);
    // Handle 1 belongs to no stream. That is harmless only because an empty entry means it is
    // passed to nobody.
    EXPECT_EQ(FileStreamClose(1), -1);
    EXPECT_EQ(FileStreamTell(1), -1);
    EXPECT_EQ(FileStreamSeek(1, 0, 0), -1);
    EXPECT_EQ(FileStreamRead(&byte, 1, 1, 1), 0u);
    EXPECT_EQ(FileStreamAtEnd(1), -1);
    EXPECT_EQ(FileStreamIsIdle(1), 1);
    EXPECT_EQ(FileDirSetCurrent("C:\\"), -1);
    EXPECT_EQ(FileDirGetCurrent(buffer), -1);
    EXPECT_STREQ(buffer, "");
    STREAM_SOURCE source;
    // The open yields handle 0, which the source reports as -1, so there is nothing to close.
    EXPECT_EQ(OpenFileSource(&source, "A"), -1);
}

TEST_F(FileLayer, FileSourcesForwardToTheCurrentTable)
{
    FakeFiles["C:\\A.BIN"] = "0123456789";
    STREAM_SOURCE source;
    EXPECT_EQ(OpenFileSource(&source, "C:\\MISSING"), -1);
    ASSERT_EQ(OpenFileSource(&source, "C:\\A.BIN"), 0);
    // An opened source carries its own copy of the file operations, and these look up the table in
    // use when called.
    EXPECT_EQ(memcmp(&source.Ops, GetFileStreamOps(), sizeof(STREAM_OPS)), 0);

    char bytes[8] = {};
    EXPECT_EQ(source.Ops.Read(bytes, 3, 2, source.Data), 2u);
    EXPECT_EQ(std::string(bytes, 6), "012345");
    EXPECT_EQ(source.Ops.Seek(source.Data, -2, 2), 0);
    EXPECT_EQ(source.Ops.Tell(source.Data), 8);
    // Two bytes are left after the seek to 10 - 2 = 8, and the fake table delivers no partial
    // element of 4. A memory stream would return 1 here; the file operations add no rounding of
    // their own.
    EXPECT_EQ(source.Ops.Read(bytes, 4, 1, source.Data), 0u);
    EXPECT_EQ(source.Ops.AtEnd(source.Data), -1);
    EXPECT_EQ(source.Ops.IsIdle(source.Data), 1);

    char directory[QV_PATH_SIZE];
    EXPECT_EQ(FileDirSetCurrent("C:\\ELSEWHERE"), 0);
    EXPECT_EQ(FileDirGetCurrent(directory), 0);
    EXPECT_STREQ(directory, "C:\\ELSEWHERE");
    // Must run while the fake table is still in use, since FakeClose is what frees the stream.
    EXPECT_EQ(CloseSource(&source), 0);
}

}  // namespace
