// Key input under Wine: handles and their values, keys typed through the system reaching the
// active handle, the text drawn where and as the font draws it, and the input method. Wine's input
// method never composes and gives no candidate list, so the input method's side is played by
// stand-ins put into the library's Imm32 table: the window procedure then reads compositions,
// clauses, cursors and candidate lists from them, and the drawing is read back from the screen.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "QvInputString.h"
#include "QvTestSupport.h"
#include "Windows/QvDraw.h"
#include "Windows/QvIme.h"
#include "Windows/QvKeyInput.h"
#include "Windows/QvLibrary.h"
#include "Windows/QvSystemApi.h"
#include "Windows/QvWindow.h"

namespace {

const int ScreenWidth = 640, ScreenHeight = 480;

class KeyInputEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        ChangeWindowMode(TRUE);
        SetWindowClassName("QvKeyInputTests");
        SetKeepRunningWhileInactive(1);
        SetScreenMode(ScreenWidth, ScreenHeight, 32, 0);
        ASSERT_EQ(InitializeLibrary(), 0);
        SelectDrawScreen(QV_SCREEN_BACK);
    }
    void TearDown() override { TerminateLibrary(); }
};
const testing::Environment *const Environment = testing::AddGlobalTestEnvironment(new KeyInputEnvironment);

//------------------------------------------------------------------------------------------------
// The input method's stand-in
//------------------------------------------------------------------------------------------------

HIMC const FakeContext = (HIMC)0x5151;

struct FAKE_IME {
    std::string Composition, Result;
    LONG CursorPosition;
    std::vector<DWORD> Clauses;
    std::vector<unsigned char> Attributes;
    std::vector<unsigned char> CandidateList;
    DWORD Conversion;
    BOOL Open;
    std::vector<std::pair<DWORD, DWORD>> Notified;    // action, value
    std::vector<BOOL> OpenCalls;
    std::vector<std::string> SetStrings;
    bool PumpOnOpen;    // a change of the open state sends IMN_SETOPENSTATUS, as a real one does
} Fake;

LONG CopyOut(const void *data, size_t size, LPVOID buffer, DWORD length)
{
    if (length == 0) return (LONG)size;
    size_t n = size < length ? size : length;
    memcpy(buffer, data, n);
    return (LONG)n;
}

HIMC WINAPI FakeGetContext(HWND) { return FakeContext; }
BOOL WINAPI FakeReleaseContext(HWND, HIMC) { return TRUE; }
BOOL WINAPI FakeGetOpenStatus(HIMC) { return Fake.Open; }

BOOL WINAPI FakeGetConversionStatus(HIMC, LPDWORD conversion, LPDWORD sentence)
{
    *conversion = Fake.Conversion;
    *sentence = 0;
    return TRUE;
}

BOOL WINAPI FakeNotifyIME(HIMC, DWORD action, DWORD index, DWORD value)
{
    Fake.Notified.push_back({action, action == NI_COMPOSITIONSTR ? index : value});
    if (action == NI_COMPOSITIONSTR && index == CPS_CANCEL) Fake.Composition.clear();
    return TRUE;
}

BOOL WINAPI FakeSetOpenStatus(HIMC, BOOL open)
{
    Fake.OpenCalls.push_back(open);
    Fake.Open = open;
    if (Fake.PumpOnOpen) SendMessageA(GetLibraryWindow(), WM_IME_NOTIFY, IMN_SETOPENSTATUS, 0);
    return TRUE;
}

DWORD WINAPI FakeGetCandidateList(HIMC, DWORD, LPCANDIDATELIST list, DWORD size)
{
    if (Fake.CandidateList.empty()) return 0;
    if (size == 0) return (DWORD)Fake.CandidateList.size();
    DWORD n = size < Fake.CandidateList.size() ? size : (DWORD)Fake.CandidateList.size();
    memcpy(list, Fake.CandidateList.data(), n);
    return n;
}

DWORD WINAPI FakeGetCandidateListCount(HIMC, LPDWORD count)
{
    *count = Fake.CandidateList.empty() ? 0 : 1;
    return (DWORD)Fake.CandidateList.size();
}

LONG WINAPI FakeGetCompositionString(HIMC, DWORD index, LPVOID buffer, DWORD length)
{
    switch (index) {
    case GCS_COMPSTR: return CopyOut(Fake.Composition.data(), Fake.Composition.size(), buffer, length);
    case GCS_RESULTSTR: return CopyOut(Fake.Result.data(), Fake.Result.size(), buffer, length);
    case GCS_CURSORPOS: return Fake.CursorPosition;
    case GCS_COMPCLAUSE: return CopyOut(Fake.Clauses.data(), Fake.Clauses.size() * 4, buffer, length);
    case GCS_COMPATTR: return CopyOut(Fake.Attributes.data(), Fake.Attributes.size(), buffer, length);
    default: return IMM_ERROR_GENERAL;
    }
}

BOOL WINAPI FakeSetCompositionString(HIMC, DWORD, LPVOID text, DWORD length, LPVOID, DWORD)
{
    Fake.SetStrings.push_back(std::string((const char *)text, length));
    Fake.Composition.assign((const char *)text, length);
    return TRUE;
}

std::vector<unsigned char> MakeCandidateList(const std::vector<std::string> &candidates, DWORD selection)
{
    DWORD count = (DWORD)candidates.size();
    std::vector<unsigned char> list(24 + 4 * count);
    auto put = [&](size_t at, DWORD v) { memcpy(&list[at], &v, 4); };
    for (DWORD i = 0; i < count; i++) {
        put(24 + 4 * i, (DWORD)list.size());
        list.insert(list.end(), candidates[i].begin(), candidates[i].end());
        list.push_back(0);
    }
    put(0, (DWORD)list.size());
    put(8, count);
    put(12, selection);
    return list;
}

// One handle of 50 bytes, active; the input method's stand-in in the library's table.
class KeyInput : public testing::Test {
protected:
    IMM32_API SavedImm;
    int Handle = -1;
    void SetUp() override
    {
        SavedImm = SystemApi.Imm32;
        ResetDrawSettingsToDefaults();
        SelectDrawScreen(QV_SCREEN_BACK);
        SetBackgroundColour(0, 0, 0);
        ResetCharCodeBuffer();
        Handle = NewTextInput(50, 0, 0, 0, 0);
        ASSERT_NE(Handle, -1);
        ASSERT_EQ(FocusTextInput(Handle), 0);
    }
    void TearDown() override
    {
        DiscardAllTextInputs();
        SystemApi.Imm32 = SavedImm;
        Fake = FAKE_IME();
        ResetCharCodeBuffer();
    }
    void UseFakeIme(void)
    {
        IMM32_API &imm = SystemApi.Imm32;
        imm.ImmGetContext = FakeGetContext;
        imm.ImmReleaseContext = FakeReleaseContext;
        imm.ImmGetOpenStatus = FakeGetOpenStatus;
        imm.ImmGetConversionStatus = FakeGetConversionStatus;
        imm.ImmNotifyIME = FakeNotifyIME;
        imm.ImmSetOpenStatus = FakeSetOpenStatus;
        imm.ImmGetCandidateListA = FakeGetCandidateList;
        imm.ImmGetCandidateListCountA = FakeGetCandidateListCount;
        imm.ImmGetCompositionStringA = FakeGetCompositionString;
        imm.ImmSetCompositionStringA = FakeSetCompositionString;
        ImeState.Open = 1;
        Fake.Open = TRUE;
    }
    std::string Text(void)
    {
        char text[64];
        EXPECT_GE(GetTextInputString(Handle, text, sizeof(text)), 0);
        return text;
    }
    static LRESULT Send(UINT message, WPARAM wParam, LPARAM lParam)
    {
        return SendMessageA(GetLibraryWindow(), message, wParam, lParam);
    }
};

//------------------------------------------------------------------------------------------------
// Pixels
//------------------------------------------------------------------------------------------------

struct SCREEN {
    std::vector<unsigned> Pixels;
    unsigned At(int x, int y) const { return Pixels[(size_t)y * ScreenWidth + x] & 0xFFFFFF; }
    int Count(int x1, int y1, int x2, int y2, unsigned rgb) const
    {
        int n = 0;
        for (int y = y1; y < y2; y++) {
            for (int x = x1; x < x2; x++) n += At(x, y) == rgb;
        }
        return n;
    }
};

SCREEN ReadScreen(void)
{
    SCREEN screen;
    PIXEL_IMAGE image;
    EXPECT_EQ(LockScreenPixels(nullptr, &image, QV_SCREEN_BACK, 0, 1), 0);
    screen.Pixels.resize((size_t)ScreenWidth * ScreenHeight);
    for (int y = 0; y < ScreenHeight; y++) {
        memcpy(&screen.Pixels[(size_t)y * ScreenWidth], image.Pixels + (size_t)y * image.Pitch, ScreenWidth * 4);
    }
    UnlockScreenPixels();
    return screen;
}

const unsigned White = 0xFFFFFF, Black = 0, Yellow = 0xFFFF00, Red = 0xFF0000, Cyan = 0x00FFFF;

int DefaultFont(void)
{
    UpdateDefaultFont();
    return QueryDefaultFont();
}

//------------------------------------------------------------------------------------------------
// Handles
//------------------------------------------------------------------------------------------------

TEST_F(KeyInput, HandleValuesAreCheckedAndTheTableHoldsTwoHundredFiftySix)
{
    EXPECT_EQ((Handle >> 26) & 31, 9);
    EXPECT_EQ(Handle & 0xFFFF, 0);
    EXPECT_EQ(QueryTextInputState(Handle), 0);
    const int invalid[] = {-1, 0, Handle & 0xFFFF, Handle ^ (1 << 26), Handle | 0xFF, Handle + 256,
                           Handle + (1 << 16), INT_MIN, Handle | (int)0x80000000};
    for (int value : invalid) {
        SCOPED_TRACE(value);
        EXPECT_EQ(QueryTextInputState(value), -1);
        EXPECT_EQ(ResumeTextInput(value), -1);
        EXPECT_EQ(DiscardTextInput(value), -1);
        EXPECT_EQ(GetTextInputCursor(value), -1);
        EXPECT_EQ(PaintTextInput(0, 0, value), -1);
    }
    std::vector<int> handles = {Handle};
    for (int i = 1; i < TEXT_INPUT_LIMIT; i++) handles.push_back(NewTextInput(4, 0, 0, 0, 0));
    for (int h : handles) ASSERT_NE(h, -1);
    EXPECT_EQ(NewTextInput(4, 0, 0, 0, 0), -1);
    EXPECT_EQ(NewTextInput(-1, 0, 0, 0, 0), -1);
    // A discarded handle stays invalid when its slot is taken again.
    int old = handles[7];
    ASSERT_EQ(DiscardTextInput(old), 0);
    EXPECT_EQ(DiscardTextInput(old), -1);
    int again = NewTextInput(4, 0, 0, 0, 0);
    EXPECT_EQ(again & 0xFFFF, old & 0xFFFF);
    EXPECT_NE(again, old);
    EXPECT_EQ(QueryTextInputState(old), -1);
    EXPECT_EQ(QueryTextInputState(again), 0);
    // Serials run 0-1022 and start again.
    for (int i = 0; i < 1100; i++) {
        ASSERT_EQ(DiscardTextInput(again), 0);
        again = NewTextInput(4, 0, 0, 0, 0);
        ASSERT_NE(again, -1);
        ASSERT_LE((again >> 16) & 0x3FF, 1022);
    }
    EXPECT_EQ(DiscardAllTextInputs(), 0);
    EXPECT_FALSE(HasTextInputs());
    EXPECT_EQ(GetActiveTextInput(), -1);
}

//------------------------------------------------------------------------------------------------
// Keys through the system
//------------------------------------------------------------------------------------------------

void AddKey(std::vector<INPUT> &inputs, WORD key, bool up)
{
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    inputs.push_back(input);
}

void PressKeys(const std::vector<WORD> &keys, WORD modifier = 0)
{
    std::vector<INPUT> inputs;
    for (WORD key : keys) {
        if (modifier != 0) AddKey(inputs, modifier, false);
        AddKey(inputs, key, false);
        AddKey(inputs, key, true);
        if (modifier != 0) AddKey(inputs, modifier, true);
    }
    ASSERT_EQ(SendInput((UINT)inputs.size(), inputs.data(), sizeof(INPUT)), inputs.size());
}

template <typename Done> void PumpUntil(Done done)
{
    for (int i = 0; i < 300 && !done(); i++) {
        ProcessWindowMessages();
        Sleep(5);
    }
}

TEST_F(KeyInput, TypedKeysReachTheTextAndEnterEndsTheLine)
{
    ForceForegroundWindow(GetLibraryWindow(), 0);
    for (int i = 0; i < 20; i++) ProcessWindowMessages();
    FlushCharCodes();
    PressKeys({'A', 'B', 'C', VK_LEFT, VK_LEFT, VK_DELETE, VK_END, VK_RETURN, 'D'});
    PumpUntil([&] { return QueryTextInputState(Handle) == 1; });
    EXPECT_EQ(QueryTextInputState(Handle), 1);
    EXPECT_EQ(Text(), "ac");
    EXPECT_EQ(GetActiveTextInput(), -1);
    // As the test application does: go on with the same text.
    ASSERT_EQ(ResumeTextInput(Handle), 0);
    ASSERT_EQ(FocusTextInput(Handle), 0);
    PressKeys({'X'});
    PumpUntil([&] { return Text().size() == 3; });
    EXPECT_EQ(Text(), "acx");
    // Ctrl+V pastes the clipboard's printable characters only.
    ASSERT_EQ(WriteClipboardText("p\x16q\r\n\x08r"), 0);
    PressKeys({'V'}, VK_CONTROL);
    PumpUntil([&] { return Text().size() == 6; });
    EXPECT_EQ(Text(), "acxpqr");
    ProcessWindowMessages();
    EXPECT_EQ(Text(), "acxpqr");
}

//------------------------------------------------------------------------------------------------
// Drawing
//------------------------------------------------------------------------------------------------

TEST_F(KeyInput, TextIsDrawnAsTheFontDrawsItWithTheCursorAfterIt)
{
    ASSERT_EQ(SetTextInputString(Handle, "abc"), 0);
    int font = DefaultFont();
    int size = QueryFontSizeToHandle(font);
    int width = MeasureStringToHandle("abc", -1, font, 0);
    ASSERT_GT(width, 0);
    ClearScreen(nullptr);
    PrintStringToHandle(30, 20, "abc", MakeColour(255, 255, 255), font, MakeColour(0, 0, 0), 0);
    SCREEN expected = ReadScreen();
    ClearScreen(nullptr);
    ASSERT_EQ(PaintTextInput(30, 20, Handle), 0);
    SCREEN drawn = ReadScreen();
    int differ = 0, lit = 0;
    for (int y = 0; y < ScreenHeight; y++) {
        for (int x = 0; x < ScreenWidth; x++) {
            bool cursor = x >= 30 + width && x < 32 + width && y >= 20 && y < 20 + size;
            if (cursor) continue;
            differ += drawn.At(x, y) != expected.At(x, y);
            lit += drawn.At(x, y) != Black;
        }
    }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(lit, 20);
    EXPECT_EQ(drawn.Count(30 + width, 20, 32 + width, 20 + size, White), 2 * size);

    // A selection: its characters on a white box in black; a finished handle is not drawn.
    ASSERT_EQ(SetTextInputSelection(Handle, 0, 1), 0);
    ClearScreen(nullptr);
    ASSERT_EQ(PaintTextInput(30, 20, Handle), 0);
    SCREEN selected = ReadScreen();
    int a = MeasureStringToHandle("a", -1, font, 0);
    EXPECT_GT(selected.Count(30, 20, 30 + a, 20 + size, White), a * size / 2);
    EXPECT_GT(selected.Count(30, 20, 30 + a, 20 + size, Black) + selected.Count(30, 20, 30 + a, 20 + size, 0x808080), 0);
    PushCharCode('\r');
    ProcessTextInput();
    EXPECT_EQ(PaintTextInput(30, 20, Handle), -1);
}

TEST_F(KeyInput, LongTextFoldsIntoTheNextRowsOfTheDrawArea)
{
    int font = DefaultFont();
    int size = QueryFontSizeToHandle(font);
    int row = size + (size / 10) * 3;
    SetDrawClipArea(100, 100, 200, 100 + 3 * row);
    ASSERT_EQ(SetTextInputString(Handle, "0123456789012345678901234567890123456789"), 0);
    ClearScreen(nullptr);
    ASSERT_EQ(PaintTextInput(0, 0, Handle), 0);
    SCREEN screen = ReadScreen();
    for (int r = 0; r < 3; r++) EXPECT_GT(screen.Count(100, 100 + r * row, 200, 100 + r * row + size, White), 20) << r;
    EXPECT_EQ(screen.Count(0, 0, ScreenWidth, 100, White), 0);
    EXPECT_EQ(screen.Count(200, 0, ScreenWidth, ScreenHeight, White), 0);
    // Scrolled so that the cursor (at the end) stays in view: the draw start moved on.
    EXPECT_GT(GetTextInputRecord(Handle)->DrawStart, 0);
}

//------------------------------------------------------------------------------------------------
// The input method
//------------------------------------------------------------------------------------------------

TEST_F(KeyInput, ACompositionLongerThanTheBufferIsCutAndTerminated)
{
    UseFakeIme();
    Fake.Composition.assign(1500, 'k');
    Send(WM_IME_COMPOSITION, 0, GCS_COMPSTR);
    EXPECT_EQ(GetImeComposition(nullptr, 0), 1025);
    std::string kept(1100, '\0');
    EXPECT_EQ(GetImeComposition(&kept[0], (int)kept.size()), 1024);
    EXPECT_EQ(kept.c_str(), std::string(1024, 'k'));
    // Clause offsets and attributes beyond their tables are cut too.
    Fake.Clauses.assign(2000, 0);
    Fake.Attributes.assign(3000, 1);
    Send(WM_IME_COMPOSITION, 0, GCS_COMPCLAUSE | GCS_COMPATTR);
    EXPECT_EQ(ImeState.ClauseCount, IME_CLAUSE_LIMIT);
    EXPECT_EQ(ImeState.AttributeCount, IME_TEXT_SIZE);
}

TEST_F(KeyInput, TheResultOfACompositionIsTyped)
{
    UseFakeIme();
    Send(WM_IME_STARTCOMPOSITION, 0, 0);
    Fake.Composition = "かんじ";
    Send(WM_IME_COMPOSITION, 0, GCS_COMPSTR);
    char text[64];
    GetImeComposition(text, sizeof(text));
    EXPECT_STREQ(text, "かんじ");
    Fake.CandidateList = MakeCandidateList({"漢字", "感じ"}, 0);
    Send(WM_IME_NOTIFY, IMN_OPENCANDIDATE, 1);
    EXPECT_EQ(GetImeCandidateCount(), 2);
    Fake.Result = "漢字";
    Fake.Composition.clear();
    Send(WM_IME_COMPOSITION, 0, GCS_RESULTSTR);
    EXPECT_EQ(GetImeCandidateCount(), 0);    // a result ends the list
    Send(WM_IME_ENDCOMPOSITION, 0, 0);
    ProcessWindowMessages();
    EXPECT_EQ(Text(), "漢字");
    EXPECT_EQ(GetTextInputCursor(Handle), 4);
}

// A result that meets a nearly full buffer is cut between characters: the byte after it would
// otherwise join a lone lead byte.
TEST_F(KeyInput, AResultIsCutBetweenCharacters)
{
    UseFakeIme();
    while (GetCharCodeRoom() > 4) PushCharCode('x');
    Fake.Result = "a漢字";
    Send(WM_IME_COMPOSITION, 0, GCS_RESULTSTR);
    EXPECT_EQ(GetCharCodeRoom(), 1);
    PushCharCode('b');
    std::string taken;
    char bytes[2];
    for (int n; (n = PullCharCode(bytes, 1)) > 0;) taken.append(bytes, (size_t)n);
    EXPECT_EQ(taken.substr(taken.size() - 4), "a漢b");
    EXPECT_TRUE(IsCharCodeBufferEmpty());
}

TEST_F(KeyInput, TheCompositionIsDrawnWithItsClausesAndCursor)
{
    UseFakeIme();
    Fake.Composition = "かな漢字";
    Fake.Clauses = {0, 4, 8};
    Fake.Attributes = {0, 0, 0, 0, 1, 1, 1, 1};
    Fake.CursorPosition = 4;
    Send(WM_IME_STARTCOMPOSITION, 0, 0);
    ImeState.Open = 1;
    Send(WM_IME_COMPOSITION, 0, GCS_COMPSTR | GCS_CURSORPOS | GCS_COMPCLAUSE | GCS_COMPATTR);
    EXPECT_EQ(GetImeCompositionCursor(), 2);
    int font = DefaultFont();
    int size = QueryFontSizeToHandle(font);
    int first = MeasureStringToHandle("かな", -1, font, 0), second = MeasureStringToHandle("漢字", -1, font, 0);
    ClearScreen(nullptr);
    ASSERT_EQ(PaintImeComposition(20, 40, 5), 0);
    SCREEN screen = ReadScreen();
    int area = first * size;
    EXPECT_GT(screen.Count(20, 40, 20 + first, 40 + size, Yellow), area / 4);
    EXPECT_EQ(screen.Count(20, 40, 20 + first, 40 + size, Red), 0);
    EXPECT_GT(screen.Count(22 + first, 40, 20 + first + second, 40 + size, Red), second * size / 4);
    EXPECT_EQ(screen.Count(20 + first, 40, 22 + first, 40 + size, Cyan), 2 * size);
    // Underlines one pixel high below each clause, apart at the clause's edges.
    int line = 40 + size + size / 10, inset = (size / 10) * 2;
    EXPECT_EQ(screen.Count(20 + inset, line, 20 + first - inset, line + 1, White), first - 2 * inset);
    EXPECT_EQ(screen.Count(20 + first + inset, line, 20 + first + second - inset, line + 1, White),
              second - 2 * inset);
    EXPECT_EQ(screen.At(20 + first, line), Black);
    EXPECT_EQ(screen.Count(0, line + 1, ScreenWidth, ScreenHeight, White), 0);
    // Closed, it draws nothing.
    ImeState.Open = 0;
    EXPECT_EQ(PaintImeComposition(20, 40, 5), -1);
}

// The frame of the candidate window: its rows found in the column just inside its left edge.
void FindFrame(const SCREEN &screen, int column, int from, int *top, int *bottom)
{
    *top = *bottom = -1;
    for (int y = from; y < ScreenHeight; y++) {
        if (screen.At(column, y) != Yellow) continue;
        if (*top < 0) *top = y;
        *bottom = y + 1;
    }
}

TEST_F(KeyInput, CandidatePagesFollowTheSelection)
{
    UseFakeIme();
    Fake.Composition = "へん";
    Fake.CursorPosition = 4;
    Send(WM_IME_COMPOSITION, 0, GCS_COMPSTR | GCS_CURSORPOS);
    int font = DefaultFont();
    int size = QueryFontSizeToHandle(font);
    int c = size / 3, d = size / 2;
    int cursorX = 20 + MeasureStringToHandle("へん", -1, font, 0);
    const std::vector<std::string> candidates = {"変", "編", "辺", "返", "片", "偏", "遍", "篇"};
    struct {
        DWORD Selection;
        int PageStart, Lines;
        const char *CountLine;
    } cases[] = {{3, 0, 5, "4/8"}, {5, 5, 3, "6/8"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.CountLine);
        Fake.CandidateList = MakeCandidateList(candidates, k.Selection);
        Send(WM_IME_NOTIFY, IMN_CHANGECANDIDATE, 1);
        ASSERT_EQ(GetImeCandidateCount(), 8);
        EXPECT_EQ(GetImeCandidateSelection(), (int)k.Selection);
        char text[16];
        ASSERT_EQ(GetImeCandidate((int)k.Selection, text, sizeof(text)), 0);
        EXPECT_EQ(text, candidates[k.Selection]);
        Fake.Notified.clear();
        ClearScreen(nullptr);
        ASSERT_EQ(PaintImeComposition(20, 40, 5), 0);
        SCREEN screen = ReadScreen();
        // The input method is told the page; the window opens D below the composition and is
        // S x (lines + 1) + 2C high.
        std::vector<std::pair<DWORD, DWORD>> page = {{NI_SETCANDIDATE_PAGESIZE, 5},
                                                     {NI_SETCANDIDATE_PAGESTART, (DWORD)k.PageStart}};
        EXPECT_EQ(Fake.Notified, page);
        int top, bottom;
        FindFrame(screen, cursorX, 40 + size, &top, &bottom);
        EXPECT_EQ(top, 40 + size + d);
        EXPECT_EQ(bottom - top, size * (k.Lines + 1) + 2 * c);
        // The selected line is red; the count line is right-aligned under the last line.
        int selectedRow = top + c + size * ((int)k.Selection - k.PageStart);
        EXPECT_GT(screen.Count(cursorX + c, selectedRow, ScreenWidth, selectedRow + size, Red), 10);
        EXPECT_EQ(screen.Count(cursorX, top, ScreenWidth, bottom, Cyan), 0);    // no cursor with a list
        int countRow = top + c + size * k.Lines;
        EXPECT_GT(screen.Count(cursorX + c, countRow, ScreenWidth, countRow + size, White), 10);
    }
    Send(WM_IME_NOTIFY, IMN_CLOSECANDIDATE, 0);
    EXPECT_EQ(GetImeCandidateCount(), 0);
}

TEST_F(KeyInput, CandidateListsThatLieAreReadInsideTheirCopy)
{
    UseFakeIme();
    Fake.Composition = "へん";
    Send(WM_IME_COMPOSITION, 0, GCS_COMPSTR);
    std::vector<unsigned char> list = MakeCandidateList({"変", "編"}, 0);
    DWORD huge = 0x3FFFFFFF, outside = 0x7FFFFFF0;
    memcpy(&list[8], &huge, 4);     // count
    memcpy(&list[12], &huge, 4);    // selection
    memcpy(&list[28], &outside, 4);     // the second offset
    Fake.CandidateList = list;
    Send(WM_IME_NOTIFY, IMN_OPENCANDIDATE, 1);
    int count = GetImeCandidateCount();
    EXPECT_LE(24 + 4 * count, (int)list.size());
    char text[16];
    EXPECT_EQ(GetImeCandidate(0, text, sizeof(text)), 0);
    EXPECT_EQ(GetImeCandidate(1, text, sizeof(text)), -1);
    EXPECT_EQ(PaintImeComposition(20, 40, 5), 0);
    // Too short for a header: no list at all is read from it.
    Fake.CandidateList.assign(10, 0xFF);
    Send(WM_IME_NOTIFY, IMN_CHANGECANDIDATE, 1);
    EXPECT_EQ(GetImeCandidateCount(), 0);
    EXPECT_EQ(GetImeCandidateSelection(), -1);
    EXPECT_EQ(PaintImeComposition(20, 40, 5), 0);
}

TEST_F(KeyInput, TheLastHandleReturnsTheInputMethodToTheWish)
{
    UseFakeIme();
    EXPECT_EQ(ImeState.Enabled, 1);    // switched on with the first handle
    Fake.Composition = "へん";
    Send(WM_IME_COMPOSITION, 0, GCS_COMPSTR);
    Fake.CandidateList = MakeCandidateList({"変", "編"}, 0);
    Send(WM_IME_NOTIFY, IMN_OPENCANDIDATE, 1);
    ASSERT_EQ(GetImeCandidateCount(), 2);
    ASSERT_EQ(DiscardTextInput(Handle), 0);
    EXPECT_EQ(ImeState.Enabled, 0);
    EXPECT_EQ(GetImeCandidateCount(), 0);
    EXPECT_EQ(GetImeComposition(nullptr, 0), 1);
    // Wished on, the composition and list stay with the last handle; the library's end (all
    // handles) frees the list all the same.
    ASSERT_EQ(SetUseIme(1), 0);
    EXPECT_EQ(ImeState.Enabled, 1);
    Handle = NewTextInput(10, 0, 0, 0, 0);
    Send(WM_IME_NOTIFY, IMN_OPENCANDIDATE, 1);
    ASSERT_EQ(DiscardTextInput(Handle), 0);
    EXPECT_EQ(ImeState.Enabled, 1);
    EXPECT_EQ(GetImeCandidateCount(), 2);
    Handle = NewTextInput(10, 0, 0, 0, 0);
    ASSERT_EQ(DiscardAllTextInputs(), 0);
    EXPECT_EQ(GetImeCandidateCount(), 0);
    ASSERT_EQ(SetUseIme(0), 0);
    EXPECT_EQ(ImeState.Enabled, 0);
}

TEST_F(KeyInput, TheRestoreRunsOnceEvenWhenOpeningPumpsMessages)
{
    UseFakeIme();
    ImeState.Enabled = 1;
    Fake.Composition = "へんかん";
    Fake.PumpOnOpen = true;
    RequestImeRestore();
    ASSERT_EQ(ImeState.RestoreStep, 1);
    // As an application calling the service itself, outside the pump's guard.
    ProcessTextInput();
    EXPECT_EQ(Fake.OpenCalls, (std::vector<BOOL>{FALSE, TRUE, TRUE}));
    EXPECT_EQ(Fake.SetStrings, (std::vector<std::string>{"へんかん"}));
    EXPECT_EQ(Fake.Composition, "へんかん");
    EXPECT_EQ(ImeState.RestoreStep, 0);
}

TEST_F(KeyInput, ModeNamesFollowTheConversionMode)
{
    UseFakeIme();
    struct {
        DWORD Conversion;
        const char *Name;
    } cases[] = {{0x0B, "全角カタカナ"}, {0x1B, "全角カタカナ"}, {0x03, "半角カタカナ"}, {0x09, "全角ひらがな"},
                 {0x08, "全角英数"},     {0x00, "半角英数"},     {0x01, "半角英数"}};
    for (const auto &c : cases) {
        Fake.Conversion = c.Conversion;
        char name[16] = {};
        ASSERT_EQ(QueryImeModeName(name), 0);
        EXPECT_STREQ(name, c.Name) << c.Conversion;
    }
    // Drawn inside the area from a corner outside it.
    Fake.Conversion = 0x09;
    ClearScreen(nullptr);
    ASSERT_EQ(PaintImeModeName(640, 480), 0);
    SCREEN screen = ReadScreen();
    int font = DefaultFont();
    int width = MeasureStringToHandle("全角ひらがな", -1, font, 0), size = QueryFontSizeToHandle(font);
    EXPECT_GT(screen.Count(ScreenWidth - width, ScreenHeight - size - 2, ScreenWidth, ScreenHeight, 0xFFFF14), 10);
    ImeState.Open = 0;
    char name[16];
    EXPECT_EQ(QueryImeModeName(name), -1);
}

} // namespace
