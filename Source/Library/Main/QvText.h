// QvText: the library's own text and memory helpers, aware of double-byte character sets.
//
// Owns the process-wide character-set setting and its code page, the lead-byte rules of the five
// character-set codes, and the string and memory functions every unit uses instead of the
// runtime's locale-dependent ones. Platform-free: uses only the C++ standard library.
#ifndef QV_TEXT_H
#define QV_TEXT_H

#include <cstdarg>
#include <cstddef>

#include "QvPlatform.h"

//------------------------------------------------------------------------------------------------
// Character sets
//------------------------------------------------------------------------------------------------

// Character-set codes: the lead-byte rule of every double-byte-aware text function.
enum {
    CHARSET_DEFAULT = 0,    // the Shift-JIS rule
    CHARSET_SHIFTJIS = 1,
    CHARSET_HANGUL = 2,
    CHARSET_BIG5 = 3,
    CHARSET_GB2312 = 4,
};

void SetCharSet(int charSet);
int GetCharSet(void);

// The code page that goes with the character set, for the units that convert text (0 = none).
void SetCharCodePage(int codePage);
int GetCharCodePage(void);

// The window's start-up rule: while the character set is still CHARSET_DEFAULT (the application
// set none), sets it and the code page from the OEM code page: 932, 949, 950 and 936 give their
// own set and themselves, any other code page gives CHARSET_SHIFTJIS and code page 0.
void SetDefaultCharSet(int oemCodePage);

// 1 when byte starts a double-byte character in charSet, else 0.
int IsLeadByte(unsigned char byte, int charSet);

// Bytes taken by the character that starts at text: 2 for a complete double-byte character, 1 for
// anything else (a lead byte right before the terminator included), 0 at the terminator.
size_t GetCharLength(const char *text, int charSet);

// What lies at text[position]: 0 a single-byte character, 1 the lead byte of a double-byte character,
// 2 its second byte, -1 when the text ends before position. A lead byte right before the terminator
// counts as a single byte: no walk ever steps over a NUL.
int GetDoubleByteState(const char *text, int position, int charSet);

// The length of the longest prefix of text, at most limit bytes, that ends on a character boundary.
size_t FitTextLength(const char *text, size_t limit, int charSet);

// As FitTextLength for a text that a bounded copy cut after limit bytes: a lead byte in the last
// place lost its second byte to the cut, so it does not fit either.
size_t FitCutTextLength(const char *text, size_t limit, int charSet);

// Copies into dst, which holds size bytes (at least 1), the longest prefix of src that leaves room
// for the terminator and ends on a character boundary, and the terminator. Returns its length.
size_t CopyFitText(char *dst, size_t size, const char *src, int charSet);

// 1 when the text's last character is a single-byte backslash (a trail byte 0x5C does not count).
int EndsWithBackslash(const char *text, int charSet);

//------------------------------------------------------------------------------------------------
// Strings
//------------------------------------------------------------------------------------------------
// NUL-terminated byte strings. FindChar and UpperText walk the text one character at a time in the
// current character set; the others work on bytes.

void CopyText(char *dst, const char *src);
// Copies at most count bytes of src (fewer when src ends first) and a terminator after them, so dst
// needs count + 1 bytes. count <= 0 writes an empty string. The cut may fall inside a double-byte
// character; every walk treats the lone lead byte left before the terminator as a single byte.
void CopyTextN(char *dst, const char *src, int count);
void AppendText(char *dst, const char *src);
// The same for wide (UTF-16 on Windows) strings.
void AppendWideText(wchar_t *dst, const wchar_t *src);
int TextLength(const char *text);

// The first single-byte character equal to ch (compared as a byte); the bytes of double-byte
// characters never match, nor does the terminator. Null when there is none.
const char *FindChar(const char *text, int ch);
char *FindChar(char *text, int ch);
// The first byte offset at which pattern occurs (an empty pattern at the start of a non-empty
// text). Null when there is none and for an empty text.
const char *FindTextPattern(const char *text, const char *pattern);
char *FindTextPattern(char *text, const char *pattern);

// 0 when the texts are equal, 1 otherwise (no ordering).
int CompareText(const char *a, const char *b);
// 0 when the first count bytes are equal, terminators and what follows them included; 1 otherwise.
int CompareTextN(const char *a, const char *b, int count);

// a to z into A to Z in place; double-byte characters are left alone.
void UpperText(char *text);

// printf-style formatting into dst, which holds size bytes. A text that does not fit is cut on a
// character boundary of the current character set; dst is always terminated when size > 0 (size <= 0
// writes nothing). Returns the length written; a formatting error leaves an empty text and gives 0.
int FormatText(char *dst, int size, const char *format, ...) QV_PRINTF_FORMAT(3, 4);
int FormatTextV(char *dst, int size, const char *format, va_list args) QV_PRINTF_FORMAT(3, 0);

// Room IntToText needs: a minus sign, 32 binary digits and the terminator.
#define INT_TEXT_SIZE 34

// value in radix 2 to 36 (digits above 9 in lower case, a minus sign before a negative value's
// magnitude, INT_MIN included). Another radix gives an empty text. Returns dst.
char *IntToText(int value, char *dst, int radix);

//------------------------------------------------------------------------------------------------
// Memory
//------------------------------------------------------------------------------------------------
// A count <= 0 touches nothing.

// Sets count bytes to byte. Returns byte.
int FillBytes(void *dst, int byte, int count);
// Stores value into count ints.
void FillInts(int *dst, int value, int count);
// 0 when the count bytes are equal (or count <= 0), 1 otherwise.
int CompareBytes(const void *a, const void *b, int count);
// Copy count bytes; the areas may overlap (MoveBytes copies byte by byte, backwards when dst lies
// above src). Both return the bytes copied: count, or 0 for count <= 0.
int CopyBytes(void *dst, const void *src, int count);
int MoveBytes(void *dst, const void *src, int count);

#endif
