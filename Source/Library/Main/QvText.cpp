// QvText: the library's own text helpers for double-byte character sets.
//
// Every walk goes one character at a time from the start of the text and stops at the terminator,
// also when a lead byte stands right before it (cut copies and user text end that way).
#include "QvText.h"

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

static int CharSet = CHARSET_DEFAULT;

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

// Bytes taken by the character that starts at text: 2 for a complete double-byte character, 1 for
// anything else, 0 at the terminator.
static size_t CharacterSize(const char *text, int charSet)
{
    if (text[0] == '\0') return 0;
    if (IsLeadByte((unsigned char)text[0], charSet) && text[1] != '\0') return 2;
    return 1;
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

void SetCharSet(int charSet) { CharSet = charSet; }
int GetCharSet(void) { return CharSet; }

int IsLeadByte(unsigned char byte, int charSet)
{
    switch (charSet) {
    case CHARSET_HANGUL:
    case CHARSET_BIG5:
    case CHARSET_GB2312:
        return byte >= 0x80;
    default:
        // 0x81..0x9F and 0xE0..0xFC in one compare.
        return (unsigned char)((byte ^ 0x20) + 0x5F) < 0x3C;
    }
}

int GetDoubleByteState(const char *text, int position, int charSet)
{
    if (position < 0) return -1;
    size_t at = 0;
    for (;;) {
        size_t size = CharacterSize(text + at, charSet);
        if (size == 0) return -1;
        if ((size_t)position < at + size) return size == 1 ? 0 : ((size_t)position == at ? 1 : 2);
        at += size;
    }
}

size_t FitTextLength(const char *text, size_t limit, int charSet)
{
    size_t at = 0;
    for (;;) {
        size_t size = CharacterSize(text + at, charSet);
        if (size == 0 || at + size > limit) return at;
        at += size;
    }
}

int EndsWithBackslash(const char *text, int charSet)
{
    const char *last = nullptr;
    for (size_t at = 0, size; (size = CharacterSize(text + at, charSet)) != 0; at += size) {
        last = size == 1 ? text + at : nullptr;
    }
    return last != nullptr && *last == '\\';
}
