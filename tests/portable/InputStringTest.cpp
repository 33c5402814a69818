// The character buffer and key-input editing: the ring's bounds and its waiting lead bytes, tables
// of typed keys against the texts and cursors they must leave, the clipboard, the limits, the
// scrolling walk over double-byte text, the folded layout through a recording painter, and
// candidate lists as the input method could hand them over (short, lying, cut).
//
// Double-byte texts are Shift-JIS bytes as Python's cp932 codec gives them: "ｱ" b1 (one byte),
// "表" 95 5c (its second byte a backslash), "メ" 83 81 (its second byte in the lead range),
// "ぁ" 82 9f.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "QvInputString.h"
#include "QvText.h"

namespace {

#define HALF_A "\xb1"
#define HYOU "\x95\x5c"
#define ME "\x83\x81"
#define SMALL_A "\x82\x9f"

// The clipboard and shift keys of a test.
std::string Clipboard;
bool ClipboardHasText;
bool Shift;

int ReadTestClipboard(char *buffer, int size)
{
    if (!ClipboardHasText) return -1;
    if (buffer == nullptr) return (int)Clipboard.size() + 1;
    size_t n = Clipboard.size() < (size_t)size - 1 ? Clipboard.size() : (size_t)size - 1;
    memcpy(buffer, Clipboard.data(), n);
    buffer[n] = '\0';
    return 0;
}

int WriteTestClipboard(const char *text)
{
    Clipboard = text;
    ClipboardHasText = true;
    return 0;
}

int IsTestShiftHeld(void) { return Shift ? 1 : 0; }

const TEXT_INPUT_HOST Host = {ReadTestClipboard, WriteTestClipboard, IsTestShiftHeld, nullptr};

// A record over its own buffer of exactly maxLength + 1 bytes.
struct Input {
    std::vector<char> Buffer;
    TEXTINPUTRECORD Record;
    explicit Input(int maxLength, int numeric = 0, int single = 0, int dbcs = 0, int cancel = 0)
        : Buffer((size_t)maxLength + 1, '\0')
    {
        InitTextInputRecord(&Record, Buffer.data(), maxLength);
        Record.NumericOnly = numeric;
        Record.SingleByteOnly = single;
        Record.DoubleByteOnly = dbcs;
        Record.CancelAllowed = cancel;
        Record.InUse = 1;
    }
    std::string Text() const { return std::string(Record.Text); }
};

// Key bytes as the window procedure stores them. "\x1d" left, "\x1c" right, shift as '^' before a
// code (held for that code only).
void Type(Input &input, const std::string &keys)
{
    ClearCharCodes();
    for (size_t i = 0; i < keys.size(); i++) {
        if (keys[i] == '^') {
            Shift = true;
            continue;
        }
        ASSERT_EQ(PushCharCode(keys[i]), 0);
        FeedTextInput(&input.Record, &Host);
        Shift = false;
    }
}

// The invariants every edit keeps.
void ExpectSound(const TEXTINPUTRECORD &r)
{
    ASSERT_GE(r.Length, 0);
    ASSERT_LE(r.Length, r.MaxLength);
    ASSERT_EQ(r.Text[r.Length], '\0');
    ASSERT_EQ(strlen(r.Text), (size_t)r.Length);
    int set = GetCharSet();
    for (int position : {r.Cursor, r.DrawStart, r.SelectAnchor, r.SelectEnd}) {
        ASSERT_GE(position, -1);
        ASSERT_LE(position, r.Length);
        if (position > 0 && position < r.Length) {
            ASSERT_NE(GetDoubleByteState(r.Text, position, set), 2) << position;
        }
    }
    ASSERT_GE(r.DrawStart, 0);
    ASSERT_GE(r.Cursor, 0);
    ASSERT_EQ(r.SelectAnchor == -1, r.SelectEnd == -1);
}

class InputString : public ::testing::Test {
  protected:
    void SetUp() override
    {
        SetCharSet(CHARSET_SHIFTJIS);
        ClearCharCodes();
        Clipboard.clear();
        ClipboardHasText = false;
        Shift = false;
    }
};

//------------------------------------------------------------------------------------------------
// The buffer
//------------------------------------------------------------------------------------------------

TEST_F(InputString, TheRingHoldsTenTwentyFourBytesAndWraps)
{
    int stored = 0;
    while (PushCharCode('x') == 0) stored++;
    EXPECT_EQ(stored, 1024);
    EXPECT_TRUE(IsCharCodeBufferFull());
    EXPECT_EQ(GetCharCodeRoom(), 0);
    for (int round = 0; round < 3000; round++) {    // read and write around the end many times
        char bytes[2];
        ASSERT_EQ(PullCharCode(bytes, 1), 1);
        ASSERT_EQ(PushCharCode((char)('a' + round % 26)), 0);
        ASSERT_EQ(PushCharCode('y'), -1);
    }
    int taken = 0;
    while (TakeCharCode() != -1) taken++;
    EXPECT_EQ(taken, 1024);
    EXPECT_TRUE(IsCharCodeBufferEmpty());
    EXPECT_EQ(GetCharCodeRoom(), 1024);
}

// Text that comes in whole (a paste, an input method's result) stops at a character boundary when
// the buffer fills, and leaves its control bytes out.
TEST_F(InputString, TypedTextFillsTheBufferWithWholeCharacters)
{
    while (GetCharCodeRoom() > 4) PushCharCode('x');
    PushTypedText("a\x08" ME ME);
    EXPECT_EQ(GetCharCodeRoom(), 1);
    char bytes[2];
    while (GetCharCodeRoom() < 1024 - 3) PullCharCode(bytes, 1);
    std::string taken;
    for (int n; (n = PullCharCode(bytes, 1)) > 0;) taken.append(bytes, (size_t)n);
    EXPECT_EQ(taken, "a" ME);    // the backspace left out, the second character no longer fitted
    EXPECT_TRUE(IsCharCodeBufferEmpty());
}

TEST_F(InputString, ALeadByteWaitsForItsTrailByte)
{
    char bytes[2] = {};
    PushCharCode('\x83');
    EXPECT_EQ(PullCharCode(bytes, 1), 0);    // not consumed
    EXPECT_FALSE(IsCharCodeBufferEmpty());
    PushCharCode('\x81');
    EXPECT_EQ(PullCharCode(bytes, 0), 2);    // peek
    EXPECT_EQ(PullCharCode(bytes, 1), 2);
    EXPECT_EQ(std::string(bytes, 2), ME);
    EXPECT_TRUE(IsCharCodeBufferEmpty());
    // Key-table codes are never lead bytes; a NUL never completes a character.
    for (char code : {'\x1d', '\x15'}) {
        PushCharCode(code);
        EXPECT_EQ(PullCharCode(bytes, 1), 1);
        EXPECT_EQ(bytes[0], code);
    }
    PushCharCode('\x83');
    PushCharCode('\0');
    EXPECT_EQ(PullCharCode(bytes, 1), 1);
    EXPECT_EQ(PullCharCode(bytes, 1), 1);
    EXPECT_EQ(bytes[0], '\0');
    // Such a lead byte is no character of its own: typed, it would join the byte after it.
    Input alone(10);
    Type(alone, "a\x1a");
    PushCharCode('\x83');
    PushCharCode('\0');
    FeedTextInput(&alone.Record, &Host);
    EXPECT_EQ(alone.Text(), "a");
    ExpectSound(alone.Record);

    // In a typed run the waiting byte is taken by the next pass.
    Input input(10);
    PushCharCode('a');
    PushCharCode('\x95');
    FeedTextInput(&input.Record, &Host);
    EXPECT_EQ(input.Text(), "a");
    PushCharCode('\x5c');
    FeedTextInput(&input.Record, &Host);
    EXPECT_EQ(input.Text(), "a" HYOU);
    EXPECT_EQ(input.Record.Cursor, 3);
}

//------------------------------------------------------------------------------------------------
// Editing
//------------------------------------------------------------------------------------------------

struct EDIT_CASE {
    const char *Name;
    int MaxLength, Numeric, Single, Dbcs, Cancel;
    const char *Keys;
    const char *Text;
    int Cursor;
    int Finished, Cancelled;
};

// \x08 backspace, \x10 delete, \x1a home, \x19 end, \x1c right, \x1d left, \r enter, \x1b escape.
const EDIT_CASE EditCases[] = {
    {"plain typing", 50, 0, 0, 0, 0, "abc", "abc", 3, 0, 0},
    {"insert in the middle", 50, 0, 0, 0, 0, "ac\x1d" "b", "abc", 2, 0, 0},
    {"backspace over a double-byte char", 50, 0, 0, 0, 0, "a" ME "\x08", "a", 1, 0, 0},
    {"backspace over a backslash trail", 50, 0, 0, 0, 0, HYOU HYOU "\x08", HYOU, 2, 0, 0},
    {"left over a lead-range trail", 50, 0, 0, 0, 0, ME ME "\x1d" "a", ME "a" ME, 3, 0, 0},
    {"right over double-byte chars", 50, 0, 0, 0, 0, SMALL_A HALF_A "\x1a\x1c\x1c" "z", SMALL_A HALF_A "z", 4, 0, 0},
    {"delete at the cursor", 50, 0, 0, 0, 0, "a" HYOU "b\x1a\x1c\x10", "ab", 1, 0, 0},
    {"delete at the end does nothing", 50, 0, 0, 0, 0, "ab\x10", "ab", 2, 0, 0},
    {"home and end", 50, 0, 0, 0, 0, "bc\x1a" "a\x19" "d", "abcd", 4, 0, 0},
    {"shift+left twice selects bc, x replaces it", 50, 0, 0, 0, 0, "abc^\x1d^\x1dx", "ax", 2, 0, 0},
    {"shift+home then backspace", 50, 0, 0, 0, 0, "abc\x1d^\x1a\x08", "c", 0, 0, 0},
    {"shift+end then delete", 50, 0, 0, 0, 0, "a" ME "b\x1a\x1c^\x19\x10", "a", 1, 0, 0},
    {"the 51st byte removes the last character", 5, 0, 0, 0, 0, "abcde\x1a" "z", "zabcd", 1, 0, 0},
    {"typed at the end of a full input", 5, 0, 0, 0, 0, "abcdef", "abcdf", 5, 0, 0},
    {"double-byte into a full input removes a whole char", 5, 0, 0, 0, 0, "a" ME HYOU SMALL_A, "a" ME SMALL_A, 5, 0, 0},
    {"double-byte after a full single-byte run", 3, 0, 0, 0, 0, "abc" ME, "a" ME, 3, 0, 0},
    {"a char longer than the input (maximum 1)", 1, 0, 0, 0, 0, "a" HYOU, "a", 1, 0, 0},
    {"maximum 0 takes nothing", 0, 0, 0, 0, 0, "a" ME "b", "", 0, 0, 0},
    {"numeric: digits, one leading minus, one point", 20, 1, 0, 0, 0, "1-2.3.4a" ME "\x1a-\x1a-", "-12.34", 0, 0, 0},
    {"single-byte only", 20, 0, 1, 0, 0, "a" ME "b" HALF_A, "ab" HALF_A, 3, 0, 0},
    {"double-byte only", 20, 0, 0, 1, 0, "a" ME "b" HYOU, ME HYOU, 4, 0, 0},
    {"enter finishes", 20, 0, 0, 0, 0, "ab\rcd", "ab", 2, 1, 0},
    {"escape ignored without cancelling", 20, 0, 0, 0, 0, "ab\x1b" "c", "abc", 3, 0, 0},
    {"escape cancels when allowed", 20, 0, 0, 0, 1, "ab\x1b" "c", "ab", 2, 1, 1},
    {"tab, up, down, page keys and Ctrl+A insert nothing", 20, 0, 0, 0, 0, "a\t\x1e\x1f\x15\x17\x01\x7f" "b", "ab",
     2, 0, 0},
};

TEST_F(InputString, KeysEditTheText)
{
    for (const EDIT_CASE &c : EditCases) {
        SCOPED_TRACE(c.Name);
        Input input(c.MaxLength, c.Numeric, c.Single, c.Dbcs, c.Cancel);
        Type(input, c.Keys);
        EXPECT_EQ(input.Text(), c.Text);
        EXPECT_EQ(input.Record.Cursor, c.Cursor);
        EXPECT_EQ(input.Record.Finished, c.Finished);
        EXPECT_EQ(input.Record.Cancelled, c.Cancelled);
        ExpectSound(input.Record);
    }
}

TEST_F(InputString, SelectionSurvivesCopyAndCutRemovesIt)
{
    Input input(20);
    Type(input, "a" ME "bc\x1a\x1c^\x1c^\x1c\x03");    // select ME b, copy
    EXPECT_EQ(Clipboard, ME "b");
    int start, end;
    ASSERT_TRUE(GetTextInputSelectionRange(&input.Record, &start, &end));
    EXPECT_EQ(start, 1);
    EXPECT_EQ(end, 4);
    EXPECT_EQ(input.Record.SelectAnchor, 1);
    Clipboard.clear();
    Type(input, "\x18");    // cut
    EXPECT_EQ(Clipboard, ME "b");
    EXPECT_EQ(input.Text(), "ac");
    EXPECT_EQ(input.Record.Cursor, 1);
    EXPECT_EQ(input.Record.SelectAnchor, -1);
    Clipboard = "keep";
    Type(input, "\x03\x18");    // nothing selected: the clipboard stays
    EXPECT_EQ(Clipboard, "keep");
    Type(input, "^\x1c^\x10");    // shift+delete with a selection cuts
    EXPECT_EQ(Clipboard, "c");
    EXPECT_EQ(input.Text(), "a");
}

TEST_F(InputString, PasteInsertsPrintableCharactersOnly)
{
    struct {
        const char *Clip;
        const char *Text;
    } cases[] = {
        {"ab\r\ncd", "abcd"},
        // A pasted Ctrl+V would paste again for ever; pasted Backspace, Escape or Enter would edit.
        {"x\x16y", "xy"},
        {"p\x08q\x1b\r\x03" "r", "pqr"},
        {"\x1d\x1c\x01z", "z"},
        {ME "a" HYOU, ME "a" HYOU},
        {"end\x83", "end"},    // a lone lead byte at the end
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Clip);
        Input input(50);
        Clipboard = c.Clip;
        ClipboardHasText = true;
        Type(input, "\x16");
        EXPECT_EQ(input.Text(), c.Text);
        EXPECT_TRUE(IsCharCodeBufferEmpty());
        ExpectSound(input.Record);
    }
    // Nothing on the clipboard: nothing happens; a long clipboard is cut by the buffer, whole
    // characters only.
    Input input(2000);
    ClipboardHasText = false;
    Type(input, "\x16");
    EXPECT_EQ(input.Text(), "");
    Clipboard.assign(3001, 'a');
    for (size_t i = 1; i + 1 < Clipboard.size(); i += 2) Clipboard.replace(i, 2, ME);
    ClipboardHasText = true;
    Type(input, "\x16");
    EXPECT_GT(input.Record.Length, 1000);
    EXPECT_LE(input.Record.Length, 1024);
    ExpectSound(input.Record);
}

TEST_F(InputString, RandomEditsKeepTheRecordSound)
{
    const char *pieces[] = {"a", "-", ".", "5", HALF_A, HYOU, ME, SMALL_A, "\x08", "\x10", "\x1a", "\x19",
                            "\x1c", "\x1d", "\x03", "\x16", "\x18", "^\x1c", "^\x1d", "^\x1a", "^\x10"};
    std::mt19937 random(7);
    for (int run = 0; run < 300; run++) {
        Input input((int)(random() % 9), random() % 5 == 0, random() % 5 == 0, random() % 5 == 0, 1);
        ClipboardHasText = random() % 2 == 0;
        Clipboard = "z" ME "\r\n";
        for (int step = 0; step < 40; step++) {
            Type(input, pieces[random() % (sizeof(pieces) / sizeof(pieces[0]))]);
            ExpectSound(input.Record);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

//------------------------------------------------------------------------------------------------
// Scrolling and the folded layout
//------------------------------------------------------------------------------------------------

struct PaintCall {
    char Kind;    // 'p' print, 'b' box
    int X, Y, X2, Y2, Role;
    std::string Text;
    bool operator==(const PaintCall &o) const
    {
        return Kind == o.Kind && X == o.X && Y == o.Y && X2 == o.X2 && Y2 == o.Y2 && Role == o.Role && Text == o.Text;
    }
};

void PrintTo(const PaintCall &c, std::ostream *os)
{
    *os << c.Kind << "(" << c.X << "," << c.Y << "," << c.X2 << "," << c.Y2 << " r" << c.Role << " '" << c.Text << "')";
}

std::vector<PaintCall> Calls;

// Every byte 8 pixels wide.
int MeasureEight(const char *, int length, void *) { return length < 0 ? 0 : 8 * length; }
void RecordPrint(int x, int y, const char *text, int length, int role, void *)
{
    Calls.push_back({'p', x, y, 0, 0, role, std::string(text, (size_t)length)});
}
void RecordBox(int x1, int y1, int x2, int y2, int role, int, void *) { Calls.push_back({'b', x1, y1, x2, y2, role, ""}); }

const TEXT_PAINTER Painter = {MeasureEight, RecordPrint, RecordBox, nullptr};

TEST_F(InputString, TheDrawStartWalksBackByWholeCharacters)
{
    struct {
        const char *Text;
        int Cursor, Room, DrawStart;
    } cases[] = {
        {ME "a", 3, 16, 2},              // the byte two before the cursor (81) looks like a lead byte
        {ME ME "a", 5, 16, 4},
        {ME ME "a", 5, 24, 2},
        {HYOU "ab", 4, 16, 2},
        {"a" ME ME, 5, 16, 3},
        {"abc", 3, 100, 0},              // all of it fits: from the start
        {"abcdefgh", 8, 40, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Text);
        Input input(20);
        strcpy(input.Record.Text, c.Text);
        input.Record.Length = (int)strlen(c.Text);
        input.Record.Cursor = c.Cursor;
        ScrollTextInput(&input.Record, c.Room, &Painter);
        EXPECT_EQ(input.Record.DrawStart, c.DrawStart);
        ExpectSound(input.Record);
    }
    // A cursor before the draw start pulls it back; typing keeps the cursor in view.
    Input input(50);
    for (int i = 0; i < 30; i++) Type(input, ME);
    ScrollTextInput(&input.Record, 80, &Painter);
    EXPECT_EQ(input.Record.DrawStart, 40);
    EXPECT_LE(MeasureEight(nullptr, input.Record.Cursor - input.Record.DrawStart, nullptr), 80);
    Type(input, "\x1a\x1c");
    ScrollTextInput(&input.Record, 80, &Painter);
    EXPECT_EQ(input.Record.DrawStart, 2);
}

TEST_F(InputString, FoldedTextContinuesOnTheNextRow)
{
    FOLD_AREA area = {10, 20, 50, 100, 16};    // 40 wide, 5 rows
    int x = 0, y = 0;
    ASSERT_EQ(FoldStart(&area, &x, &y), 0);
    EXPECT_EQ(x, 10);
    EXPECT_EQ(y, 20);
    x = 95, y = 30;
    ASSERT_EQ(FoldStart(&area, &x, &y), 0);
    EXPECT_EQ(x, 15);
    EXPECT_EQ(y, 62);
    EXPECT_EQ(FoldRoom(&area, 10, 20), 200);
    EXPECT_EQ(FoldRoom(&area, 30, 84), 20);
    FOLD_AREA empty = {10, 20, 10, 100, 16};
    EXPECT_EQ(FoldStart(&empty, &x, &y), -1);

    // Plain: drawn again one row lower, shifted by the area's width, while it runs past the edge.
    Calls.clear();
    FoldTextRun(&area, &Painter, 30, 20, "abcdefghij", 10, TEXT_PAINT_TEXT, 0, 0, 16);
    std::vector<PaintCall> plain = {{'p', 30, 20, 0, 0, TEXT_PAINT_TEXT, "abcdefghij"},
                                    {'p', -10, 36, 0, 0, TEXT_PAINT_TEXT, "abcdefghij"},
                                    {'p', -50, 52, 0, 0, TEXT_PAINT_TEXT, "abcdefghij"}};
    EXPECT_EQ(Calls, plain);

    // Selected: per character, the crossing one drawn on both rows with its box.
    Calls.clear();
    FoldTextRun(&area, &Painter, 34, 20, "a" ME "b", 4, TEXT_PAINT_TEXT, 1, 3, 16);
    std::vector<PaintCall> selected = {
        {'p', 34, 20, 0, 0, TEXT_PAINT_TEXT, "a"},
        {'b', 42, 20, 58, 36, TEXT_PAINT_SELECTION_BOX, ""},
        {'p', 42, 20, 0, 0, TEXT_PAINT_SELECTED, ME},
        {'b', 2, 36, 18, 52, TEXT_PAINT_SELECTION_BOX, ""},
        {'p', 2, 36, 0, 0, TEXT_PAINT_SELECTED, ME},
        {'p', 18, 36, 0, 0, TEXT_PAINT_TEXT, "b"},
    };
    EXPECT_EQ(Calls, selected);

    // A box past the edge goes on at the left edge.
    Calls.clear();
    FoldBox(&area, &Painter, 40, 20, 100, 16, TEXT_PAINT_COMPOSITION_BOX, 1);
    std::vector<PaintCall> boxes = {{'b', 40, 20, 50, 36, TEXT_PAINT_COMPOSITION_BOX, ""},
                                    {'b', 10, 36, 50, 52, TEXT_PAINT_COMPOSITION_BOX, ""},
                                    {'b', 10, 52, 20, 68, TEXT_PAINT_COMPOSITION_BOX, ""}};
    EXPECT_EQ(Calls, boxes);
    // Far past the bottom nothing runs on for ever.
    Calls.clear();
    FoldBox(&area, &Painter, 10, 20, INT_MAX / 2, 16, 0, 1);
    EXPECT_LE(Calls.size(), 6u);
}

//------------------------------------------------------------------------------------------------
// Candidate lists
//------------------------------------------------------------------------------------------------

std::vector<unsigned char> MakeList(const std::vector<std::string> &candidates, uint32_t selection)
{
    uint32_t count = (uint32_t)candidates.size();
    std::vector<unsigned char> list(24 + 4 * count);
    auto put = [&](size_t at, uint32_t v) { memcpy(&list[at], &v, 4); };
    for (uint32_t i = 0; i < count; i++) {
        put(24 + 4 * i, (uint32_t)list.size());
        list.insert(list.end(), candidates[i].begin(), candidates[i].end());
        list.push_back(0);
    }
    put(0, (uint32_t)list.size());
    put(8, count);
    put(12, selection);
    return list;
}

TEST_F(InputString, CandidateListsAreReadInsideTheirCopy)
{
    std::vector<unsigned char> list = MakeList({"表", "ひょう", "ｈｙｏｕ"}, 1);
    int count = -1, selection = -1;
    ASSERT_EQ(ReadCandidateListHeader(list.data(), (int)list.size(), &count, &selection), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(selection, 1);
    const char *text;
    int length;
    ASSERT_EQ(ReadCandidate(list.data(), (int)list.size(), 1, &text, &length), 0);
    EXPECT_EQ(std::string(text, (size_t)length), "ひょう");
    EXPECT_EQ(ReadCandidate(list.data(), (int)list.size(), 3, &text, &length), -1);
    EXPECT_EQ(ReadCandidate(list.data(), (int)list.size(), -1, &text, &length), -1);

    // A copy shorter than the list: counts, offsets and strings are cut to it.
    EXPECT_EQ(ReadCandidateListHeader(list.data(), 23, &count, &selection), -1);
    ASSERT_EQ(ReadCandidateListHeader(list.data(), 28, &count, &selection), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(selection, 0);
    EXPECT_EQ(ReadCandidate(list.data(), 28, 0, &text, &length), -1);    // its string lies beyond
    int cut = (int)list.size() - 3;
    ASSERT_EQ(ReadCandidate(list.data(), cut, 2, &text, &length), 0);
    EXPECT_EQ(text + length, (const char *)list.data() + cut);
    // A list that claims a huge count or selection, or offsets outside itself.
    uint32_t huge = 0x40000000;
    memcpy(&list[8], &huge, 4);
    memcpy(&list[12], &huge, 4);
    ASSERT_EQ(ReadCandidateListHeader(list.data(), (int)list.size(), &count, &selection), 0);
    EXPECT_LE(24 + 4 * count, (int)list.size());
    EXPECT_EQ(selection, count - 1);
    memcpy(&list[24], &huge, 4);
    EXPECT_EQ(ReadCandidate(list.data(), (int)list.size(), 0, &text, &length), -1);
}

TEST_F(InputString, TheCandidateWindowOpensBelowAboveOrInside)
{
    FOLD_AREA area = {0, 0, 640, 480, 20};
    CANDIDATE_WINDOW w;
    // Size 16: C 5, D 8; 5 lines: E = 16 * 7 + 10 = 122.
    PlaceCandidateWindow(&area, 16, 5, 100, 30, 40, &w);
    EXPECT_EQ(w.Left, 30);
    EXPECT_EQ(w.Right, 140);
    EXPECT_EQ(w.Top, 64);
    EXPECT_EQ(w.Bottom, 170);
    PlaceCandidateWindow(&area, 16, 5, 100, 600, 400, &w);    // above, and in from the right
    EXPECT_EQ(w.Bottom, 392);
    EXPECT_EQ(w.Top, 286);
    EXPECT_EQ(w.Right, 640);
    EXPECT_EQ(w.Left, 530);
    FOLD_AREA small = {0, 0, 200, 130, 20};
    PlaceCandidateWindow(&small, 16, 5, 100, 0, 60, &w);      // room neither way: up by the overflow
    EXPECT_EQ(w.Bottom, 130);
    EXPECT_EQ(w.Top, 24);
    FOLD_AREA tiny = {0, 0, 200, 60, 20};
    PlaceCandidateWindow(&tiny, 16, 5, 100, 0, 10, &w);       // not even that: top stays inside
    EXPECT_EQ(w.Top, 0);
}

} // namespace
