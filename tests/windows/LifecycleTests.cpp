// Start-up and shut-down as an application sees them, and the fatal stop.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "QvTestSupport.h"
#include "Windows/QvLibrary.h"

namespace {

// The texts of the log's lines that are not indented: the steps of start-up and shut-down, without
// the details nested under them.
std::vector<std::string> LogTexts(void)
{
    std::vector<std::string> texts;
    for (const std::string &line : ReadLogLines()) {
        size_t colon = line.find(':');
        if (colon + 1 < line.size() && line[colon + 1] == '\t') continue;
        texts.push_back(LogLineText(line));
    }
    return texts;
}

const std::vector<std::string> StartUpLines = {u8"システムの情報を出力します", u8"ＣＯＭの初期化... 成功しました"};
const std::vector<std::string> ShutDownLines = {u8"ＣＯＭを終了... 完了", "", "Alloc memory dump", ""};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Lifecycle, TerminateBeforeInitializeDoesNothing)
{
    DeleteFileA("Log.txt");
    EXPECT_EQ(TerminateLibrary(), 0);
    EXPECT_EQ(GetFileAttributesA("Log.txt"), INVALID_FILE_ATTRIBUTES);
}

TEST(Lifecycle, StartUpAndShutDownLogTheirSteps)
{
    ASSERT_EQ(InitializeLibrary(), 0);
    EXPECT_EQ(LogTexts(), StartUpLines);
    EXPECT_EQ(TerminateLibrary(), 0);
    EXPECT_EQ(LogTexts(), Join(StartUpLines, ShutDownLines));
}

TEST(Lifecycle, SecondInitializeAndSecondTerminateChangeNothing)
{
    ASSERT_EQ(InitializeLibrary(), 0);
    WriteLog("marker\n");
    EXPECT_EQ(InitializeLibrary(), 0);
    EXPECT_EQ(LogTexts(), Join(StartUpLines, {"marker"}));
    EXPECT_EQ(TerminateLibrary(), 0);
    EXPECT_EQ(TerminateLibrary(), 0);
    EXPECT_EQ(LogTexts(), Join(Join(StartUpLines, {"marker"}), ShutDownLines));
}

TEST(Lifecycle, InitializeAgainAfterTerminateStartsAFreshLog)
{
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(InitializeLibrary(), 0);
        EXPECT_EQ(TerminateLibrary(), 0);
        EXPECT_EQ(LogTexts(), Join(StartUpLines, ShutDownLines)) << round;
    }
}

TEST(Lifecycle, StartUpRestoresTheStartUpDirectoryAtShutDown)
{
    std::string start = CurrentDirectory();
    ASSERT_EQ(InitializeLibrary(), 0);
    CreateDirectoryA("elsewhere", nullptr);
    SetCurrentDirectoryA("elsewhere");
    TerminateLibrary();
    EXPECT_EQ(CurrentDirectory(), start);
}

TEST(Lifecycle, PumpWithoutAWindowEndsTheLoop)
{
    ASSERT_EQ(InitializeLibrary(), 0);
    EXPECT_EQ(ProcessWindowMessages(), -1);
    EXPECT_EQ(GetLibraryWindow(), nullptr);
    TerminateLibrary();
}

TEST(Lifecycle, InitializeFromManyThreadsAtOnceStartsOnce)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) threads.emplace_back([] { EXPECT_EQ(InitializeLibrary(), 0); });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(LogTexts(), StartUpLines);
    TerminateLibrary();
    EXPECT_EQ(LogTexts(), Join(StartUpLines, ShutDownLines));
}

// The fatal stop ends the process with -1 (255 to a shell) after the shut-down, on the thread that
// started the library; from any other thread it ends the process at once.
TEST(EndWithMessageDeathTest, FromTheMainThreadShutsDownAndExits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            InitializeLibrary();
            EndWithMessage("致命的なエラー");
        },
        testing::ExitedWithCode(-1), "");
    EXPECT_EQ(LogTexts(), Join(Join(StartUpLines, {u8"致命的なエラー"}), ShutDownLines));
}

TEST(EndWithMessageDeathTest, FromAnotherThreadExitsAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            InitializeLibrary();
            std::thread([] { EndWithMessage("読み込みスレッドから"); }).join();
        },
        testing::ExitedWithCode(-1), "");
    EXPECT_EQ(LogTexts(), Join(StartUpLines, {u8"読み込みスレッドから"}));
}

TEST(EndWithMessageDeathTest, BeforeStartUpJustExits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(EndWithMessage(nullptr), testing::ExitedWithCode(-1), "");
}

}  // namespace
