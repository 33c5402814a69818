// Start-up and shut-down as an application sees them, and the fatal stop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QvTestSupport.h"
#include "Windows/QvLibrary.h"

namespace {

// Windowed, as the test application runs, and with a class of its own: other test programs may
// have a window of the default class open at the same time, and a second copy is refused.
class WindowedLibrary : public testing::Environment {
public:
    void SetUp() override
    {
        ChangeWindowMode(TRUE);
        SetWindowClassName("QvLifecycleTests");
    }
};
const testing::Environment *const Windowed = testing::AddGlobalTestEnvironment(new WindowedLibrary);

// Every number of a text as "#": memory sizes and timer counts differ from run to run.
std::string WithoutNumbers(const std::string &text)
{
    std::string result;
    for (size_t i = 0; i < text.size(); i++) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        bool point = text[i] == '.' && !result.empty() && result.back() == '#' && i + 1 < text.size() &&
                     text[i + 1] >= '0' && text[i + 1] <= '9';
        if (!digit && !point) {
            result += text[i];
        } else if (result.empty() || result.back() != '#') {
            result += '#';
        }
    }
    return result;
}

// The graphics device's start-up names the adapter, its formats and its caps, which the graphics
// tests check; here that block is one step, from DirectDraw's start to the choice of shaders.
const std::string GraphicsStartFirst = u8"DirectDraw オブジェクトの取得を行います....  成功";
const std::string GraphicsStartLast = u8"プログラマブルシェーダーを使用";
const std::string GraphicsStartStep = "<graphics device>";

// The texts of the log's lines that are not indented: the steps of start-up and shut-down, without
// the details nested under them.
std::vector<std::string> LogTexts(void)
{
    std::vector<std::string> texts;
    bool inGraphicsStart = false;
    for (const std::string &line : ReadLogLines()) {
        size_t colon = line.find(':');
        if (colon + 1 < line.size() && line[colon + 1] == '\t') continue;
        std::string text = LogLineText(line);
        if (inGraphicsStart) {
            inGraphicsStart = text.rfind(GraphicsStartLast, 0) != 0;
            continue;
        }
        if (text == GraphicsStartFirst) {
            inGraphicsStart = true;
            texts.push_back(GraphicsStartStep);
            continue;
        }
        texts.push_back(WithoutNumbers(text));
    }
    return texts;
}

// Under Wine the performance counter always changes more often than timeGetTime.
const std::vector<std::string> StartUpLines = {
    u8"システムの情報を出力します",
    u8"ＣＯＭの初期化... 成功しました",
    u8"メモリ総量:#MB  空きメモリ領域:#MB ",
    u8"タイマーの精度を検査します",
    u8"精度結果 更新回数 マルチメディアタイマー：#  パフォーマンスカウンター：#",
    u8" パフォーマンスカウンターを使用します タイマー精度 : # KHz ",
    u8" ソフトの二重起動検査... 二重起動はされていませんでした",
    u8"ウインドウクラスを登録します... 登録に成功しました",
    u8"ウインドウモード起動用のウインドウを作成します",
    u8"ウインドウの作成に成功しました",
    u8"ウインドウを表示します",
    u8"ＩＭＥを無効にしました",
    u8"ウインドウスタイルをウインドウモード用に変更します... 完了",
    u8"DirectInput関係初期化処理",
    u8"DirectInput 関連の初期化は正常に終了しました",
    // The tests' Wine has no sound device: both outputs are tried and give up.
    u8"XAudio# の初期化を行います",    // numbers read as #
    u8"DirectSound の初期化を行います",
    GraphicsStartStep,
    u8"フォントの初期化を行います",
    u8"フォントの初期化は正常に終了しました",
    u8"文字コードバッファの初期化を行います... 完了しました",
};
const std::vector<std::string> DeviceShutDownLines = {u8"フォントの初期化を行います", u8"フォントの初期化は正常に終了しました",
                                                      u8"Direct#DDevice# の解放 #", u8"Direct#D# DLL の解放 #",
                                                      u8"DirectInput 関連の終了処理... 完了"};
const std::vector<std::string> WindowCloseLines = {u8"ウインドウを閉じようとしています",
                                                   u8"ウインドウが破棄されようとしています",
                                                   u8"ソフトを終了する準備が整いました"};
const std::vector<std::string> ComShutDownLines = {u8"ＣＯＭを終了... 完了", "", "Alloc memory dump", ""};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> ShutDownLines = Join(Join(DeviceShutDownLines, WindowCloseLines), ComShutDownLines);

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

TEST(Lifecycle, PumpRunsUntilTheWindowIsClosed)
{
    ASSERT_EQ(InitializeLibrary(), 0);
    HWND window = GetLibraryWindow();
    ASSERT_NE(window, nullptr);
    SetKeepRunningWhileInactive(1);    // whichever window the system made active
    EXPECT_EQ(ProcessWindowMessages(), 0);
    PostMessageA(window, WM_CLOSE, 0, 0);
    int result = 0;
    for (int i = 0; i < 50 && result == 0; i++) result = ProcessWindowMessages();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(LogTexts(), Join(StartUpLines, WindowCloseLines));
    TerminateLibrary();
    SetKeepRunningWhileInactive(0);
    EXPECT_EQ(GetLibraryWindow(), nullptr);
    EXPECT_EQ(LogTexts(), Join(Join(Join(StartUpLines, WindowCloseLines), DeviceShutDownLines), ComShutDownLines));
}

TEST(Lifecycle, WindowLessModeHasNoWindowToPump)
{
    SetWindowLessMode(1);
    ASSERT_EQ(InitializeLibrary(), 0);
    EXPECT_EQ(GetLibraryWindow(), nullptr);
    EXPECT_EQ(ProcessWindowMessages(), 0);
    TerminateLibrary();
    SetWindowLessMode(0);
    EXPECT_EQ(ProcessWindowMessages(), -1);
}

// Only one of the threads starts the library, and the window belongs to it: that thread shuts the
// library down, once every thread has returned, and before it ends (its window would go with it,
// leaving the device a window that no longer exists).
TEST(Lifecycle, InitializeFromManyThreadsAtOnceStartsOnce)
{
    const int threadCount = 8;
    std::mutex mutex;
    std::condition_variable allReturned;
    int returned = 0;
    int owners = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; i++) {
        threads.emplace_back([&] {
            EXPECT_EQ(InitializeLibrary(), 0);
            std::unique_lock<std::mutex> lock(mutex);
            if (++returned == threadCount) allReturned.notify_all();
            allReturned.wait(lock, [&] { return returned == threadCount; });
            if (GetWindowThreadProcessId(GetLibraryWindow(), nullptr) != GetCurrentThreadId()) return;
            owners++;
            EXPECT_EQ(LogTexts(), StartUpLines);
            TerminateLibrary();
            EXPECT_EQ(LogTexts(), Join(StartUpLines, ShutDownLines));
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(owners, 1);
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
