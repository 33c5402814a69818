// QvText: the library's own text and memory helpers, aware of double-byte character sets.
//
// Every walk goes one character at a time from the start of the text and stops at the terminator,
// also when a lead byte stands right before it (cut copies, user text and archive names end that
// way). Formatting is the C library's vsnprintf; the cut of a text that does not fit is this
// unit's, so that a bounded text never ends in half a character.
#include "QvText.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

static int CharSet = CHARSET_DEFAULT;
// Stored apart from CharSet: SetCharSet leaves it as it was, and only SetDefaultCharSet changes
// the two together.
static int CharCodePage = 0;

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

size_t GetCharLength(const char *text, int charSet)
{
    if (text[0] == '\0') return 0;
    // The test of text[1] keeps every walk inside the text. For the bytes 0x83 0x00 the result is
    // 1, so the next step lands on the terminator and gets 0; a 2 here would carry the walk beyond
    // it.
    if (IsLeadByte((unsigned char)text[0], charSet) && text[1] != '\0') return 2;
    return 1;
}

//------------------------------------------------------------------------------------------------
// Functions: character sets
//------------------------------------------------------------------------------------------------

void SetCharSet(int charSet) { CharSet = charSet; }
int GetCharSet(void) { return CharSet; }
void SetCharCodePage(int codePage) { CharCodePage = codePage; }
int GetCharCodePage(void) { return CharCodePage; }

void SetDefaultCharSet(int oemCodePage)
{
    // Every path below leaves a set other than CHARSET_DEFAULT, so a second call changes nothing.
    // A code page stored earlier through SetCharCodePage is overwritten if the set is still the
    // default.
    if (CharSet != CHARSET_DEFAULT) return;
    switch (oemCodePage) {
    case 932: CharSet = CHARSET_SHIFTJIS; break;
    case 949: CharSet = CHARSET_HANGUL; break;
    case 950: CharSet = CHARSET_BIG5; break;
    case 936: CharSet = CHARSET_GB2312; break;
    default:
        CharSet = CHARSET_SHIFTJIS;
        CharCodePage = 0;
        return;
    }
    CharCodePage = oemCodePage;
}

int IsLeadByte(unsigned char byte, int charSet)
{
    switch (charSet) {
    case CHARSET_HANGUL:
    case CHARSET_BIG5:
    case CHARSET_GB2312:
        return byte >= 0x80;
    // Flipping bit 0x20 makes the two ranges adjoin, and the cast drops the carry of the addition:
    // 0x81 gives 0x00, 0x9F gives 0x1E, 0xE0 gives 0x1F and 0xFC gives 0x3B. The neighbours fall
    // outside: 0x80 gives 0xFF, 0xA0 gives 0xDF and 0xFD gives 0x3C.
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
        size_t size = GetCharLength(text + at, charSet);
        if (size == 0) return -1;
        // The walk has to come from the start because a byte's value alone does not tell its role.
        // In 0x83 0x5C under the Shift-JIS rule, position 1 lies inside the character at 0, so the
        // result is 2 and the 0x5C is no backslash.
        if ((size_t)position < at + size) return size == 1 ? 0 : ((size_t)position == at ? 1 : 2);
        at += size;
    }
}

size_t FitTextLength(const char *text, size_t limit, int charSet)
{
    size_t at = 0;
    for (;;) {
        size_t size = GetCharLength(text + at, charSet);
        if (size == 0 || at + size > limit) return at;
        at += size;
    }
}

size_t FitCutTextLength(const char *text, size_t limit, int charSet)
{
    size_t length = FitTextLength(text, limit, charSet);
    // In a cut copy the terminator stands where the second byte was, so FitTextLength counts the
    // lone lead byte as a single one. With limit 4 and 'a' 'b' 'c' 0x83 it gives 4, and this makes
    // it 3. State 0 rules out a second byte that merely has a lead byte's value; a length below
    // limit means the text ended by itself, so nothing is removed.
    if (length == limit && length > 0 && GetDoubleByteState(text, (int)length - 1, charSet) == 0 &&
        IsLeadByte((unsigned char)text[length - 1], charSet)) {
        length--;
    }
    return length;
}

size_t CopyFitText(char *dst, size_t size, const char *src, int charSet)
{
    // src is still whole here, so a lead byte at the limit is seen with its second byte and
    // FitTextLength suffices. A size of 0 would wrap to a huge limit.
    const size_t length = FitTextLength(src, size - 1, charSet);
    memcpy(dst, src, length);
    dst[length] = '\0';
    return length;
}

int EndsWithBackslash(const char *text, int charSet)
{
    const char *last = nullptr;
    for (size_t at = 0, size; (size = GetCharLength(text + at, charSet)) != 0; at += size) {
        // A double-byte character resets the pointer, so only the final character decides; an
        // empty text leaves it null and gives 0.
        last = size == 1 ? text + at : nullptr;
    }
    return last != nullptr && *last == '\\';
}

//------------------------------------------------------------------------------------------------
// Functions: strings
//------------------------------------------------------------------------------------------------

void CopyText(char *dst, const char *src) { memcpy(dst, src, strlen(src) + 1); }

void CopyTextN(char *dst, const char *src, int count)
{
    // strnlen looks at no more than count bytes, so src needs no terminator within them.
    size_t length = count <= 0 ? 0 : strnlen(src, (size_t)count);
    memcpy(dst, src, length);
    dst[length] = '\0';
}

void AppendText(char *dst, const char *src) { CopyText(dst + strlen(dst), src); }

void AppendWideText(wchar_t *dst, const wchar_t *src)
{
    while (*dst != L'\0') dst++;
    while ((*dst++ = *src++) != L'\0') {
    }
}

int TextLength(const char *text) { return (int)strlen(text); }

const char *FindChar(const char *text, int ch)
{
    const int charSet = CharSet;
    for (size_t size; (size = GetCharLength(text, charSet)) != 0; text += size) {
        // Both sides are cast so that a byte above 0x7F matches whether ch arrives sign-extended
        // or as 128 to 255.
        if (size == 1 && (unsigned char)*text == (unsigned char)ch) return text;
    }
    return nullptr;
}

char *FindChar(char *text, int ch)
{
    return const_cast<char *>(FindChar(const_cast<const char *>(text), ch));
}

const char *FindTextPattern(const char *text, const char *pattern)
{
    size_t patternLength = strlen(pattern);
    // Steps by bytes, so a match may begin at the second byte of a double-byte character.
    for (const char *at = text; *at != '\0'; at++) {
        if (strncmp(at, pattern, patternLength) == 0) return at;
    }
    return nullptr;
}

char *FindTextPattern(char *text, const char *pattern)
{
    return const_cast<char *>(FindTextPattern(const_cast<const char *>(text), pattern));
}

int CompareText(const char *a, const char *b) { return strcmp(a, b) != 0; }

int CompareTextN(const char *a, const char *b, int count) { return CompareBytes(a, b, count); }

void UpperText(char *text)
{
    const int charSet = CharSet;
    for (size_t size; (size = GetCharLength(text, charSet)) != 0; text += size) {
        // The size test matters because a second byte can lie in the range 'a' to 'z', and
        // changing it would turn the character into another.
        if (size == 1 && *text >= 'a' && *text <= 'z') *text = (char)(*text - 'a' + 'A');
    }
}

int FormatText(char *dst, int size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int length = FormatTextV(dst, size, format, args);
    va_end(args);
    return length;
}

int FormatTextV(char *dst, int size, const char *format, va_list args)
{
    if (size <= 0) return 0;
    int written = vsnprintf(dst, (size_t)size, format, args);
    if (written < 0) {
        dst[0] = '\0';
        return 0;
    }
    // vsnprintf returns the length the whole text needs without its terminator: with size 8, 7
    // fits and 8 is already cut.
    if (written < size) return written;
    size_t length = FitCutTextLength(dst, (size_t)size - 1, CharSet);
    dst[length] = '\0';
    return (int)length;
}

char *IntToText(int value, char *dst, int radix)
{
    char *out = dst;
    if (radix >= 2 && radix <= 36) {
        // The magnitude in unsigned arithmetic: negating INT_MIN as an int would overflow.
        unsigned int magnitude = value < 0 ? 0u - (unsigned int)value : (unsigned int)value;
        char digits[64];
        int count = 0;
        // Digits come out lowest first and are written back in reverse: 26 in radix 16 yields 'a',
        // then '1', giving "1a". Testing at the end lets 0 produce one digit.
        do {
            unsigned int digit = magnitude % (unsigned int)radix;
            digits[count++] = (char)(digit < 10 ? '0' + digit : 'a' + (digit - 10));
            magnitude /= (unsigned int)radix;
        } while (magnitude != 0);
        if (value < 0) *out++ = '-';
        while (count > 0) *out++ = digits[--count];
    }
    *out = '\0';
    return dst;
}

//------------------------------------------------------------------------------------------------
// Functions: memory
//------------------------------------------------------------------------------------------------

int FillBytes(void *dst, int byte, int count)
{
    // memset stores only the low eight bits, while the return value is the int as passed.
    if (count > 0) memset(dst, byte, (size_t)count);
    return byte;
}

void FillInts(int *dst, int value, int count)
{
    for (int i = 0; i < count; i++) dst[i] = value;
}

int CompareBytes(const void *a, const void *b, int count)
{
    if (count <= 0) return 0;
    return memcmp(a, b, (size_t)count) != 0;
}

int CopyBytes(void *dst, const void *src, int count)
{
    if (count <= 0) return 0;
    memmove(dst, src, (size_t)count);
    return count;
}

int MoveBytes(void *dst, const void *src, int count)
{
    if (count <= 0) return 0;
    unsigned char *to = static_cast<unsigned char *>(dst);
    const unsigned char *from = static_cast<const unsigned char *>(src);
    if (to == from) return count;
    // Backwards when the destination lies above the source, so an overlap is read before written.
    if ((uintptr_t)to > (uintptr_t)from) {
        for (int i = count; i-- > 0;) to[i] = from[i];
    } else {
        for (int i = 0; i < count; i++) to[i] = from[i];
    }
    return count;
}
