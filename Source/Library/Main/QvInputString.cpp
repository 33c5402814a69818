// QvInputString: the character buffer and the editing of key-input text.
//
// Owns the ring of typed bytes, the editing rules of a key-input record, its scrolling, the folded
// layout and the reading of candidate lists. Platform-free: uses QvText's double-byte rules, the
// tracked heap for the clipboard's text, and the caller's callback tables for everything else.
#include "QvInputString.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "QvMemory.h"
#include "QvText.h"

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

// Empty when the positions are equal, full when Write is one behind Read.
static unsigned char CharCodes[CHAR_CODE_BUFFER_SIZE];
// CharCodeRead is the slot of the oldest stored byte and CharCodeWrite the slot the next byte goes
// into; both wrap from 1024 to 0. One slot stays unused, because a ring filled to the last slot
// would have equal positions and look empty.
static int CharCodeWrite, CharCodeRead;

// A bound for the folded layout's rows, whatever the area says.
#define FOLD_ROW_LIMIT 4096

// The fixed part of a CANDIDATELIST: size, style, count, selection, page start, page size.
#define CANDIDATE_HEADER_SIZE 24

//------------------------------------------------------------------------------------------------
// Internal functions: the buffer
//------------------------------------------------------------------------------------------------

static int NextRingPosition(int position) { return (position + 1) % CHAR_CODE_BUFFER_SIZE; }

// The key-table codes are editing keys, never the first half of a character.
static int IsKeyTableCode(unsigned char code) { return code >= INPUTCODE_PAGEDOWN && code <= INPUTCODE_DOWN; }

//------------------------------------------------------------------------------------------------
// Internal functions: editing
//------------------------------------------------------------------------------------------------

static int HasSelection(const TEXTINPUTRECORD *record)
{
    // Equal ends count as no selection. Shift moves can bring the end back to the anchor; the
    // anchor is then kept, so the next Shift move still extends from the same place.
    return record->SelectAnchor >= 0 && record->SelectEnd >= 0 && record->SelectAnchor != record->SelectEnd;
}

static int IsShiftHeld(const TEXT_INPUT_HOST *host)
{
    return host != nullptr && host->IsShiftHeld != nullptr && host->IsShiftHeld() != 0;
}

// Positions that edits moved off a character boundary or past the end are pulled back.
static int SnapToBoundary(const TEXTINPUTRECORD *record, int position)
{
    if (position > record->Length) position = record->Length;
    if (position < 0) position = 0;
    // State 2 marks the second byte of a double-byte character. With such a character at bytes 3
    // and 4, position 4 goes back to 3. The clamping above has to come first, so that the test
    // looks inside the text.
    if (position > 0 && GetDoubleByteState(record->Text, position, GetCharSet()) == 2) position--;
    return position;
}

static void KeepDrawStartValid(TEXTINPUTRECORD *record)
{
    record->DrawStart = SnapToBoundary(record, record->DrawStart);
}

// Closes the gap and shortens the text, but leaves Cursor, SelectAnchor, SelectEnd and DrawStart
// alone: the callers have to put those right.
static void RemoveBytes(TEXTINPUTRECORD *record, int at, int count)
{
    // The extra byte in the count carries the NUL along. With Length 5, at 1 and count 2, three
    // bytes move: the two that remain behind the gap and the terminator.
    memmove(record->Text + at, record->Text + at + count, (size_t)(record->Length - at - count + 1));
    record->Length -= count;
}

static void CopySelection(const TEXTINPUTRECORD *record, const TEXT_INPUT_HOST *host)
{
    int start, end;
    if (host == nullptr || host->WriteClipboard == nullptr) return;
    if (!GetTextInputSelectionRange(record, &start, &end)) return;
    // The selected bytes, terminated in place for the moment of the copy.
    char saved = record->Text[end];
    // WriteClipboard takes a terminated string and no length, so the byte after the selection
    // gives way to a NUL and is put back right after the call. When the selection reaches Length,
    // that byte is the text's own NUL. During the callback the record's text looks cut off here.
    record->Text[end] = '\0';
    host->WriteClipboard(record->Text + start);
    record->Text[end] = saved;
}

static void RemoveCharAtCursor(TEXTINPUTRECORD *record)
{
    int count = GetCharLengthAt(record->Text, record->Length, record->Cursor);
    if (count > 0) RemoveBytes(record, record->Cursor, count);
}

static void HandleBackspace(TEXTINPUTRECORD *record)
{
    if (HasSelection(record)) {
        DeleteTextInputSelection(record);
        return;
    }
    // There is nothing to delete here, but an anchor with an equal end may still be set. Left in
    // place, it would turn into a selection from an outdated offset at the next Shift move.
    ClearTextInputSelection(record);
    if (record->Cursor <= 0) return;
    int count = GetCharLengthBefore(record->Text, record->Cursor);
    // The cursor moves first, since the bytes to remove then start at it and it already stands
    // where the text closes up.
    record->Cursor -= count;
    RemoveBytes(record, record->Cursor, count);
}

static void HandleCut(TEXTINPUTRECORD *record, const TEXT_INPUT_HOST *host)
{
    if (!HasSelection(record)) return;
    // The copy has to come before the deletion, which removes the bytes and forgets the range.
    CopySelection(record, host);
    DeleteTextInputSelection(record);
}

static void HandleDelete(TEXTINPUTRECORD *record, const TEXT_INPUT_HOST *host)
{
    // Shift matters only when there is a selection: it turns the deletion into a cut. Without one,
    // the character at the cursor goes and the cursor stays.
    if (!HasSelection(record)) {
        ClearTextInputSelection(record);
        RemoveCharAtCursor(record);
    } else if (IsShiftHeld(host)) {
        HandleCut(record, host);
    } else {
        DeleteTextInputSelection(record);
    }
}

void PushTypedText(const char *text)
{
    int charSet = GetCharSet();
    for (int i = 0; text[i] != '\0';) {
        unsigned char byte = (unsigned char)text[i];
        if (IsLeadByte(byte, charSet)) {
            if (text[i + 1] == '\0') return;    // a lone lead byte at the end
            // Room for both bytes is checked before either is pushed. Otherwise the lead byte
            // could take the last free place and later pair up with whatever byte is pushed next.
            if (GetCharCodeRoom() < 2) return;
            PushCharCode(text[i]);
            PushCharCode(text[i + 1]);
            i += 2;
            continue;
        }
        // Control bytes are skipped and the text goes on behind them, while a full ring ends the
        // whole push. The byte is compared unsigned, so single-byte characters from 0x80 up count
        // as printable.
        if (byte >= 0x20 && byte != 0x7F && PushCharCode(text[i]) != 0) return;
        i++;
    }
}

// The pasted text goes into the ring, not into the record. FeedTextInput then takes it out like
// typed characters, so the limits and the numeric, single-byte and double-byte rules hold for it
// too. It lines up behind bytes already waiting.
static void HandlePaste(const TEXT_INPUT_HOST *host)
{
    if (host == nullptr || host->ReadClipboard == nullptr) return;
    // The first call, without a buffer, only asks for the size; the second one fills the buffer.
    int size = host->ReadClipboard(nullptr, 0);    // the terminator included
    if (size <= 0) return;
    char *text = (char *)MemAlloc(size, __FILE__, __LINE__);
    if (text == nullptr) return;
    if (host->ReadClipboard(text, size) != -1) {
        text[size - 1] = '\0';
        PushTypedText(text);
    }
    MemFree(text);
}

// Shift extends the selection from where the cursor was; without it the selection goes.
static void MoveCursorTo(TEXTINPUTRECORD *record, int position, int shift)
{
    if (shift) {
        // Only the first Shift move sets the anchor, and it needs the cursor from before the move,
        // so Cursor is written last. From cursor 4, two Shift+Left steps over single bytes give
        // anchor 4 and end 3, then end 2.
        if (record->SelectAnchor < 0) record->SelectAnchor = record->Cursor;
        record->SelectEnd = position;
    } else {
        ClearTextInputSelection(record);
    }
    record->Cursor = position;
}

static int AcceptsNumeric(const TEXTINPUTRECORD *record, const char *bytes, int count)
{
    if (count != 1) return 0;
    char c = bytes[0];
    if (c >= '0' && c <= '9') return 1;
    // One sign, and only in front.
    if (c == '-') return record->Cursor == 0 && record->Text[0] != '-';
    // The search covers the whole text, so "1.5" takes no second point wherever the cursor stands.
    if (c == '.') return memchr(record->Text, '.', (size_t)record->Length) == nullptr;
    return 0;
}

// A lone lead byte in the text would swallow the byte after it: such a character is no character.
static int IsWholeCharacter(const char *bytes, int count)
{
    int lead = IsLeadByte((unsigned char)bytes[0], GetCharSet());
    return count == 1 ? !lead : lead && bytes[1] != '\0';
}

static void TypeCharacter(TEXTINPUTRECORD *record, const char *bytes, int count)
{
    // The selection goes before the character is checked, so a refused character deletes it as
    // well. The numeric check thus sees the text without the selection: a '.' typed over a
    // selected '.' is accepted.
    DeleteTextInputSelection(record);
    if (!IsWholeCharacter(bytes, count)) return;
    if (record->NumericOnly && !AcceptsNumeric(record, bytes, count)) return;
    if (record->SingleByteOnly && count == 2) return;
    if (record->DoubleByteOnly && count == 1) return;
    // A character longer than the whole input can never fit: no amount of room made for it helps.
    if (count > record->MaxLength) return;
    // A full input doesn't refuse the character but drops whole characters from its end. With
    // MaxLength 4, text "abcd" and the cursor at 1, typing X drops the d and gives "aXbc"; with
    // the cursor at 4 it gives "abcX". The check above guarantees that the loop ends, at the
    // latest with an empty text.
    while (record->Length + count > record->MaxLength) {
        int last = GetCharLengthBefore(record->Text, record->Length);
        record->Length -= last;
        record->Text[record->Length] = '\0';
        if (record->Cursor > record->Length) record->Cursor = record->Length;
    }
    char *at = record->Text + record->Cursor;
    // The tail moves together with its NUL. The loop above has kept Length + count within
    // MaxLength, so the terminator still fits into the MaxLength + 1 bytes.
    memmove(at + count, at, (size_t)(record->Length - record->Cursor + 1));
    memcpy(at, bytes, (size_t)count);
    record->Cursor += count;
    record->Length += count;
}

// 1 when the code ended the input.
static int ApplyEditingCode(TEXTINPUTRECORD *record, unsigned char code, const TEXT_INPUT_HOST *host)
{
    int shift = IsShiftHeld(host);
    switch (code) {
    case INPUTCODE_COPY: CopySelection(record, host); return 0;
    case INPUTCODE_BACKSPACE: HandleBackspace(record); return 0;
    case INPUTCODE_ENTER: record->Finished = 1; return 1;
    case INPUTCODE_DELETE: HandleDelete(record, host); return 0;
    // This only fills the ring. The record changes when the pasted characters are pulled from it.
    case INPUTCODE_PASTE: HandlePaste(host); return 0;
    case INPUTCODE_CUT: HandleCut(record, host); return 0;
    case INPUTCODE_END: MoveCursorTo(record, record->Length, shift); return 0;
    case INPUTCODE_HOME: MoveCursorTo(record, 0, shift); return 0;
    case INPUTCODE_ESCAPE:
        if (!record->CancelAllowed) return 0;
        // Finished is set as well, because that is what stops FeedTextInput; Cancelled tells this
        // end apart from Enter.
        record->Cancelled = 1;
        record->Finished = 1;
        return 1;
    case INPUTCODE_RIGHT:
        // At the end of the text the move is skipped altogether, so Right without Shift leaves a
        // selection standing there. Home and End clear it even when the cursor does not move. Left
        // does the same as Right at position 0.
        if (record->Cursor < record->Length) {
            MoveCursorTo(record, record->Cursor + GetCharLengthAt(record->Text, record->Length, record->Cursor), shift);
        }
        return 0;
    case INPUTCODE_LEFT:
        if (record->Cursor > 0) {
            MoveCursorTo(record, record->Cursor - GetCharLengthBefore(record->Text, record->Cursor), shift);
        }
        return 0;
    default: return 0;    // tab, up, down, the page keys and the other control bytes
    }
}

// Every control byte counts as an editing code, also those without an action, so that
// ApplyEditingCode swallows them and none gets into the text.
static int IsEditingCode(unsigned char code) { return code < 0x20 || code == 0x7F; }

//------------------------------------------------------------------------------------------------
// Internal functions: candidate lists
//------------------------------------------------------------------------------------------------

static uint32_t ReadListWord(const void *list, int offset)
{
    // Copied bytewise, since the list comes as a plain byte block whose alignment is not known.
    uint32_t value;
    memcpy(&value, (const unsigned char *)list + offset, sizeof(value));
    return value;
}

// The bytes of the list that may be read: the copy's size, or less when the list says so.
static int GetListLimit(const void *list, int size)
{
    // The list's first word is its own size. A value below the header's 24 bytes or not below the
    // copy's size is disregarded, and the copy's size holds. The caller must have checked that the
    // header is there.
    uint32_t own = ReadListWord(list, 0);
    return own >= CANDIDATE_HEADER_SIZE && own < (uint32_t)size ? (int)own : size;
}

//------------------------------------------------------------------------------------------------
// Functions: the character buffer
//------------------------------------------------------------------------------------------------

void ClearCharCodes(void) { CharCodeWrite = CharCodeRead = 0; }

int IsCharCodeBufferFull(void) { return NextRingPosition(CharCodeWrite) == CharCodeRead; }

int IsCharCodeBufferEmpty(void) { return CharCodeWrite == CharCodeRead; }

int GetCharCodeRoom(void)
{
    // Adding the ring's size keeps the difference from going negative once Write has wrapped. With
    // Write 3 and Read 1020, (3 - 1020 + 1025) % 1025 gives 8 stored bytes, and the room is 1016.
    int stored = (CharCodeWrite - CharCodeRead + CHAR_CODE_BUFFER_SIZE) % CHAR_CODE_BUFFER_SIZE;
    return CHAR_CODE_BUFFER_SIZE - 1 - stored;
}

int PushCharCode(char code)
{
    // A full ring refuses the new byte. Storing it would move Write onto Read, and the whole
    // content would count as empty.
    if (IsCharCodeBufferFull()) return -1;
    CharCodes[CharCodeWrite] = (unsigned char)code;
    CharCodeWrite = NextRingPosition(CharCodeWrite);
    return 0;
}

int TakeCharCode(void)
{
    if (IsCharCodeBufferEmpty()) return -1;
    // A raw byte, with no regard to character halves: after a lead byte taken this way, its trail
    // byte is next in the ring. The bytes are unsigned, so the result is 0 to 255 and cannot be
    // mistaken for -1.
    int code = CharCodes[CharCodeRead];
    CharCodeRead = NextRingPosition(CharCodeRead);
    return code;
}

int PullCharCode(char *twoBytes, int consume)
{
    if (IsCharCodeBufferEmpty()) return 0;
    int read = CharCodeRead;
    unsigned char first = CharCodes[read];
    int next = NextRingPosition(read);
    int count = 1;
    if (!IsKeyTableCode(first) && IsLeadByte(first, GetCharSet())) {
        // Nothing is consumed here even when consume is set, so the lead byte is found again once
        // its trail byte has been pushed.
        if (next == CharCodeWrite) return 0;    // the trail byte is still to come
        // A NUL never completes a character: the lead byte then stands alone.
        if (CharCodes[next] != 0) {
            twoBytes[1] = (char)CharCodes[next];
            next = NextRingPosition(next);
            count = 2;
        }
    }
    twoBytes[0] = (char)first;
    if (consume) CharCodeRead = next;
    return count;
}

//------------------------------------------------------------------------------------------------
// Functions: editing
//------------------------------------------------------------------------------------------------

void InitTextInputRecord(TEXTINPUTRECORD *record, char *text, int maxLength)
{
    memset(record, 0, sizeof(*record));
    record->Text = text;
    record->MaxLength = maxLength;
    // Offset 0 is a valid anchor, so the zeroed record needs -1 here to mean that nothing is
    // selected.
    record->SelectAnchor = -1;
    record->SelectEnd = -1;
}

int GetCharLengthAt(const char *text, int length, int position)
{
    if (position < 0 || position >= length) return 0;
    return (int)GetCharLength(text + position, GetCharSet());
}

int GetCharLengthBefore(const char *text, int position)
{
    if (position <= 0) return 0;
    // The byte before position 1 is the first of the text, which cannot be a second half.
    if (position == 1) return 1;
    return GetDoubleByteState(text, position - 1, GetCharSet()) == 2 ? 2 : 1;
}

void ClearTextInputSelection(TEXTINPUTRECORD *record)
{
    record->SelectAnchor = -1;
    record->SelectEnd = -1;
}

void SelectTextInput(TEXTINPUTRECORD *record, int anchor, int end)
{
    if (anchor < 0 || end < 0) {
        ClearTextInputSelection(record);
        return;
    }
    // Both ends are snapped before they are compared, since different offsets can fall on the same
    // boundary. With a double-byte character at bytes 3 and 4, anchor 3 and end 4 both become 3:
    // the cursor goes there and nothing is selected.
    anchor = SnapToBoundary(record, anchor);
    end = SnapToBoundary(record, end);
    record->Cursor = end;
    if (anchor == end) {
        ClearTextInputSelection(record);
        return;
    }
    record->SelectAnchor = anchor;
    record->SelectEnd = end;
}

int GetTextInputSelectionRange(const TEXTINPUTRECORD *record, int *start, int *end)
{
    if (!HasSelection(record)) return 0;
    int a = record->SelectAnchor, b = record->SelectEnd;
    *start = a < b ? a : b;
    *end = a < b ? b : a;
    return 1;
}

void DeleteTextInputSelection(TEXTINPUTRECORD *record)
{
    int start, end;
    if (GetTextInputSelectionRange(record, &start, &end)) {
        record->Cursor = start;
        RemoveBytes(record, start, end - start);
    }
    ClearTextInputSelection(record);
    // This only keeps the draw start within the shortened text. After an edit, ApplyTextInputChar
    // also moves it back to a character boundary.
    if (record->DrawStart > record->Length) record->DrawStart = record->Length;
}

int ApplyTextInputChar(TEXTINPUTRECORD *record, const char *bytes, int count, const TEXT_INPUT_HOST *host)
{
    int finished = 0;
    // Only a single byte can be an editing code; two bytes are taken as one character. Any other
    // count changes no text.
    if (count == 1 && IsEditingCode((unsigned char)bytes[0])) {
        finished = ApplyEditingCode(record, (unsigned char)bytes[0], host);
    } else if (count == 1 || count == 2) {
        TypeCharacter(record, bytes, count);
    }
    KeepDrawStartValid(record);
    return finished;
}

int FeedTextInput(TEXTINPUTRECORD *record, const TEXT_INPUT_HOST *host)
{
    int taken = 0;
    char bytes[2];
    // Finished is tested before each pull, so whatever was typed behind an Enter stays in the
    // ring. Editing codes count as taken characters too. Since a paste refills the ring during
    // this loop, its text is taken in the same call.
    while (!record->Finished) {
        int count = PullCharCode(bytes, 1);
        if (count == 0) break;
        taken++;
        if (host != nullptr && host->OnCharacter != nullptr) host->OnCharacter();
        if (ApplyTextInputChar(record, bytes, count, host)) break;
    }
    return taken;
}

void ScrollTextInput(TEXTINPUTRECORD *record, int room, const TEXT_PAINTER *painter)
{
    const char *text = record->Text;
    void *user = painter->User;
    KeepDrawStartValid(record);
    // Text that fits as a whole, with more than 4 pixels to spare, is shown from its start, which
    // also undoes an earlier scroll after deletions.
    if (painter->Measure(text, record->Length, user) + 4 < room) {
        record->DrawStart = 0;
    } else if (record->Cursor < record->DrawStart) {
        record->DrawStart = record->Cursor;
    } else if (painter->Measure(text + record->DrawStart, record->Cursor - record->DrawStart, user) > room) {
        // Back from the cursor by whole characters, each found by walking from the text's start: a
        // trail byte may look like a lead byte.
        int start = record->Cursor;
        // Takes in characters before the cursor as long as they fit. With characters 10 pixels
        // wide, room 35 and the cursor at 8, widths 10, 20 and 30 fit and 40 does not, so the
        // start becomes 5. If not even one character fits, the start is the cursor itself.
        while (start > 0) {
            int previous = start - GetCharLengthBefore(text, start);
            if (painter->Measure(text + previous, record->Cursor - previous, user) > room) break;
            start = previous;
        }
        record->DrawStart = start;
    }
}

//------------------------------------------------------------------------------------------------
// Functions: the folded layout
//------------------------------------------------------------------------------------------------

int FoldStart(const FOLD_AREA *area, int *x, int *y)
{
    long long width = (long long)area->Right - area->Left;
    if (width <= 0 || area->LineHeight <= 0 || area->Bottom <= area->Top) return -1;
    long long fx = *x < area->Left ? area->Left : *x;
    long long fy = *y < area->Top ? area->Top : *y;
    if (fx >= area->Right) {
        // With Left 0, Right 100, LineHeight 20 and x 250, rows is 150 / 100 + 1 = 2: x becomes 50
        // and y grows by 40. An x exactly at Right gives one row and lands on Left.
        long long rows = (fx - area->Right) / width + 1;
        fx -= rows * width;
        fy += rows * area->LineHeight;
    }
    *x = (int)fx;
    *y = fy > INT_MAX ? INT_MAX : (int)fy;
    return 0;
}

int FoldRoom(const FOLD_AREA *area, int x, int y)
{
    long long width = (long long)area->Right - area->Left;
    if (width <= 0 || area->LineHeight <= 0) return 0;
    // Whole rows from y down to the bottom, the current one included. It adds only what is left of
    // its width; each further row adds a full one. In an area of 0 to 100 both ways with
    // LineHeight 20, (30, 40) gives 3 rows and 70 + 200 = 270 pixels.
    long long rows = ((long long)area->Bottom - y) / area->LineHeight;
    long long room = (long long)area->Right - x;
    if (rows > 0) room += width * (rows - 1);
    if (room > INT_MAX) return INT_MAX;
    return room < 0 ? 0 : (int)room;
}

void FoldBox(const FOLD_AREA *area, const TEXT_PAINTER *painter, int x1, int y, int x2, int height, int role,
             int fill)
{
    int width = area->Right - area->Left;
    if (width <= 0 || area->LineHeight <= 0) return;
    // Each row draws the part of the box inside the area, then the box moves one width left and
    // one line down. In an area from 0 to 100, a box from 80 to 230 becomes 80 to 100, 0 to 100
    // and 0 to 30.
    for (int row = 0; row < FOLD_ROW_LIMIT && x1 < x2; row++) {
        int left = x1 < area->Left ? area->Left : x1;
        int right = x2 > area->Right ? area->Right : x2;
        if (left < right) painter->Box(left, y, right, y + height, role, fill, painter->User);
        if (x2 <= area->Right || y >= area->Bottom) break;
        x1 -= width;
        x2 -= width;
        y += area->LineHeight;
    }
}

static int FoldPlainString(const FOLD_AREA *area, const TEXT_PAINTER *painter, int x, int y, const char *text,
                           int length, int role)
{
    int width = area->Right - area->Left;
    int advance = painter->Measure(text, length, painter->User);
    if (advance < 0) advance = 0;
    painter->Print(x, y, text, length, role, painter->User);
    // The whole string is printed again for each row, one area width further left, so that each
    // row shows its next stretch. In an area from 0 to 100, a string 150 wide at x 80 is printed
    // at 80, -20 and -120. The parts outside the area are handed to Print as well.
    for (int row = 0, px = x, py = y; row < FOLD_ROW_LIMIT && px + advance > area->Right; row++) {
        px -= width;
        py += area->LineHeight;
        if (py >= area->Bottom) break;
        painter->Print(px, py, text, length, role, painter->User);
    }
    return x + advance;
}

static void PrintSelectable(const TEXT_PAINTER *painter, int x, int y, const char *text, int count, int advance,
                            int role, int selected, int boxHeight)
{
    // The box has to be drawn before the text, which it would otherwise cover.
    if (selected) {
        painter->Box(x, y, x + advance, y + boxHeight, TEXT_PAINT_SELECTION_BOX, 1, painter->User);
        role = TEXT_PAINT_SELECTED;
    }
    painter->Print(x, y, text, count, role, painter->User);
}

int FoldTextRun(const FOLD_AREA *area, const TEXT_PAINTER *painter, int x, int y, const char *text, int length,
               int role, int selStart, int selEnd, int boxHeight)
{
    int width = area->Right - area->Left;
    if (width <= 0 || area->LineHeight <= 0 || length <= 0) return x;
    // Without a selection the string is measured and printed in one piece; only a selection needs
    // the walk character by character below.
    if (selStart >= selEnd) return FoldPlainString(area, painter, x, y, text, length, role);
    for (int i = 0; i < length && y < area->Bottom;) {
        int count = (int)GetCharLength(text + i, GetCharSet());
        if (count <= 0) break;
        if (i + count > length) count = length - i;
        int advance = painter->Measure(text + i, count, painter->User);
        if (advance < 0) advance = 0;
        if (x >= area->Right) {
            x -= width;
            y += area->LineHeight;
            if (y >= area->Bottom) break;
        }
        int selected = i >= selStart && i < selEnd;
        PrintSelectable(painter, x, y, text + i, count, advance, role, selected, boxHeight);
        // A character across the right edge is printed twice, its remainder showing at the start
        // of the next row. In an area from 0 to 100, one 16 wide at 92 is printed again at -8, and
        // the next one follows at 8.
        if (x + advance > area->Right) {
            x -= width;
            y += area->LineHeight;
            if (y < area->Bottom) PrintSelectable(painter, x, y, text + i, count, advance, role, selected, boxHeight);
        }
        x += advance;
        i += count;
    }
    return x;
}

//------------------------------------------------------------------------------------------------
// Functions: candidate lists
//------------------------------------------------------------------------------------------------

int ReadCandidateListHeader(const void *list, int size, int *count, int *selection)
{
    if (list == nullptr || size < CANDIDATE_HEADER_SIZE) return -1;
    int limit = GetListLimit(list, size);
    uint32_t listed = ReadListWord(list, 8);
    // The candidates' offsets, 4 bytes each, follow the header. A list of 40 readable bytes has
    // room for (40 - 24) / 4 = 4 of them, so a listed count of 10 is cut to 4.
    uint32_t fitting = (uint32_t)(limit - CANDIDATE_HEADER_SIZE) / 4;
    *count = (int)(listed < fitting ? listed : fitting);
    // A selection past the end becomes the last candidate, and an empty list gives 0. The
    // comparison is unsigned, so huge values are caught too.
    uint32_t chosen = ReadListWord(list, 12);
    *selection = *count == 0 ? 0 : (int)(chosen < (uint32_t)*count ? chosen : (uint32_t)*count - 1);
    return 0;
}

int ReadCandidate(const void *list, int size, int index, const char **text, int *length)
{
    int count, selection;
    if (ReadCandidateListHeader(list, size, &count, &selection) != 0) return -1;
    if (index < 0 || index >= count) return -1;
    int limit = GetListLimit(list, size);
    // The index has been checked against the cut count, so this word lies within the readable
    // bytes. The offset it holds counts from the start of the list.
    uint32_t offset = ReadListWord(list, CANDIDATE_HEADER_SIZE + 4 * index);
    if (offset >= (uint32_t)limit) return -1;
    const char *bytes = (const char *)list + offset;
    // The search stops at the limit; without a NUL the candidate runs up to there. The text
    // returned points into the list and is valid only as long as the list is.
    const void *end = memchr(bytes, 0, (size_t)limit - offset);
    *text = bytes;
    *length = end != nullptr ? (int)((const char *)end - bytes) : limit - (int)offset;
    return 0;
}

void PlaceCandidateWindow(const FOLD_AREA *area, int size, int lines, int width, int x, int y,
                          CANDIDATE_WINDOW *window)
{
    // c is the margin inside the window and d the gap to the composition. For size 18 and 5 lines,
    // c is 6, d is 9 and e is 138: the window spans y + 27 to y + 147.
    int c = size / 3, d = size / 2;
    int e = size * (lines + 2) + 2 * c;
    int top = y + size + d, bottom = y + e + d;
    if (bottom > area->Bottom) {
        // Tests the top the window would have above the composition. In the example that is y -
        // 129, and the shift of 138 + 18 = 156 puts the window at y - 129 to y - 9. Without that
        // room it slides up just far enough to end at the area's bottom.
        int roomAbove = y - 2 * c - size * (lines + 1) - d >= area->Top;
        int shift = roomAbove ? e + 2 * d : bottom - area->Bottom;
        // Fitting neither way, it keeps its top inside the area and runs past the bottom instead.
        if (!roomAbove && top - shift < area->Top) shift = top - area->Top > 0 ? top - area->Top : 0;
        top -= shift;
        bottom -= shift;
    }
    int right = x + width + 2 * c, left = x;
    // A window too far right is moved left and keeps its width. With size 18, width 90, x 600 and
    // the area's right edge at 640, the right side would be 702; it becomes 640 and the left side
    // 538.
    if (right > area->Right) {
        right = area->Right;
        left = right - 2 * c - width;
    }
    window->Left = left;
    window->Top = top;
    window->Right = right;
    window->Bottom = bottom;
}
