// Any bytes in any character set: walks stop at the terminator and agree with one another.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QvText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    int charSet = data[0] % 6;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *bytes = text.c_str();
    size_t length = strlen(bytes);

    for (size_t limit = 0; limit <= length + 1; limit++) {
        size_t fit = FitTextLength(bytes, limit, charSet);
        if (fit > limit || fit > length) abort();
        // A fitted prefix ends before a character that starts at fit.
        if (fit < length && GetDoubleByteState(bytes, (int)fit, charSet) == 2) abort();
    }
    for (size_t at = 0; at < length; at++) {
        int state = GetDoubleByteState(bytes, (int)at, charSet);
        if (state < 0) abort();
        if (state == 2 && GetDoubleByteState(bytes, (int)at - 1, charSet) != 1) abort();
    }
    if (GetDoubleByteState(bytes, (int)length, charSet) != -1) abort();
    EndsWithBackslash(bytes, charSet);
    return 0;
}
