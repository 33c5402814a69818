// The handle manager's messages in Log.txt, read back with the system's code page 932 tables, and
// what a failed allocation leaves behind.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "QvHandle.h"
#include "QvLog.h"
#include "QvTestSupport.h"
#include "Windows/QvSystemApi.h"

namespace {

// Fixture that gives each test the loaded system APIs and a prepared log in the current directory,
// then ends the handle types the test registered before it releases those APIs.
class HandleLog : public testing::Test {
protected:
    void SetUp() override
    {
        LoadSystemApis();
        ASSERT_EQ(SetLogFolder(CurrentDirectory().c_str()), 0);
        PrepareLogFile();
    }
    void TearDown() override
    {
        for (int type : used) EXPECT_EQ(TerminateHandleType(type), 0);
        ReleaseSystemApis();
    }
    void Use(int type, int recordSize, int maxCount, const char *name)
    {
        ASSERT_EQ(InitializeHandleType(type, recordSize, maxCount, nullptr, nullptr, name), 0);
        // Reached only when registration succeeded, because the ASSERT above returns from Use on
        // failure; TearDown therefore never terminates a type that was not set up.
        used.push_back(type);
    }
    // The line's bytes after its stamp: the message exactly as the library wrote it.
    static std::string RawText(const std::string &line) { return line.substr(line.find(':') + 1); }
    std::vector<int> used;
};

TEST_F(HandleLog, FortyFirstFontNamesTheTypeAndTheLimit)
{
    Use(HANDLE_TYPE_FONT, (int)sizeof(HANDLE_HEADER) + 64, HANDLE_MAX_FONT, "フォント");
    // Handles 1 to 40 must succeed without logging anything, so the single line read later can
    // only come from the 41st call.
    for (int i = 0; i < 40; i++) ASSERT_GE(CreateHandle(HANDLE_TYPE_FONT, -1), 0) << i;
    EXPECT_EQ(ReadLogLines().size(), 0u);
    EXPECT_EQ(CreateHandle(HANDLE_TYPE_FONT, -1), -1);
    std::vector<std::string> lines = ReadLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(LogLineText(lines[0]), u8"フォントハンドルの数が限界数( 40 )に達していて新たなハンドルを作成できません");
    // The check above compares decoded text as UTF-8; this one compares raw bytes, so it needs
    // narrow literals compiled in the log's own encoding.
    EXPECT_EQ(RawText(lines[0]), "フォントハンドルの数が限界数( 40 )に達していて新たなハンドルを作成できません");
    EXPECT_EQ(HandleTypeTables[HANDLE_TYPE_FONT].Count, 40);
}

TEST_F(HandleLog, RecordThatCannotBeAllocatedIsLoggedAndLeavesNoHandle)
{
    // Registering the type allocates no record, so the INT_MAX size only fails once a handle is
    // created.
    Use(HANDLE_TYPE_MOVIE, INT_MAX, HANDLE_MAX_MOVIE, "ムービー");
    EXPECT_EQ(CreateHandle(HANDLE_TYPE_MOVIE, -1), -1);
    // The allocator may log the refused size first; the handle manager's line comes last.
    std::vector<std::string> lines = ReadLogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(LogLineText(lines.back()), u8"ムービーハンドルのデータを格納するメモリ領域の確保に失敗しました");
    const HANDLE_TYPE_TABLE &table = HandleTypeTables[HANDLE_TYPE_MOVIE];
    EXPECT_EQ(table.Count, 0);
    EXPECT_EQ(table.Slots[0], nullptr);
    // An empty list has its head linked straight to its tail, so no half-made record stayed
    // linked.
    EXPECT_EQ(table.ListHead.Next, &table.ListTail);
}

TEST_F(HandleLog, FailedResizeKeepsTheRecord)
{
    const int size = (int)sizeof(HANDLE_HEADER) + 32;
    Use(HANDLE_TYPE_FILE, size, 8, "ファイル");
    const int handle = CreateHandle(HANDLE_TYPE_FILE, -1);
    HANDLE_HEADER *record = LookupHandle(handle);
    // record + 1 points just past the header, at the 32 payload bytes included in size.
    memset(record + 1, 0x5A, 32);
    EXPECT_EQ(ResizeHandleRecord(handle, INT_MAX), -1);
    // The failed resize must leave the address, size, contents and list link as they were.
    EXPECT_EQ(LookupHandle(handle), record);
    EXPECT_EQ(record->RecordSize, size);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(record + 1), 32), std::string(32, '\x5A'));
    EXPECT_EQ(HandleTypeTables[HANDLE_TYPE_FILE].ListHead.Next, &record->Link);
}

}  // namespace
