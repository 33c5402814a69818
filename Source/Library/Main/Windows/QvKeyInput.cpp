// QvKeyInput: key-input handles.
//
// Owns the fixed table of 256 TEXTINPUTRECORDs and their serials, the active handle, the
// key-input font and colours, the cursor blink, the service the message pump runs at the end of
// every pass, and the painting of a handle's text. Editing itself is QvInputString's; this unit gives it the clipboard (QvWindow)
// and the shift keys (QvInput). The input method (QvIme) is switched on with the first handle and back to
// the application's wish with the last. Uses the message pump (QvLibrary), the draw area, colours
// and rectangles of the drawing layer (QvDraw), the font functions, the log, the tracked heap and
// the clock.
#include "QvKeyInput.h"

#include <climits>
#include <cstring>

#include "../QvHandle.h"
#include "../QvLib.h"
#include "../QvLog.h"
#include "../QvMemory.h"
#include "../QvText.h"
#include "QvDraw.h"
#include "QvIme.h"
#include "QvInput.h"
#include "QvLibrary.h"

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

#define CURSOR_BLINK_INTERVAL 500      // milliseconds

// A slot's index goes into its handle, so records must not move while in use. Static storage
// starts zeroed, which makes every slot free with a null Text before the first reset.
static TEXTINPUTRECORD TextInputs[TEXT_INPUT_LIMIT];
// The next serial to hand out, from 0 to TEXT_INPUT_SERIAL_LIMIT inclusive.
static int SerialCounter;
// A whole handle, not a slot index, or -1 for none. It can outlive its record, so users resolve it
// through GetTextInputRecord instead of indexing the table with it.
static int ActiveTextInput = -1;
static int TextInputsExist;
static int KeyInputFont = -1;    // -1: the default font

// LastToggle is a GetLogTime value, in the same unit as Interval. With Blinking 0 the other fields
// no longer matter to UpdateCursorBlink, which then forces Visible to 1.
static struct {
    int Blinking;
    int Interval;
    int LastToggle;
    int Visible;
} CursorBlink;

static KEY_INPUT_COLOUR Colours[TEXT_INPUT_COLOUR_ROLES];
static_assert(QV_KEYINPUT_COLOUR_TEXT == TEXT_PAINT_TEXT && QV_KEYINPUT_COLOUR_MODE_NAME == TEXT_PAINT_MODE_NAME &&
                  QV_KEYINPUT_COLOUR_CANDIDATE_FRAME == TEXT_PAINT_CANDIDATE_FRAME,
              "the public colour roles are the layout's");
// Set once an application gives the composition role its colours, and cleared again only by
// ResetColours. GetEdgeColour reads it to decide whether the stored edge counts.
static int ExplicitCompositionEdge;

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

// The bits and validity rule of every handle type, with this unit's own table.
static int MakeTextInputHandle(int index, int serial) { return MakeHandleValue(HANDLE_TYPE_KEYINPUT, serial, index); }

// Hands out 0, 1, ... 1022 and then 0 again: at 1022 the next value would be 1023, above the
// limit, so the counter wraps. A slot that is reused soon therefore gets a different serial, and
// handles to its former record stop matching.
static int TakeSerial(void)
{
    int serial = SerialCounter;
    SerialCounter = SerialCounter + 1 > TEXT_INPUT_SERIAL_LIMIT ? 0 : SerialCounter + 1;
    return serial;
}

static int FindFreeRecord(void)
{
    for (int i = 0; i < TEXT_INPUT_LIMIT; i++) {
        if (!TextInputs[i].InUse) return i;
    }
    return -1;
}

static int CountRecordsInUse(void)
{
    int count = 0;
    for (const TEXTINPUTRECORD &record : TextInputs) count += record.InUse != 0;
    return count;
}

// Frees the text the record owns and zeroes the rest, which also clears InUse and so gives the
// slot back. Safe to repeat on a free slot, since its Text is null.
static void ReleaseRecord(TEXTINPUTRECORD *record)
{
    if (record->Text != nullptr) MemFree(record->Text);
    memset(record, 0, sizeof(*record));
}

static void SetColour(int role, int r, int g, int b, int er, int eg, int eb)
{
    Colours[role].Colour = MakeColour(r, g, b);
    Colours[role].Edge = MakeColour(er, eg, eb);
}

// The composition role's black edge set here is not what gets drawn: while ExplicitCompositionEdge
// is 0, GetEdgeColour puts the composition box's colour in its place.
static void ResetColours(void)
{
    SetColour(TEXT_PAINT_TEXT, 255, 255, 255, 0, 0, 0);
    SetColour(TEXT_PAINT_SELECTED, 0, 0, 0, 128, 128, 128);
    SetColour(TEXT_PAINT_SELECTION_BOX, 255, 255, 255, 0, 0, 0);
    SetColour(TEXT_PAINT_CURSOR, 255, 255, 255, 0, 0, 0);
    SetColour(TEXT_PAINT_COMPOSITION, 0, 0, 0, 0, 0, 0);
    SetColour(TEXT_PAINT_COMPOSITION_BOX, 255, 255, 0, 0, 0, 0);
    SetColour(TEXT_PAINT_CONVERTING_BOX, 255, 0, 0, 0, 0, 0);
    SetColour(TEXT_PAINT_COMPOSITION_CURSOR, 0, 255, 255, 0, 0, 0);
    SetColour(TEXT_PAINT_CLAUSE_LINE, 255, 255, 255, 0, 0, 0);
    SetColour(TEXT_PAINT_CANDIDATE, 255, 255, 255, 0, 0, 0);
    SetColour(TEXT_PAINT_CANDIDATE_SELECTED, 255, 0, 0, 0, 0, 0);
    SetColour(TEXT_PAINT_CANDIDATE_COUNT, 255, 255, 255, 0, 0, 0);
    SetColour(TEXT_PAINT_CANDIDATE_BACK, 0, 0, 0, 0, 0, 0);
    SetColour(TEXT_PAINT_CANDIDATE_FRAME, 255, 255, 0, 0, 0, 0);
    SetColour(TEXT_PAINT_MODE_NAME, 255, 255, 20, 0, 0, 0);
    ExplicitCompositionEdge = 0;
}

static int ReadClipboardForInput(char *buffer, int bufferSize) { return ReadClipboardText(buffer, bufferSize); }
static int WriteClipboardForInput(const char *text) { return WriteClipboardText(text); }

// The painter's side of the drawing: the font of the paint, the colours of the roles.
static int MeasureForPaint(const char *text, int length, void *user)
{
    // An empty or negative span has no width and never reaches the font function.
    if (length <= 0) return 0;
    int width = MeasureStringToHandle(text, length, ((KEY_INPUT_PAINT *)user)->Font, 0);
    // A failed measurement counts as zero width, so a negative result cannot pull later positions
    // to the left.
    return width < 0 ? 0 : width;
}

// With the default colours, composition text is black with a yellow edge (255, 255, 0), taken from
// its box. If only the box colour is changed the edge changes with it, until the composition role
// itself is set.
static unsigned int GetEdgeColour(int role)
{
    if (role == TEXT_PAINT_COMPOSITION && !ExplicitCompositionEdge) return Colours[TEXT_PAINT_COMPOSITION_BOX].Colour;
    return GetKeyInputColour(role)->Edge;
}

// The font functions draw terminated strings: the part is copied out first.
static void PrintForPaint(int x, int y, const char *text, int length, int role, void *user)
{
    char local[256];
    if (length <= 0) return;
    // Up to 255 bytes fit the local buffer together with the terminator; from 256 bytes on the
    // copy comes from the heap. Most short runs are thus painted without an allocation.
    char *copy = length < (int)sizeof(local) ? local : (char *)MemAlloc(length + 1, __FILE__, __LINE__);
    // Without memory this part is left undrawn; the painter has no way to report a failure.
    if (copy == nullptr) return;
    memcpy(copy, text, (size_t)length);
    copy[length] = '\0';
    PrintStringToHandle(x, y, copy, GetKeyInputColour(role)->Colour, ((KEY_INPUT_PAINT *)user)->Font,
                        GetEdgeColour(role), 0);
    if (copy != local) MemFree(copy);
}

static void BoxForPaint(int x1, int y1, int x2, int y2, int role, int fill, void *)
{
    DrawRectangle(x1, y1, x2, y2, GetKeyInputColour(role)->Colour, fill);
}

// The callbacks FeedTextInput uses for the clipboard, the shift state and the cursor, which keep
// the editing code free of direct calls into the window units.
static const TEXT_INPUT_HOST InputHost = {ReadClipboardForInput, WriteClipboardForInput, IsEitherShiftHeld,
                                          ResetCursorBlink};

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

TEXTINPUTRECORD *GetTextInputRecord(int handle)
{
    // Negative values are turned away first, so callers may pass ActiveTextInput while it is -1
    // and simply get null.
    if (handle < 0 || HandleTypeOf(handle) != HANDLE_TYPE_KEYINPUT) return nullptr;
    int index = HandleSlotOf(handle);
    if (index >= TEXT_INPUT_LIMIT) return nullptr;
    TEXTINPUTRECORD *record = &TextInputs[index];
    // The slot alone is not enough: once a record is discarded and its slot taken by another, the
    // serial tells the old handle from the new one.
    if (!record->InUse || record->Serial != HandleCheckOf(handle)) return nullptr;
    return record;
}

int GetActiveTextInput(void) { return ActiveTextInput; }

int HasTextInputs(void) { return TextInputsExist; }

// The toggle time moves to now as well, so a blinking cursor stays shown for a full interval after
// the latest reset.
void ResetCursorBlink(void)
{
    CursorBlink.Visible = 1;
    CursorBlink.LastToggle = GetLogTime();
}

// Flips at most once per call, however much time has passed, and counts the next interval from
// this call. With an interval of 500 and a last toggle at 1000, a call at 1500 changes nothing and
// one at 1501 flips the cursor.
int UpdateCursorBlink(void)
{
    if (!CursorBlink.Blinking) return CursorBlink.Visible = 1;
    int now = GetLogTime();
    if (now - CursorBlink.LastToggle > CursorBlink.Interval) {
        CursorBlink.Visible = !CursorBlink.Visible;
        CursorBlink.LastToggle = now;
    }
    return CursorBlink.Visible;
}

int IsCursorVisible(void) { return CursorBlink.Visible; }

const KEY_INPUT_COLOUR *GetKeyInputColour(int role)
{
    // An unknown role falls back to the text role, so the returned pointer is never null and
    // callers use it unchecked.
    if (role < 0 || role >= TEXT_INPUT_COLOUR_ROLES) role = TEXT_PAINT_TEXT;
    return &Colours[role];
}

int HasExplicitCompositionEdge(void) { return ExplicitCompositionEdge; }

int GetKeyInputFont(void) { return KeyInputFont; }

// On failure the paint is left unfilled and must not be used. On success the painter's user
// pointer is the paint itself, so the structure has to stay alive and in place while its painter
// is in use; a copy's painter would still refer to the original.
int PrepareKeyInputPaint(KEY_INPUT_PAINT *paint)
{
    int font = KeyInputFont;
    if (font < 0) {
        // The default font is brought up to date before it is queried, and it is looked up on each
        // paint rather than stored in KeyInputFont.
        UpdateDefaultFont();
        font = QueryDefaultFont();
    }
    int size = QueryFontSizeToHandle(font);
    if (size <= 0 || DrawSettings.Area.Empty) return -1;
    const IMAGE_RECT &rect = DrawSettings.Area.Rect;
    paint->Font = font;
    paint->Size = size;
    // The row height is the font size plus three times its whole tenths. Size 16 gives 16 + 1 * 3
    // = 19, size 24 gives 24 + 2 * 3 = 30, and a size below 10 adds nothing.
    paint->Area = {rect.Left, rect.Top, rect.Right, rect.Bottom, size + (size / 10) * 3};
    paint->Painter = {MeasureForPaint, PrintForPaint, BoxForPaint, paint};
    return 0;
}

int IsEitherShiftHeld(void) { return IsShiftKeyHeld(); }

//------------------------------------------------------------------------------------------------
// Public functions: the character buffer
//------------------------------------------------------------------------------------------------

int ResetCharCodeBuffer(void)
{
    WriteLog("文字コードバッファの初期化を行います... ");
    ClearCharCodes();
    for (TEXTINPUTRECORD &record : TextInputs) ReleaseRecord(&record);
    SerialCounter = 0;
    ActiveTextInput = -1;
    TextInputsExist = 0;
    KeyInputFont = -1;
    // Blinking is off by default: the cursor stays visible until SetKeyInputCursorBlink turns it
    // on.
    CursorBlink.Blinking = 0;
    CursorBlink.Interval = CURSOR_BLINK_INTERVAL;
    ResetCursorBlink();
    ResetImeState();
    ResetColours();
    WriteLog("完了しました\n");
    return 0;
}

int FlushCharCodes(void)
{
    // Whatever the window still holds arrives first, then all of it is dropped.
    if (ProcessWindowMessages() == 0) {
        // Stops when the buffer reports -1 or when it yields a 0 code. Whatever follows a 0, or is
        // left because the pump returned non-zero, is removed by the ClearCharCodes below.
        for (int code; (code = TakeCharCode()) != -1 && code != 0;) {
            if (code == 0xFF) WriteLog("文字バッファエラー\n");
        }
    }
    ClearCharCodes();
    CancelImeComposition();
    return 0;
}

// PumpMessages calls this with KeyInputGuard set, so a pump call made from inside the editing
// returns at once instead of feeding the same record again.
int ProcessTextInput(void)
{
    // Comes before the active-handle test because the restore step has to go on even when no
    // handle has the input.
    RunImeRestoreStep();
    if (ActiveTextInput < 0) return 0;
    TEXTINPUTRECORD *record = GetTextInputRecord(ActiveTextInput);
    if (record == nullptr) {
        ActiveTextInput = -1;    // discarded behind its back: reported once
        return -1;
    }
    if (record->Finished) return 0;
    FeedTextInput(record, &InputHost);
    // A finished handle gives up the input by itself. ResumeTextInput only clears its Finished
    // flag; to receive characters again it must go through FocusTextInput.
    if (record->Finished) ActiveTextInput = -1;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Public functions: handles
//------------------------------------------------------------------------------------------------

int NewTextInput(int maxLength, int cancelAllowed, int singleByteOnly, int numericOnly, int doubleByteOnly)
{
    // The upper bound keeps maxLength + 1 from overflowing. Zero is accepted and yields a one-byte
    // text that holds only the terminator.
    if (maxLength < 0 || maxLength > INT_MAX / 2) return WriteLog("キー入力の最大文字数が異常です\n");
    int index = FindFreeRecord();
    if (index < 0) return WriteLog("キー入力ハンドルの空きがありません\n");
    // Zeroed memory makes the text an empty string from the start. The record owns it until
    // ReleaseRecord frees it. The slot was found first, so a full table fails with nothing to
    // free.
    char *text = (char *)MemCalloc(maxLength + 1, __FILE__, __LINE__);
    if (text == nullptr) return WriteLog("キー入力の文字列を保存するメモリの確保に失敗しました\n");
    TEXTINPUTRECORD *record = &TextInputs[index];
    InitTextInputRecord(record, text, maxLength);
    record->InUse = 1;
    record->Serial = TakeSerial();
    record->CancelAllowed = cancelAllowed != 0;
    record->SingleByteOnly = singleByteOnly != 0;
    record->NumericOnly = numericOnly != 0;
    record->DoubleByteOnly = doubleByteOnly != 0;
    TextInputsExist = 1;
    EnableImeForKeyInput();
    // Characters typed before the handle existed are dropped. This runs the message pump, so the
    // record is completely set up beforehand. The new handle is not active yet: that takes
    // FocusTextInput.
    FlushCharCodes();
    return MakeTextInputHandle(index, record->Serial);
}

int FocusTextInput(int handle)
{
    // Any negative handle takes the input away from the current one, whose text and selection stay
    // as they are.
    if (handle < 0) {
        ActiveTextInput = -1;
        ResetCursorBlink();
        return 0;
    }
    TEXTINPUTRECORD *record = GetTextInputRecord(handle);
    if (record == nullptr) return WriteLog("キー入力ハンドル値が異常です\n");
    ResetCursorBlink();
    // Focusing the handle that already has the input must not flush, or characters still waiting
    // for it would be lost.
    if (handle == ActiveTextInput && !record->Finished) return 0;
    TEXTINPUTRECORD *previous = GetTextInputRecord(ActiveTextInput);
    if (previous != nullptr) ClearTextInputSelection(previous);
    // Must come before the switch: the flush pumps messages, and that pass still feeds the
    // previous handle. Were the new one already active, input meant for the old would land in it.
    // The pass may also reset ActiveTextInput to -1 when the previous input finishes, which the
    // assignment below then overrides.
    FlushCharCodes();
    ActiveTextInput = handle;
    record->Finished = 0;
    record->Cancelled = 0;
    return 0;
}

int QueryTextInputState(int handle)
{
    const TEXTINPUTRECORD *record = GetTextInputRecord(handle);
    if (record == nullptr) return -1;
    // Tested before Finished, so a cancelled input reports 2 whether or not it is also marked
    // finished. Otherwise 1 means finished, 0 still being edited, and -1 an invalid handle.
    if (record->Cancelled) return 2;
    return record->Finished ? 1 : 0;
}

int ResumeTextInput(int handle)
{
    TEXTINPUTRECORD *record = GetTextInputRecord(handle);
    if (record == nullptr) return WriteLog("キー入力ハンドル値が異常です\n");
    record->Finished = 0;
    return 0;
}

int DiscardTextInput(int handle)
{
    TEXTINPUTRECORD *record = GetTextInputRecord(handle);
    if (record == nullptr) return WriteLog("キー入力ハンドル値が異常です\n");
    // Released before the count below, which would otherwise still include this record and never
    // reach zero. The comparison with ActiveTextInput needs only the handle's value, not the
    // record.
    ReleaseRecord(record);
    if (handle == ActiveTextInput) ActiveTextInput = -1;
    if (CountRecordsInUse() == 0) {
        TextInputsExist = 0;
        ReturnImeToWish();
    }
    return 0;
}

int DiscardAllTextInputs(void)
{
    for (int i = 0; i < TEXT_INPUT_LIMIT; i++) {
        // The handle is rebuilt from slot and serial so that each record takes the normal path,
        // and the last one gives the input method back to the application's wish.
        if (TextInputs[i].InUse) DiscardTextInput(MakeTextInputHandle(i, TextInputs[i].Serial));
    }
    ActiveTextInput = -1;
    // At the library's end the input method's last list goes too, wished on or not.
    FreeImeCandidateList();
    return 0;
}

//------------------------------------------------------------------------------------------------
// Public functions: a handle's text
//------------------------------------------------------------------------------------------------

int GetTextInputString(int handle, char *buffer, int bufferSize)
{
    const TEXTINPUTRECORD *record = GetTextInputRecord(handle);
    if (record == nullptr) return WriteLog("キー入力ハンドル値が異常です\n");
    // A null buffer asks for the size needed, terminator included: a text of 3 bytes returns 4.
    if (buffer == nullptr) return record->Length + 1;
    if (bufferSize <= 0) return -1;
    return (int)CopyFitText(buffer, (size_t)bufferSize, record->Text, GetCharSet());
}

int SetTextInputString(int handle, const char *text)
{
    TEXTINPUTRECORD *record = GetTextInputRecord(handle);
    if (record == nullptr) return WriteLog("キー入力ハンドル値が異常です\n");
    if (text == nullptr) text = "";
    // The limit is the size NewTextInput allocated, MaxLength plus the terminator. Length is taken
    // from what was really copied, since a longer text is cut.
    record->Length = (int)CopyFitText(record->Text, (size_t)record->MaxLength + 1, text, GetCharSet());
    record->Cursor = record->Length;
    // The old scroll offset could lie beyond the end of a shorter text; the next paint scrolls to
    // the cursor again.
    record->DrawStart = 0;
    ClearTextInputSelection(record);
    return 0;
}

int GetTextInputCursor(int handle)
{
    const TEXTINPUTRECORD *record = GetTextInputRecord(handle);
    if (record == nullptr) return WriteLog("キー入力ハンドル値が異常です\n");
    return record->Cursor;
}

int SetTextInputCursor(int handle, int position)
{
    TEXTINPUTRECORD *record = GetTextInputRecord(handle);
    if (record == nullptr) return WriteLog("キー入力ハンドル値が異常です\n");
    if (position < 0) position = 0;
    // A selection whose two ends coincide: the cursor moves and nothing stays selected.
    SelectTextInput(record, position, position);
    return 0;
}

int SetTextInputSelection(int handle, int anchor, int end)
{
    TEXTINPUTRECORD *record = GetTextInputRecord(handle);
    if (record == nullptr) return WriteLog("キー入力ハンドル値が異常です\n");
    SelectTextInput(record, anchor, end);
    return 0;
}

int GetTextInputSelection(int handle, int *start, int *end)
{
    const TEXTINPUTRECORD *record = GetTextInputRecord(handle);
    if (record == nullptr) return WriteLog("キー入力ハンドル値が異常です\n");
    int s = -1, e = -1;
    // Both ends are set back to -1 when there is no selection, whatever the call may have written
    // to them.
    if (!GetTextInputSelectionRange(record, &s, &e)) s = e = -1;
    if (start != nullptr) *start = s;
    if (end != nullptr) *end = e;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Public functions: painting
//------------------------------------------------------------------------------------------------

int PaintTextInput(int x, int y, int handle)
{
    TEXTINPUTRECORD *record = GetTextInputRecord(handle);
    if (record == nullptr || record->Finished) return -1;
    KEY_INPUT_PAINT paint;
    if (PrepareKeyInputPaint(&paint) != 0) return -1;
    // The blink goes by the clock, so painting several handles in one frame does not make it
    // faster.
    int visible = UpdateCursorBlink();
    if (FoldStart(&paint.Area, &x, &y) != 0) return -1;
    // Can change DrawStart, so the start offset and the cursor's x are worked out only afterwards.
    ScrollTextInput(record, FoldRoom(&paint.Area, x, y), &paint.Painter);
    int start = record->DrawStart;
    int cursorX = x + MeasureForPaint(record->Text + start, record->Cursor - start, &paint);
    int active = handle == ActiveTextInput;
    // Only the active handle shows a cursor. Its box is drawn before the text, so glyphs that
    // overlap it stay on top.
    if (visible && active) {
        FoldBox(&paint.Area, &paint.Painter, cursorX, y, cursorX + 2, paint.Size, TEXT_PAINT_CURSOR, 1);
    }
    // The selection as offsets from the draw start; what lies before it is not drawn.
    int selStart = 0, selEnd = 0;
    if (GetTextInputSelectionRange(record, &selStart, &selEnd)) {
        // With a draw start of 4, a selection from 2 to 9 becomes 0 to 5, and one from 1 to 3
        // becomes 0 to 0, which is empty.
        selStart = selStart > start ? selStart - start : 0;
        selEnd = selEnd > start ? selEnd - start : 0;
    }
    FoldTextRun(&paint.Area, &paint.Painter, x, y, record->Text + start, record->Length - start, TEXT_PAINT_TEXT,
                selStart, selEnd, paint.Size);
    if (active) PaintImeComposition(cursorX, y, 5);
    return 0;
}

//------------------------------------------------------------------------------------------------
// Public functions: settings
//------------------------------------------------------------------------------------------------

int SetKeyInputFont(int font)
{
    // Every negative value is stored as -1. The handle is not checked here: one without a usable
    // size makes PrepareKeyInputPaint fail later.
    KeyInputFont = font < 0 ? -1 : font;
    return 0;
}

int SetKeyInputCursorBlink(int blink, int intervalMilliseconds)
{
    CursorBlink.Blinking = blink != 0;
    // Zero or a negative interval selects the default of 500.
    CursorBlink.Interval = intervalMilliseconds > 0 ? intervalMilliseconds : CURSOR_BLINK_INTERVAL;
    ResetCursorBlink();
    return 0;
}

int SetKeyInputColour(int role, unsigned int colour, unsigned int edgeColour)
{
    if (role < 0 || role >= TEXT_INPUT_COLOUR_ROLES) return WriteLog("キー入力の色の種類が異常です\n");
    Colours[role].Colour = colour;
    Colours[role].Edge = edgeColour;
    // Setting this role makes its edge count from now on, even if the caller passes the same value
    // as before.
    if (role == TEXT_PAINT_COMPOSITION) ExplicitCompositionEdge = 1;
    return 0;
}
