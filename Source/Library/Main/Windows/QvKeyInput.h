// QvKeyInput: key-input handles: the fixed table of 256 records, the active handle, the service
// that feeds it from the character buffer every pass of the message pump, the cursor blink, the
// key-input font and colours, and the painting of a handle's text.
#ifndef QV_KEY_INPUT_H
#define QV_KEY_INPUT_H

#include <windows.h>

#include "../QvInputString.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

#define TEXT_INPUT_LIMIT 256
#define TEXT_INPUT_SERIAL_LIMIT 1022
#define TEXT_INPUT_COLOUR_ROLES 15    // the TEXT_PAINT_ roles

// A role's colour, and the edge colour of the text drawn in it.
struct KEY_INPUT_COLOUR {
    unsigned int Colour;
    unsigned int Edge;
};

// What one paint needs: the font, its size, the draw area as rows of its line height, and the
// painter that draws in the key-input colours.
struct KEY_INPUT_PAINT {
    int Font;
    int Size;
    FOLD_AREA Area;
    TEXT_PAINTER Painter;
};

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

// The record of a valid handle, or null.
TEXTINPUTRECORD *GetTextInputRecord(int handle);
int GetActiveTextInput(void);
// 1 while any key-input handle exists.
int HasTextInputs(void);

// The cursor shows again and its blink starts over (every typed character and IME message).
void ResetCursorBlink(void);
// Advances the blink; 1 when the cursor is to be drawn.
int UpdateCursorBlink(void);
int IsCursorVisible(void);

const KEY_INPUT_COLOUR *GetKeyInputColour(int role);
// The composition's text edge follows its background unless an application chose it.
int HasExplicitCompositionEdge(void);
// The key-input font, -1 for the default font.
int GetKeyInputFont(void);

// The font, the draw area and the painter for a paint. 0, or -1 without a font or draw area.
int PrepareKeyInputPaint(KEY_INPUT_PAINT *paint);

// 1 when either shift key is held.
int IsEitherShiftHeld(void);

#endif
