// QvIme: the input method.
//
// Owns IME_STATE: whether the window's input method is on and open, the composition the window
// procedure reads from it (string, cursor, clauses, attributes), the copy of its candidate list,
// and the restore step that puts a composition back after the window was re-activated. The result
// of a composition goes into the character buffer (QvInputString) as typed bytes. Uses the Imm32
// and WINNLSEnableIME pointers of QvSystemApi (a null pointer means no input method), the window
// (QvLibrary), the message pump for the open-state change, the cursor blink, font and painter of
// QvKeyInput, the folded layout and candidate placement of QvInputString, rectangles (QvDraw), the
// fine clock, the log and the tracked heap.
#include "QvIme.h"

#include <cstring>

#include "../QvInputString.h"
#include "../QvLib.h"
#include "../QvLog.h"
#include "../QvMemory.h"
#include "../QvText.h"
#include "QvDraw.h"
#include "QvKeyInput.h"
#include "QvLibrary.h"
#include "QvSystemApi.h"
#include "QvSystemInfo.h"

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

IME_STATE ImeState;

// How long a change of the open state may take to settle in the message pump.
#define OPEN_STATUS_SETTLE_MICROSECONDS 2000
// A second bound on the pump loop in HandleOpenStatus, which ends it after this many rounds even
// if the clock has not moved on.
#define OPEN_STATUS_PUMP_LIMIT 1000
#define CANDIDATE_LINE_SIZE 512        // "n:" and a candidate, cut on a character boundary
#define CANDIDATE_PAGE_LIMIT 64        // lines of one page, whatever the caller asks for

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

static HIMC OpenContext(HWND window)
{
    // Null stands for a missing window as well as a missing Imm32 function, so callers need one
    // test only. A context that is not null has to go back through CloseContext with the same
    // window.
    if (window == nullptr || SystemApi.Imm32.ImmGetContext == nullptr) return nullptr;
    return SystemApi.Imm32.ImmGetContext(window);
}

// Accepts a null context, so the early exits can call it without a test of their own.
static void CloseContext(HWND window, HIMC context)
{
    if (context != nullptr && SystemApi.Imm32.ImmReleaseContext != nullptr) {
        SystemApi.Imm32.ImmReleaseContext(window, context);
    }
}

// Bytes the input method wrote, limited to what the buffer holds; its errors are negative.
static int ReadCompositionPart(HIMC context, DWORD part, void *buffer, int size)
{
    if (SystemApi.Imm32.ImmGetCompositionStringA == nullptr) return 0;
    // The return value is a count of bytes, and no terminator is written; callers that need a
    // string add their own.
    LONG written = SystemApi.Imm32.ImmGetCompositionStringA(context, part, buffer, (DWORD)size);
    if (written < 0) return 0;
    return written > size ? size : (int)written;
}

// Into a buffer one larger than the input method may fill, so the terminator always has room.
static int ReadCompositionText(HIMC context, char *text)
{
    memset(text, 0, IME_TEXT_SIZE + 1);
    int length = ReadCompositionPart(context, GCS_COMPSTR, text, IME_TEXT_SIZE);
    text[length] = '\0';
    return length;
}

// Empties the string and sets both counts to 0, which is enough to make the painters ignore the
// old attributes and clauses. The cursor keeps its old value; GetImeCompositionCursor hides it
// while the string is empty.
static void ClearComposition(void)
{
    ImeState.Composition[0] = '\0';
    ImeState.AttributeCount = 0;
    ImeState.ClauseCount = 0;
}

// Asks for the size first and reads into a block of that size, so a committed result longer than
// IME_TEXT_SIZE is not cut.
static void PushResultString(HIMC context)
{
    if (SystemApi.Imm32.ImmGetCompositionStringA == nullptr) return;
    LONG size = SystemApi.Imm32.ImmGetCompositionStringA(context, GCS_RESULTSTR, nullptr, 0);
    // Covers both an empty result and the negative error codes.
    if (size <= 0) return;
    char *result = (char *)MemAlloc((int)size + 1, __FILE__, __LINE__);
    if (result == nullptr) return;
    // ReadCompositionPart returns at most size, so the terminator lands at the latest in the one
    // extra byte allocated above.
    result[ReadCompositionPart(context, GCS_RESULTSTR, result, (int)size)] = '\0';
    PushTypedText(result);
    MemFree(result);
}

// The characters of the composition before byte position.
static int CountCharsBefore(const char *text, int position)
{
    int count = 0, charSet = GetCharSet();
    // With two double-byte characters and position 4, i goes 0, 2, 4 and the count is 2. A
    // position inside a character counts that character too: position 3 also gives 2.
    for (int i = 0; i < position && text[i] != '\0'; count++) i += (int)GetCharLength(text + i, charSet);
    return count;
}

// Turns the input method's byte position into a character index of ImeState.Composition, so the
// string must have been read before. The caller has already checked the function pointer.
static void ReadCompositionCursor(HIMC context)
{
    // For GCS_CURSORPOS the position is the return value itself and no buffer is filled, which is
    // why ReadCompositionPart is not used here.
    LONG position = SystemApi.Imm32.ImmGetCompositionStringA(context, GCS_CURSORPOS, nullptr, 0);
    int cursor = CountCharsBefore(ImeState.Composition, position < 0 ? 0 : (int)position);
    // A copied candidate list does not outlive a cursor move; a later candidate notification
    // copies the list again.
    if (cursor != ImeState.CompositionCursor && ImeState.CandidateList != nullptr) FreeImeCandidateList();
    ImeState.CompositionCursor = cursor;
}

// The flags are the lParam of WM_IME_COMPOSITION and tell which parts changed; a part without its
// flag keeps its earlier value. The string is read before the cursor because the cursor is counted
// in its characters.
static void ReadComposition(HWND window, LPARAM flags)
{
    HIMC context = OpenContext(window);
    if (context == nullptr || SystemApi.Imm32.ImmGetCompositionStringA == nullptr) {
        CloseContext(window, context);
        return;
    }
    if (flags & GCS_COMPSTR) ReadCompositionText(context, ImeState.Composition);
    if (flags & GCS_RESULTSTR) {
        PushResultString(context);
        // Read again after the commit, because the message may carry GCS_RESULTSTR without
        // GCS_COMPSTR. Otherwise the committed text would stay in Composition and be painted
        // although it was already pushed as typed text.
        ReadCompositionText(context, ImeState.Composition);
        FreeImeCandidateList();
    }
    if (flags & GCS_CURSORPOS) ReadCompositionCursor(context);
    if (flags & GCS_COMPCLAUSE) {
        int bytes = ReadCompositionPart(context, GCS_COMPCLAUSE, ImeState.Clauses, sizeof(ImeState.Clauses));
        // This counts offsets, not clauses: the list holds each clause's start and then the end of
        // the string. 12 bytes are 3 offsets, which bound 2 clauses.
        ImeState.ClauseCount = bytes / (int)sizeof(DWORD);
    }
    if (flags & GCS_COMPATTR) {
        // There is one attribute for each byte of the string, so attributes and text share the
        // same index.
        ImeState.AttributeCount = ReadCompositionPart(context, GCS_COMPATTR, ImeState.Attributes, IME_TEXT_SIZE);
    }
    CloseContext(window, context);
}

// Replaces the copy in ImeState with list 0 of the input method. When the size query gives 0, the
// earlier copy stays as it is.
static void ReadCandidateList(HWND window)
{
    HIMC context = OpenContext(window);
    if (context == nullptr || SystemApi.Imm32.ImmGetCandidateListA == nullptr) {
        CloseContext(window, context);
        return;
    }
    DWORD size = SystemApi.Imm32.ImmGetCandidateListA(context, 0, nullptr, 0);
    if (size != 0) {
        FreeImeCandidateList();
        // MemAlloc takes an int, so a size near or above its limit has to be refused before the
        // cast.
        if (size > 0x7FFFFFF0) {
            WriteLogFormat("漢字変換候補の取得に失敗しました  BufSize:%u", (unsigned)size);
            CloseContext(window, context);
            return;
        }
        ImeState.CandidateList = MemAlloc((int)size, __FILE__, __LINE__);
        if (ImeState.CandidateList == nullptr) {
            char text[128];
            FormatText(text, sizeof(text), "漢字変換候補を保存するメモリの確保に失敗しました( 確保しようとしたサイズ %d バイト )",
                       (int)size);
            EndWithMessage(text);
        }
        // Until this read succeeds CandidateListSize is still 0, set by the FreeImeCandidateList
        // call above.
        DWORD read = SystemApi.Imm32.ImmGetCandidateListA(context, 0, (CANDIDATELIST *)ImeState.CandidateList, size);
        if (read == 0) {
            FreeImeCandidateList();
            WriteLogFormat("漢字変換候補の取得に失敗しました  BufSize:%d", (int)size);
        } else {
            // Only what was filled is read later: the list's counts and offsets are checked against it.
            ImeState.CandidateListSize = (int)(read < size ? read : size);
        }
    }
    CloseContext(window, context);
}

// Changing the open state makes the input method send messages of its own; they are served
// before the new state is read, and a change arriving meanwhile is not handled again.
static LRESULT HandleOpenStatus(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (ImeState.InOpenStatus) return 0;
    // Set before DefWindowProcA, since that call as well as the pump below can bring another
    // open-state message back into this function.
    ImeState.InOpenStatus = 1;
    DefWindowProcA(window, message, wParam, lParam);
    unsigned long long start = GetMicrosecondCount();
    // The pump ends at the time limit, at the round limit or when ProcessWindowMessages returns
    // non-zero, whichever comes first. A start value of ~0 skips it altogether.
    for (int i = 0; i < OPEN_STATUS_PUMP_LIMIT && start != ~0ULL; i++) {
        if (GetMicrosecondCount() - start > OPEN_STATUS_SETTLE_MICROSECONDS) break;
        if (ProcessWindowMessages() != 0) break;
    }
    HIMC context = OpenContext(window);
    // Without a context or the function, Open keeps its previous value.
    if (context != nullptr && SystemApi.Imm32.ImmGetOpenStatus != nullptr) {
        ImeState.Open = SystemApi.Imm32.ImmGetOpenStatus(context) != 0;
    }
    CloseContext(window, context);
    ImeState.InOpenStatus = 0;
    return 0;
}

// Candidate notifications are answered here and do not reach DefWindowProcA; the copied list is
// what PaintCandidateWindow draws. Other notifications, apart from the open state, take the
// default path.
static LRESULT HandleImeNotify(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (wParam) {
    case IMN_CHANGECANDIDATE:
    case IMN_OPENCANDIDATE:
    case IMN_SETCANDIDATEPOS: ReadCandidateList(window); return 0;
    case IMN_CLOSECANDIDATE: FreeImeCandidateList(); return 0;
    case IMN_SETOPENSTATUS: return HandleOpenStatus(window, message, wParam, lParam);
    default: return DefWindowProcA(window, message, wParam, lParam);
    }
}

// Enabled is recorded even when there is no window or no WINNLSEnableIME, so it holds the last
// state asked for, not one read back from Windows.
static void SetImeEnabled(int enabled)
{
    HWND window = Library.MainWindow;
    if (window != nullptr && SystemApi.User32.WINNLSEnableIME != nullptr) {
        SystemApi.User32.WINNLSEnableIME(window, enabled ? TRUE : FALSE);
    }
    ImeState.Enabled = enabled;
}

//------------------------------------------------------------------------------------------------
// Internal functions: painting
//------------------------------------------------------------------------------------------------

static int Measure(const KEY_INPUT_PAINT *paint, const char *text, int length)
{
    // The length is in bytes, as in the other painting helpers.
    return paint->Painter.Measure(text, length, paint->Painter.User);
}

// Bytes of the first count characters of text.
static int BytesOfChars(const char *text, int count)
{
    // The reverse of CountCharsBefore: count 1 in a text of double-byte characters gives 2. It
    // stops at the terminator, so a count beyond the end gives the length of the whole text.
    int bytes = 0, charSet = GetCharSet();
    for (int i = 0; i < count && text[bytes] != '\0'; i++) bytes += (int)GetCharLength(text + bytes, charSet);
    return bytes;
}

// Draws a box behind each character under conversion, so it has to run before the text itself is
// painted.
static void PaintConvertingClause(const KEY_INPUT_PAINT *paint, int x, int y, const char *text, int length)
{
    int charSet = GetCharSet();
    for (int i = 0, left = x; i < length;) {
        int count = (int)GetCharLength(text + i, charSet);
        // A length of 0 would leave i unchanged and the loop would never end.
        if (count <= 0) break;
        // Widths add up character by character: the text is measured once along the way.
        int width = Measure(paint, text + i, count);
        // Attributes arrive under a flag of their own and may be fewer than the bytes of the text,
        // hence the bound. A character is judged by the attribute of its first byte.
        if (i < ImeState.AttributeCount && ImeState.Attributes[i] == ATTR_TARGET_CONVERTED) {
            FoldBox(&paint->Area, &paint->Painter, left, y, left + width, paint->Size, TEXT_PAINT_CONVERTING_BOX, 1);
        }
        left += width;
        i += count;
    }
}

// Offsets from the input method go only forward and stay inside the composition.
static void PaintClauseLines(const KEY_INPUT_PAINT *paint, int x, int y, const char *text, int length)
{
    // For size 24 the inset is 4, the line starts at y + 26 and is 2 high. Below size 10 the
    // divisions give 0, and the height is raised to 1.
    int size = paint->Size, inset = (size / 10) * 2;
    int top = y + size + size / 10, height = inset - size / 10;
    if (height <= 0) height = 1;
    for (int i = 0; i + 1 < ImeState.ClauseCount; i++) {
        DWORD from = ImeState.Clauses[i], to = ImeState.Clauses[i + 1];
        if (to > (DWORD)length) to = (DWORD)length;
        // Also drops a clause that starts beyond the text, since its end was just limited to the
        // length. x does not move for a skipped clause.
        if (from >= to) continue;
        int width = Measure(paint, text + from, (int)(to - from));
        // The inset on both sides separates neighbouring clauses: at size 24 the gap between two
        // lines is 8.
        FoldBox(&paint->Area, &paint->Painter, x + inset, top, x + width - inset, height, TEXT_PAINT_CLAUSE_LINE, 1);
        x += width;
    }
}

static void FormatCandidateLine(int index, int number, char *line)
{
    // The result of ReadCandidate is not tested; these defaults let the line be built with its
    // number alone when no text is supplied.
    const char *text = "";
    int length = 0;
    ReadCandidate(ImeState.CandidateList, ImeState.CandidateListSize, index, &text, &length);
    int prefix = FormatText(line, CANDIDATE_LINE_SIZE, "%d:", number);
    // One byte is kept for the terminator: after the prefix "1:" there is room for 509 bytes.
    int room = CANDIDATE_LINE_SIZE - 1 - prefix;
    int copied = length < room ? length : room;
    memcpy(line + prefix, text, (size_t)copied);
    line[prefix + copied] = '\0';
    if (copied < length) line[FitCutTextLength(line, (size_t)(prefix + copied), GetCharSet())] = '\0';
}

// Tells the input method which page is on screen, so that its own paging of list 0 agrees with
// what is painted.
static void NotifyCandidatePage(int perPage, int pageStart)
{
    HWND window = Library.MainWindow;
    HIMC context = OpenContext(window);
    if (context != nullptr && SystemApi.Imm32.ImmNotifyIME != nullptr) {
        SystemApi.Imm32.ImmNotifyIME(context, NI_SETCANDIDATE_PAGESIZE, 0, (DWORD)perPage);
        SystemApi.Imm32.ImmNotifyIME(context, NI_SETCANDIDATE_PAGESTART, 0, (DWORD)pageStart);
    }
    CloseContext(window, context);
}

// Works in two passes, because the window can be placed only once the widest line is known; each
// line is therefore formatted twice. perPage must be at least 1, which PaintImeComposition
// ensures, as it is a divisor here.
static void PaintCandidateWindow(const KEY_INPUT_PAINT *paint, int x, int y, int perPage)
{
    int count, selection;
    if (ReadCandidateListHeader(ImeState.CandidateList, ImeState.CandidateListSize, &count, &selection) != 0) return;
    if (count <= 0) return;
    // With perPage 10, selection 23 and 25 candidates, the page starts at 20 and has 5 lines, and
    // the counter reads "24/25".
    int pageStart = perPage * (selection / perPage);
    int lines = count - pageStart < perPage ? count - pageStart : perPage;
    char line[CANDIDATE_LINE_SIZE], countLine[32];
    FormatText(countLine, sizeof(countLine), "%d/%d", selection + 1, count);
    int countWidth = Measure(paint, countLine, TextLength(countLine));
    // Starting from the counter's width keeps the counter inside the window even when every
    // candidate is shorter.
    int widest = countWidth;
    for (int i = 0; i < lines; i++) {
        FormatCandidateLine(pageStart + i, i + 1, line);
        int width = Measure(paint, line, TextLength(line));
        if (width > widest) widest = width;
    }
    CANDIDATE_WINDOW window;
    PlaceCandidateWindow(&paint->Area, paint->Size, lines, widest, x, y, &window);
    DrawRectangle(window.Left, window.Top, window.Right, window.Bottom,
                  GetKeyInputColour(TEXT_PAINT_CANDIDATE_BACK)->Colour, 1);
    DrawRectangle(window.Left, window.Top, window.Right, window.Bottom,
                  GetKeyInputColour(TEXT_PAINT_CANDIDATE_FRAME)->Colour, 0);
    // The margin between the frame and the text, a third of the text size.
    int c = paint->Size / 3;
    for (int i = 0; i < lines; i++) {
        FormatCandidateLine(pageStart + i, i + 1, line);
        int role = pageStart + i == selection ? TEXT_PAINT_CANDIDATE_SELECTED : TEXT_PAINT_CANDIDATE;
        paint->Painter.Print(window.Left + c, window.Top + c + paint->Size * i, line, TextLength(line), role,
                             paint->Painter.User);
    }
    // The counter goes on the row below the last candidate, with its right end aligned to the end
    // of the widest line.
    paint->Painter.Print(window.Left + c + widest - countWidth, window.Top + c + paint->Size * lines, countLine,
                         TextLength(countLine), TEXT_PAINT_CANDIDATE_COUNT, paint->Painter.User);
    NotifyCandidatePage(perPage, pageStart);
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

LRESULT HandleImeMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Restarts the blink for every message that arrives here, including those only passed on to
    // DefWindowProcA.
    ResetCursorBlink();
    // From Vista on, Open also follows the start and end of a composition; on older systems only
    // the open-state notification changes it.
    int vista = SystemFacts.OsVersionCode >= OS_VISTA;
    switch (message) {
    case WM_IME_STARTCOMPOSITION:
        ImeState.CompositionCursor = 0;
        ImeState.Composing = 1;
        if (vista) ImeState.Open = 1;
        return 0;    // no composition window of the system's own
    case WM_IME_ENDCOMPOSITION:
        ClearComposition();
        ImeState.Composing = 0;
        if (vista) ImeState.Open = 0;
        return 0;
    case WM_IME_COMPOSITION: ReadComposition(window, lParam); return 0;
    case WM_IME_SETCONTEXT: return DefWindowProcA(window, message, wParam, 0);    // none of its windows
    case WM_IME_NOTIFY: return HandleImeNotify(window, message, wParam, lParam);
    default: return DefWindowProcA(window, message, wParam, lParam);
    }
}

// Clears the state but keeps whether the input method is on and whether the application wants it.
// The candidate list is freed first, because the memset would lose its pointer.
void ResetImeState(void)
{
    int enabled = ImeState.Enabled, wanted = ImeState.Wanted;
    FreeImeCandidateList();
    memset(&ImeState, 0, sizeof(ImeState));
    ImeState.Enabled = enabled;
    ImeState.Wanted = wanted;
}

// Only marks the restore, and only for an input method that is on and open; RunImeRestoreStep does
// the work later.
void RequestImeRestore(void)
{
    if (ImeState.Enabled && ImeState.Open) ImeState.RestoreStep = 1;
}

void RunImeRestoreStep(void)
{
    if (ImeState.RestoreStep == 0) return;
    // Cleared first: opening the input method pumps messages, and an activation among them must
    // not start this again half-way and lose the saved composition.
    ImeState.RestoreStep = 0;
    HWND window = Library.MainWindow;
    HIMC context = OpenContext(window);
    if (context == nullptr) return;
    char saved[IME_TEXT_SIZE + 1];
    // The text is saved before the cancel below, which discards it in the input method.
    int length = ReadCompositionText(context, saved);
    ClearComposition();
    const IMM32_API &imm = SystemApi.Imm32;
    if (imm.ImmNotifyIME != nullptr) imm.ImmNotifyIME(context, NI_COMPOSITIONSTR, CPS_CANCEL, 0);
    if (imm.ImmSetOpenStatus != nullptr) {
        // Closing first makes the opening a real change of state even if the input method already
        // counted as open.
        imm.ImmSetOpenStatus(context, FALSE);
        imm.ImmSetOpenStatus(context, TRUE);
        imm.ImmSetOpenStatus(context, TRUE);
    }
    if (length > 0 && imm.ImmSetCompositionStringA != nullptr) {
        // The length is in bytes without the terminator. An empty composition is not set again.
        imm.ImmSetCompositionStringA(context, SCS_SETSTR, saved, (DWORD)length, nullptr, 0);
    }
    CloseContext(window, context);
}

// Leaves Wanted alone, so that ReturnImeToWish can later undo the switch.
void EnableImeForKeyInput(void)
{
    if (!ImeState.Enabled) SetImeEnabled(1);
}

// Calls Windows only when the state differs from the wish. The clean-up below depends on the wish
// alone, so leftovers go even if the input method was already off.
void ReturnImeToWish(void)
{
    if (ImeState.Enabled != ImeState.Wanted) SetImeEnabled(ImeState.Wanted);
    if (!ImeState.Wanted) {
        FreeImeCandidateList();
        ClearComposition();
        ImeState.Composing = 0;
    }
}

// The library's copy is cleared first and stays cleared even if no context can be had to cancel
// the input method's own.
void CancelImeComposition(void)
{
    if (!ImeState.Enabled || !ImeState.Open) return;
    ClearComposition();
    HWND window = Library.MainWindow;
    HIMC context = OpenContext(window);
    if (context != nullptr && SystemApi.Imm32.ImmNotifyIME != nullptr) {
        SystemApi.Imm32.ImmNotifyIME(context, NI_COMPOSITIONSTR, CPS_CANCEL, 0);
    }
    CloseContext(window, context);
}

// May be called with no list. Resetting the pointer and the size together makes later readers see
// that there is none.
void FreeImeCandidateList(void)
{
    if (ImeState.CandidateList != nullptr) MemFree(ImeState.CandidateList);
    ImeState.CandidateList = nullptr;
    ImeState.CandidateListSize = 0;
}

// Applies a wish made before the window existed, when SetUseIme could only store it. The window
// comes as an argument, not from Library.MainWindow as in SetImeEnabled.
void ApplyImeWishAtWindowStart(HWND window, int startMinimised)
{
    if (SystemApi.User32.WINNLSEnableIME == nullptr) return;
    if (ImeState.Wanted) SystemApi.User32.WINNLSEnableIME(window, TRUE);
    else if (!startMinimised) SystemApi.User32.WINNLSEnableIME(window, FALSE);
    ImeState.Enabled = ImeState.Wanted;
}

//------------------------------------------------------------------------------------------------
// Public functions
//------------------------------------------------------------------------------------------------

int SetUseIme(int use)
{
    // Reduced to 0 or 1, because ReturnImeToWish compares it directly with Enabled.
    ImeState.Wanted = use != 0;
    // While text inputs exist the wish is only stored, so an input in progress does not lose the
    // input method.
    if (Library.MainWindow != nullptr && !HasTextInputs()) ReturnImeToWish();
    return 0;
}

// Gives -1 while the input method is closed. No size is passed, so textOut must have room for the
// longest name; PaintImeModeName uses 32 bytes.
int QueryImeModeName(char *textOut)
{
    if (textOut == nullptr || !ImeState.Open || SystemApi.Imm32.ImmGetConversionStatus == nullptr) return -1;
    HWND window = Library.MainWindow;
    HIMC context = OpenContext(window);
    if (context == nullptr) return -1;
    DWORD conversion = 0, sentence = 0;
    BOOL read = SystemApi.Imm32.ImmGetConversionStatus(context, &conversion, &sentence);
    CloseContext(window, context);
    if (!read) return -1;
    const char *name = "半角英数";
    // Bit 1 is native input, 2 katakana and 8 full width. The order matters: 0x0B would also pass
    // the two tests after it. A value of 0x09 fails the first two and gives full-width hiragana,
    // 0x08 gives full-width alphanumerics.
    if ((conversion & 0x0B) == 0x0B) name = "全角カタカナ";
    else if ((conversion & 3) == 3) name = "半角カタカナ";
    else if ((conversion & 9) == 9) name = "全角ひらがな";
    else if (conversion & 8) name = "全角英数";
    CopyText(textOut, name);
    return 0;
}

// Paints from back to front: the box, the converting characters, the text, the cursor, the clause
// lines and last the candidate window. An empty composition returns 0 with nothing drawn; -1 means
// the input method is off or closed, or painting could not be prepared.
int PaintImeComposition(int x, int y, int perPage)
{
    if (!ImeState.Enabled || !ImeState.Open) return -1;
    const char *text = ImeState.Composition;
    int length = TextLength(text);
    if (length == 0) return 0;
    KEY_INPUT_PAINT paint;
    if (PrepareKeyInputPaint(&paint) != 0) return -1;
    // PaintCandidateWindow divides by this value, so 0 or less must not get through.
    if (perPage < 1) perPage = 1;
    if (perPage > CANDIDATE_PAGE_LIMIT) perPage = CANDIDATE_PAGE_LIMIT;
    if (x < paint.Area.Left) x = paint.Area.Left;
    if (y < paint.Area.Top) y = paint.Area.Top;
    FoldBox(&paint.Area, &paint.Painter, x, y, x + Measure(&paint, text, length), paint.Size,
            TEXT_PAINT_COMPOSITION_BOX, 1);
    PaintConvertingClause(&paint, x, y, text, length);
    FoldTextRun(&paint.Area, &paint.Painter, x, y, text, length, TEXT_PAINT_COMPOSITION, 0, 0, paint.Size);
    // CompositionCursor counts characters while Measure wants bytes: cursor 2 in double-byte text
    // measures the first 4 bytes. The same x also positions the candidate window.
    int cursorX = x + Measure(&paint, text, BytesOfChars(text, ImeState.CompositionCursor));
    // The cursor is left out while a candidate list is held.
    if (ImeState.CandidateList == nullptr && IsCursorVisible()) {
        FoldBox(&paint.Area, &paint.Painter, cursorX, y, cursorX + 2, paint.Size, TEXT_PAINT_COMPOSITION_CURSOR, 1);
    }
    PaintClauseLines(&paint, x, y, text, length);
    if (ImeState.CandidateList != nullptr) PaintCandidateWindow(&paint, cursorX, y, perPage);
    return 0;
}

// Returns 0 in every case, including when the input method is closed and nothing is drawn.
int PaintImeModeName(int x, int y)
{
    char name[32];
    if (!ImeState.Open || QueryImeModeName(name) != 0) return 0;
    KEY_INPUT_PAINT paint;
    if (PrepareKeyInputPaint(&paint) != 0) return 0;
    int width = Measure(&paint, name, TextLength(name));
    const FOLD_AREA &area = paint.Area;
    if (x + width > area.Right) x = area.Right - width;
    // With a bottom of 480, size 24 and y 470, the name moves up to 454.
    if (y + paint.Size > area.Bottom) y = area.Bottom - paint.Size - 2;
    // The left and top limits come last, so a name too large for the area keeps its beginning
    // visible.
    if (x < area.Left) x = area.Left;
    if (y < area.Top) y = area.Top;
    paint.Painter.Print(x, y, name, TextLength(name), TEXT_PAINT_MODE_NAME, paint.Painter.User);
    return 0;
}

int GetImeComposition(char *buffer, int bufferSize)
{
    int length = TextLength(ImeState.Composition);
    // A null buffer asks for the size needed, terminator included.
    if (buffer == nullptr) return length + 1;
    if (bufferSize <= 0) return -1;
    return (int)CopyFitText(buffer, (size_t)bufferSize, ImeState.Composition, GetCharSet());
}

// Counted in characters, not bytes. The test keeps a position left over from a cleared composition
// from being reported.
int GetImeCompositionCursor(void) { return ImeState.Composition[0] != '\0' ? ImeState.CompositionCursor : 0; }

int GetImeCandidateCount(void)
{
    int count, selection;
    if (ReadCandidateListHeader(ImeState.CandidateList, ImeState.CandidateListSize, &count, &selection) != 0) return 0;
    return count;
}

// Gives -1 both when no list can be read and when the list is empty, so 0 always means the first
// candidate.
int GetImeCandidateSelection(void)
{
    int count, selection;
    if (ReadCandidateListHeader(ImeState.CandidateList, ImeState.CandidateListSize, &count, &selection) != 0) return -1;
    return count > 0 ? selection : -1;
}

// A null buffer returns the bytes needed with the terminator; a real copy returns 0, even when the
// text was cut.
int GetImeCandidate(int index, char *buffer, int bufferSize)
{
    const char *text;
    int length;
    if (ReadCandidate(ImeState.CandidateList, ImeState.CandidateListSize, index, &text, &length) != 0) return -1;
    if (buffer == nullptr) return length + 1;
    if (bufferSize <= 0) return -1;
    // With bufferSize 8 and 10 bytes of double-byte text, 7 bytes are copied; the seventh is half
    // a character, so the text is then ended at 6.
    int copied = length < bufferSize - 1 ? length : bufferSize - 1;
    memcpy(buffer, text, (size_t)copied);
    buffer[copied] = '\0';
    // Never half a character at the cut.
    if (copied < length) buffer[FitCutTextLength(buffer, (size_t)copied, GetCharSet())] = '\0';
    return 0;
}
