// QvText: the library's own text helpers for double-byte character sets.
//
// Owns the process-wide character-set setting and the lead-byte rules of the five character-set
// codes. Platform-free: uses only the C++ standard library.
#ifndef QV_TEXT_H
#define QV_TEXT_H

#include <cstddef>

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

// 1 when byte starts a double-byte character in charSet, else 0.
int IsLeadByte(unsigned char byte, int charSet);

// What lies at text[position]: 0 a single-byte character, 1 the lead byte of a double-byte character,
// 2 its second byte, -1 when the text ends before position. A lead byte right before the terminator
// counts as a single byte: no walk ever steps over a NUL.
int GetDoubleByteState(const char *text, int position, int charSet);

// The length of the longest prefix of text, at most limit bytes, that ends on a character boundary.
size_t FitTextLength(const char *text, size_t limit, int charSet);

// 1 when the text's last character is a single-byte backslash (a trail byte 0x5C does not count).
int EndsWithBackslash(const char *text, int charSet);

#endif
