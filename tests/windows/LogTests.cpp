// The log file under Wine: what reaches Log.txt, its Japanese text read back with the system's own
// code page 932 tables, the settings, and writes from several threads.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QvLog.h"
#include "QvTestSupport.h"
#include "Windows/QvSystemApi.h"

namespace {

// Checks the log by writing through its functions and reading Log.txt back as raw bytes or as
// split lines. The settings and the log folder outlast a test, so the fixture resets them and
// prepares an empty file before each one. The system functions are loaded first and released at
// the end, because the log writes nothing without them. The tests after the fixture's own run
// without it and set up what they need themselves.
class Log : public testing::Test {
protected:
    void SetUp() override
    {
        LoadSystemApis();
        SetLogDisabled(0);
        SetLogNoTimeStamp(0);
        SetLogDatedFileName(0);
        ASSERT_EQ(SetLogFolder(CurrentDirectory().c_str()), 0);
        PrepareLogFile();
    }
    void TearDown() override { ReleaseSystemApis(); }
};

// A stamp, a colon, one tab per indent level, then text with no stray line break in it.
const std::regex LineShape("^[0-9]+:\t*[^\r\n]*$");

// atoi stops at the colon, so "42:first" gives 42.
int Stamp(const std::string &line) { return atoi(line.c_str()); }

TEST_F(Log, PreparedFileIsEmptyAndLinesAreStamped)
{
    EXPECT_EQ(ReadFileBytes("Log.txt"), "");
    // Gives the stamp a lower bound of 30; the upper bound of 5000 rules out a raw system clock
    // value on a machine that has been up longer than that.
    Sleep(30);
    // The result is -1 even though the line is written, as the checks below show, so it can't be
    // used to detect failure.
    EXPECT_EQ(WriteLog("first\n"), -1);
    std::vector<std::string> lines = ReadLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], LineShape)) << lines[0];
    EXPECT_GE(Stamp(lines[0]), 30);
    EXPECT_LT(Stamp(lines[0]), 5000);
}

TEST_F(Log, JapaneseLineIsWrittenAsItStandsAndFinishedOnTheSameLine)
{
    IncreaseLogIndent();
    WriteLog("ＣＯＭの初期化... ");
    // Continues the open line: no second stamp or indent may appear before this text.
    WriteLog("成功しました\n");
    DecreaseLogIndent();
    DecreaseLogIndent();    // stays at 0
    WriteLog("終了\n");
    std::vector<std::string> lines = ReadLogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("^[0-9]+:\t[^\t].*"))) << lines[0];
    EXPECT_EQ(LogLineText(lines[0]), u8"ＣＯＭの初期化... 成功しました");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("^[0-9]+:[^\t].*"))) << lines[1];
    EXPECT_EQ(LogLineText(lines[1]), u8"終了");
}

TEST_F(Log, FormattedTextIsBoundedAndCutOnACharacter)
{
    std::string wide;
    for (int i = 0; i < 1500; i++) wide += "表";
    WriteLogFormat("a%s", wide.c_str());
    std::string bytes = ReadFileBytes("Log.txt");
    std::string text = bytes.substr(bytes.find(':') + 1);
    // The character takes two bytes in code page 932, so after the "a" 510 whole ones fit: 1 + 2 *
    // 510 = 1021. Filling up to 1022 would split a character. The line end is added after the cut,
    // giving 1023 bytes.
    ASSERT_EQ(text.size(), 1021u + 2);
    EXPECT_EQ(text.substr(1021), "\r\n");
    EXPECT_NE(Cp932ToUtf8(text), "<invalid>");
}

TEST_F(Log, WideTextOfAnyLengthIsConvertedAndTerminated)
{
    std::wstring longText(3000, L'\x8868');    // 表
    WriteLogWide(L"\x30c6\x30b9\x30c8\n");    // テスト
    WriteLogWide(longText.c_str());
    WriteLogWide(L"\n");
    WriteLogWideFormat(L"%ls", longText.c_str());
    std::vector<std::string> lines = ReadLogLines();
    // Four calls make three lines: the long text has no line break and is ended by the lone "\n",
    // while the format call ends its own line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(LogLineText(lines[0]), u8"テスト");
    std::string cut = LogLineText(lines[1]);
    EXPECT_NE(cut, "<invalid>");
    EXPECT_GT(cut.size(), 0u);
    // The 3000 characters would need 6000 bytes, so this shows that the text was cut; the valid
    // conversion shows that no character was halved.
    EXPECT_LE(lines[1].size(), 1040u);
    EXPECT_LE(lines[2].size(), 1040u);
    EXPECT_NE(LogLineText(lines[2]), "<invalid>");
}

TEST_F(Log, NullTextWritesNothing)
{
    WriteLogWide(nullptr);
    WriteLogWideFormat(nullptr);
    EXPECT_EQ(WriteLog(nullptr), -1);
    // A variable keeps the compiler's format check from refusing the null.
    const char *noFormat = nullptr;
    EXPECT_EQ(WriteLogFormat(noFormat), -1);
    EXPECT_EQ(ReadFileBytes("Log.txt"), "");
}

TEST_F(Log, FolderEndingInATrailByteBackslashGetsASeparator)
{
    // The name's last byte equals a backslash. A check of the last byte alone would take the
    // folder as already ended and write "表Log.txt" beside it, which the last expectation rules
    // out.
    std::string folder = CurrentDirectory() + "\\表";    // 0x95 0x5C
    CreateDirectoryA(folder.c_str(), nullptr);
    DeleteFileA((folder + "\\Log.txt").c_str());
    ASSERT_EQ(SetLogFolder(folder.c_str()), 0);
    PrepareLogFile();
    WriteLog("inside\n");
    EXPECT_NE(ReadFileBytes(folder + "\\Log.txt").find("inside"), std::string::npos);
    EXPECT_EQ(GetFileAttributesA((CurrentDirectory() + "\\表Log.txt").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Log, DisabledLogCreatesAndWritesNothing)
{
    // SetUp has already created the file, so it must go before its absence can prove anything.
    DeleteFileA("Log.txt");
    SetLogDisabled(1);
    PrepareLogFile();
    WriteLog("nothing\n");
    SetLogDisabled(0);
    EXPECT_EQ(GetFileAttributesA("Log.txt"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Log, NoTimeStampSetting)
{
    SetLogNoTimeStamp(1);
    WriteLog("plain\n");
    EXPECT_EQ(ReadFileBytes("Log.txt"), "plain\r\n");
}

TEST_F(Log, DatedFileNameCarriesTheStartTime)
{
    SYSTEMTIME before;
    GetLocalTime(&before);
    SetLogDatedFileName(1);
    PrepareLogFile();
    WriteLog("dated\n");
    SetLogDatedFileName(0);

    WIN32_FIND_DATAA found;
    // The time in the name isn't known exactly, so the file is found by its shape. It is deleted
    // before the name is checked, so that a failed match leaves nothing behind for a later run to
    // find.
    HANDLE search = FindFirstFileA("Log*_*_*_*_*_*.txt", &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    std::string name = found.cFileName;
    DeleteFileA(name.c_str());
    std::smatch parts;
    // Numbers carry no leading zeros: month and day start at 1, while hour, minute and second may
    // be a plain 0.
    ASSERT_TRUE(std::regex_match(name, parts, std::regex("Log([1-9][0-9]*)_([1-9][0-9]?)_([1-9][0-9]?)_"
                                                         "(0|[1-9][0-9]?)_(0|[1-9][0-9]?)_(0|[1-9][0-9]?)\\.txt")))
        << name;
    EXPECT_EQ(std::stoi(parts[1]), before.wYear);
    EXPECT_EQ(std::stoi(parts[2]), before.wMonth);
}

TEST_F(Log, TwoThreadsLoseNoLine)
{
    auto writer = [](char tag) {
        for (int i = 0; i < 1000; i++) WriteLogFormat("%c %d", tag, i);
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();

    std::vector<std::string> lines = ReadLogLines();
    ASSERT_EQ(lines.size(), 2000u);
    int next[2] = {0, 0};
    int last = 0;
    for (const std::string &line : lines) {
        ASSERT_TRUE(std::regex_match(line, std::regex("^[0-9]+:[ab] [0-9]+$"))) << line;
        // Stamps may repeat but must not run backwards, whichever thread wrote the line.
        EXPECT_GE(Stamp(line), last);
        last = Stamp(line);
        std::string text = line.substr(line.find(':') + 1);
        int writer = text[0] - 'a';
        // Each thread's numbers must come in sequence with no gap, while the two threads may
        // interleave freely. For "b 17" the writer is 1 and the number starts at offset 2.
        EXPECT_EQ(atoi(text.c_str() + 2), next[writer]++);
    }
}

TEST(LogWithoutWinmm, IsSilent)
{
    // Makes sure the system functions are not loaded, whatever ran before.
    ReleaseSystemApis();
    DeleteFileA("Log.txt");
    SetLogFolder(CurrentDirectory().c_str());
    EXPECT_EQ(GetLogTime(), -1);
    EXPECT_EQ(WriteLog("never\n"), -1);
    EXPECT_EQ(GetFileAttributesA("Log.txt"), INVALID_FILE_ATTRIBUTES);
}

TEST(LogFolder, TooLongIsRefused)
{
    ASSERT_EQ(SetLogFolder(CurrentDirectory().c_str()), 0);
    // MAX_PATH characters leave no room for the terminating NUL in a buffer of that size.
    std::string folder(MAX_PATH, 'x');
    EXPECT_EQ(SetLogFolder(folder.c_str()), -1);
    // A refused folder leaves the earlier one in force.
    EXPECT_STREQ(GetLogFolder(), CurrentDirectory().c_str());
}

}  // namespace
