// QvInputString: the character buffer and the editing of key-input text.
//
// Owns the process-wide ring of typed bytes (the window procedure and the input method push into
// it, the active key input pulls from it), the key-input record and what one typed character or
// editing code does to it (cursor, selection, limits, clipboard), the horizontal scrolling of its
// draw start, the folded layout that draws a line across the draw area in several rows, the
// placement of the candidate window and the reading of a candidate list the input method handed
// over. Platform-free: the clipboard, the shift keys, text widths and drawing are reached through
// the small callback tables below, so that the host build tests it. Uses QvText for the
// double-byte rules of the current character set.
#ifndef QV_INPUT_STRING_H
#define QV_INPUT_STRING_H

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

#define CHAR_CODE_BUFFER_SIZE 1025    // a ring: holds at most 1024 bytes

// The one-byte editing codes of the character buffer.
enum {
    INPUTCODE_COPY = 3,
    INPUTCODE_BACKSPACE = 8,
    INPUTCODE_TAB = 9,
    INPUTCODE_ENTER = 13,
    INPUTCODE_DELETE = 16,
    INPUTCODE_PAGEDOWN = 21,
    INPUTCODE_PASTE = 22,
    INPUTCODE_PAGEUP = 23,
    INPUTCODE_CUT = 24,
    INPUTCODE_END = 25,
    INPUTCODE_HOME = 26,
    INPUTCODE_ESCAPE = 27,
    INPUTCODE_RIGHT = 28,
    INPUTCODE_LEFT = 29,
    INPUTCODE_UP = 30,
    INPUTCODE_DOWN = 31,
};

// One key-input line. Positions are byte offsets into Text and always fall on character
// boundaries; Text holds MaxLength + 1 bytes and a NUL at Length.
struct TEXTINPUTRECORD {
    int InUse;
    int Serial;           // the handle's 10-bit serial
    int Finished;         // Enter (or an allowed Escape) ended the input
    int Cancelled;        // Escape ended it
    int Length;
    int MaxLength;
    int SelectAnchor;     // -1: nothing selected
    int SelectEnd;        // the selection's moving end, -1: nothing selected
    int DrawStart;        // first byte shown (horizontal scrolling)
    int Cursor;
    char *Text;           // owned by the record's owner
    int CancelAllowed;
    int SingleByteOnly;
    int NumericOnly;
    int DoubleByteOnly;
};

// What editing needs from the platform. ReadClipboard and WriteClipboard behave as
// ReadClipboardText and WriteClipboardText; any entry may be null (no clipboard, no shift).
struct TEXT_INPUT_HOST {
    int (*ReadClipboard)(char *buffer, int bufferSize);
    int (*WriteClipboard)(const char *text);
    int (*IsShiftHeld)(void);
    void (*OnCharacter)(void);    // every character taken from the buffer (the cursor blink)
};

// Drawing for the folded layout. Colour roles are the caller's (TEXT_PAINT_...). Measure gives the
// width in pixels of the first length bytes of text (negative counts as 0).
struct TEXT_PAINTER {
    int (*Measure)(const char *text, int length, void *user);
    void (*Print)(int x, int y, const char *text, int length, int colourRole, void *user);
    void (*Box)(int x1, int y1, int x2, int y2, int colourRole, int fill, void *user);
    void *User;
};

// The colour roles the layout hands to TEXT_PAINTER.
enum {
    TEXT_PAINT_TEXT,             // text and its edge
    TEXT_PAINT_SELECTED,         // selected text and its edge
    TEXT_PAINT_SELECTION_BOX,    // the selection's background
    TEXT_PAINT_CURSOR,
    TEXT_PAINT_COMPOSITION,      // composition text and its edge
    TEXT_PAINT_COMPOSITION_BOX,
    TEXT_PAINT_CONVERTING_BOX,   // the clause being converted
    TEXT_PAINT_COMPOSITION_CURSOR,
    TEXT_PAINT_CLAUSE_LINE,
    TEXT_PAINT_CANDIDATE,        // a candidate that is not selected
    TEXT_PAINT_CANDIDATE_SELECTED,
    TEXT_PAINT_CANDIDATE_COUNT,  // the "n/m" line
    TEXT_PAINT_CANDIDATE_BACK,
    TEXT_PAINT_CANDIDATE_FRAME,
    TEXT_PAINT_MODE_NAME,
};

// The draw area as rows: a line that runs past Right goes on at Left, LineHeight lower.
struct FOLD_AREA {
    int Left, Top, Right, Bottom;
    int LineHeight;
};

// Where the candidate window goes.
struct CANDIDATE_WINDOW {
    int Left, Top, Right, Bottom;
};

//------------------------------------------------------------------------------------------------
// The character buffer
//------------------------------------------------------------------------------------------------

// Empty, both positions at 0.
void ClearCharCodes(void);
// 0, or -1 when the buffer is full (the byte is dropped).
int PushCharCode(char code);
int IsCharCodeBufferFull(void);
int IsCharCodeBufferEmpty(void);
// Bytes the buffer can still take.
int GetCharCodeRoom(void);
// Text that comes in whole (pasted, or the input method's result) into the buffer as typed
// characters: printable ones only, so that a control byte in it never acts as an editing code (a
// pasted Ctrl+V would paste for ever), and never half a character: what no longer fits is dropped
// at a character boundary.
void PushTypedText(const char *text);
// One character into twoBytes (1 or 2 bytes; the count returned), or 0 when the buffer is empty or
// a lead byte still waits for its trail byte (which then stays stored). consume 0 peeks.
int PullCharCode(char *twoBytes, int consume);
// The oldest byte, or -1 when none is stored.
int TakeCharCode(void);

//------------------------------------------------------------------------------------------------
// Editing
//------------------------------------------------------------------------------------------------

// A fresh record over text (maxLength + 1 bytes, zeroed by the caller): empty, nothing selected.
void InitTextInputRecord(TEXTINPUTRECORD *record, char *text, int maxLength);

// Bytes of the character at / before position of text (0 at the ends).
int GetCharLengthAt(const char *text, int length, int position);
int GetCharLengthBefore(const char *text, int position);

// Clears the selection (no text changes).
void ClearTextInputSelection(TEXTINPUTRECORD *record);
// Selects from anchor to end (clamped to the text, moved back to character boundaries; equal
// values or -1 clear it); the cursor goes to end.
void SelectTextInput(TEXTINPUTRECORD *record, int anchor, int end);
// The selection as start <= end, or 0 when there is none.
int GetTextInputSelectionRange(const TEXTINPUTRECORD *record, int *start, int *end);
void DeleteTextInputSelection(TEXTINPUTRECORD *record);

// One character of count bytes (1, or 2 for a double-byte character) or one editing code applied
// to the record. host may be null. 1 when the input is now finished, else 0.
int ApplyTextInputChar(TEXTINPUTRECORD *record, const char *bytes, int count, const TEXT_INPUT_HOST *host);

// Takes characters out of the buffer into the record until the buffer is empty (or holds a lone
// lead byte) or the input is finished. The number of characters taken.
int FeedTextInput(TEXTINPUTRECORD *record, const TEXT_INPUT_HOST *host);

// The draw start that keeps the cursor inside room pixels.
void ScrollTextInput(TEXTINPUTRECORD *record, int room, const TEXT_PAINTER *painter);

//------------------------------------------------------------------------------------------------
// The folded layout
//------------------------------------------------------------------------------------------------

// The first row's start for (x, y): raised to the area's left and top, then moved a row down for
// every area width it lies at or past the right edge. 0, or -1 for an area without width or rows.
int FoldStart(const FOLD_AREA *area, int *x, int *y);
// The pixels a line starting at (x, y) can show in the rows down to the bottom.
int FoldRoom(const FOLD_AREA *area, int x, int y);
// A box from x1 to x2, height rows of pixels from y, continued on the next rows where it passes
// the right edge.
void FoldBox(const FOLD_AREA *area, const TEXT_PAINTER *painter, int x1, int y, int x2, int height, int role,
             int fill);
// The first length bytes of text from (x, y), continued on the next rows. Bytes from selStart to
// selEnd (offsets into text; selStart >= selEnd: none) get a box of the given size and the
// selected colours. The pen's x after the last character (before any folding) is returned.
int FoldTextRun(const FOLD_AREA *area, const TEXT_PAINTER *painter, int x, int y, const char *text, int length,
               int role, int selStart, int selEnd, int boxHeight);

//------------------------------------------------------------------------------------------------
// Candidate lists
//------------------------------------------------------------------------------------------------

// The candidate list that the input method copied into list (size bytes): its count and
// selection, 0, or -1 when the header does not fit. The count is cut to the offsets that fit.
int ReadCandidateListHeader(const void *list, int size, int *count, int *selection);
// Candidate index's bytes (not terminated when the list ends first) and their length, 0, or -1.
int ReadCandidate(const void *list, int size, int index, const char **text, int *length);

// The window for lines candidate lines of size pixels (widest line width pixels) opening below
// the composition at (x, y); moved above it or up when it does not fit the area.
void PlaceCandidateWindow(const FOLD_AREA *area, int size, int lines, int width, int x, int y,
                          CANDIDATE_WINDOW *window);

#endif
