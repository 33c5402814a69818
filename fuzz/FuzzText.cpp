// Any bytes in any character set: walks stop at the terminator and agree with one another, and the
// bounded helpers stay inside their buffers.
//
// Input: byte 0 picks the character set (the five codes and one unknown code), bytes 1 and 2 a
// buffer size and a character to look for, the rest is the text. Every buffer is allocated to its
// exact size, so AddressSanitizer sees any read past a terminator or write past a size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QvText.h"

namespace {

void Check(bool condition)
{
    if (!condition) abort();
}

// A copy of the text in a block of exactly its length plus the terminator.
char *ExactCopy(const char *text, size_t length)
{
    char *copy = static_cast<char *>(malloc(length + 1));
    memcpy(copy, text, length + 1);
    return copy;
}

void CheckBoundaries(const char *bytes, size_t length, int charSet)
{
    for (size_t limit = 0; limit <= length + 1; limit++) {
        size_t fit = FitTextLength(bytes, limit, charSet);
        Check(fit <= limit && fit <= length);
        // A fitted prefix ends before a character that starts at fit.
        Check(fit == length || GetDoubleByteState(bytes, (int)fit, charSet) != 2);
    }
    for (size_t at = 0; at < length; at++) {
        int state = GetDoubleByteState(bytes, (int)at, charSet);
        Check(state >= 0);
        Check(state != 2 || GetDoubleByteState(bytes, (int)at - 1, charSet) == 1);
        Check(state != 1 || (IsLeadByte((unsigned char)bytes[at], charSet) && at + 1 < length));
    }
    Check(GetDoubleByteState(bytes, (int)length, charSet) == -1);
    EndsWithBackslash(bytes, charSet);
}

// The first single-byte character equal to ch, and nothing of the sort before it.
void CheckFindChar(const char *bytes, size_t length, int charSet, int ch)
{
    const char *found = FindChar(bytes, ch);
    size_t end = found == nullptr ? length : (size_t)(found - bytes);
    Check(end <= length);
    if (found != nullptr) {
        Check(end < length && (unsigned char)*found == (unsigned char)ch);
        Check(GetDoubleByteState(bytes, (int)end, charSet) == 0);
    }
    for (size_t at = 0; at < end; at++) {
        const bool single = GetDoubleByteState(bytes, (int)at, charSet) == 0;
        Check(!single || (unsigned char)bytes[at] != (unsigned char)ch);
    }
}

// a..z upper-cased in single-byte characters only.
void CheckUpperText(const char *bytes, size_t length, int charSet)
{
    char *upper = ExactCopy(bytes, length);
    UpperText(upper);
    for (size_t at = 0; at <= length; at++) {
        char expected = bytes[at];
        if (expected >= 'a' && expected <= 'z' && GetDoubleByteState(bytes, (int)at, charSet) == 0) {
            expected = (char)(expected - 'a' + 'A');
        }
        Check(upper[at] == expected);
    }
    free(upper);
}

// A bounded format keeps a prefix that ends on a character boundary, at most one character short.
void CheckFormatText(const char *bytes, size_t length, int charSet, int size)
{
    std::vector<char> dst((size_t)size);
    int written = FormatText(dst.data(), size, "%s", bytes);
    Check(written >= 0 && written < size && (size_t)written <= length);
    Check(dst[(size_t)written] == '\0' && memcmp(dst.data(), bytes, (size_t)written) == 0);
    if ((size_t)written == length) return;
    Check((size_t)written + 2 >= (size_t)size);
    Check(GetDoubleByteState(bytes, written, charSet) != 2);
}

void CheckIntToText(const uint8_t *data, size_t size)
{
    if (size < 5) return;
    int value;
    memcpy(&value, data, sizeof(value));
    int radix = data[4] % 40;
    char text[INT_TEXT_SIZE];
    IntToText(value, text, radix);
    if (radix < 2 || radix > 36) {
        Check(text[0] == '\0');
        return;
    }
    char *end = nullptr;
    long back = strtol(text, &end, radix);
    Check(*end == '\0' && back == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3) return 0;
    const int charSet = data[0] % 6;
    const int bufferSize = data[1] % 64 + 1;
    const int ch = data[2];
    std::string text(reinterpret_cast<const char *>(data + 3), size - 3);
    const size_t length = strlen(text.c_str());
    char *bytes = ExactCopy(text.c_str(), length);

    SetCharSet(charSet);
    CheckBoundaries(bytes, length, charSet);
    CheckFindChar(bytes, length, charSet, ch);
    CheckUpperText(bytes, length, charSet);
    CheckFormatText(bytes, length, charSet, bufferSize);

    std::vector<char> copy((size_t)bufferSize + 1);
    CopyTextN(copy.data(), bytes, bufferSize);
    Check(strlen(copy.data()) == (length < (size_t)bufferSize ? length : (size_t)bufferSize));
    const char *found = FindTextPattern(bytes, copy.data());
    Check(length == 0 ? found == nullptr : found == bytes);

    CheckIntToText(data, size);
    free(bytes);
    return 0;
}
