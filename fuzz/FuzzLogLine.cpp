// Any bytes written to the log: the conversion never reads past the text and turns every LF it
// converts into CR LF; a formatted text never leaves its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QvLogLine.h"
#include "QvText.h"

static void Count(void *user, const char *, size_t size) { *static_cast<size_t *>(user) += size; }

static size_t FormatMessage(char *buffer, int charSet, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    size_t length = FormatLogMessage(buffer, charSet, format, args);
    va_end(args);
    return length;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    LOG_LINE_STATE state = {data[0] & 1, data[0] >> 5, (data[0] >> 1) & 1};
    int charSet = data[1] % 6;
    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    text = text.c_str();    // up to the first NUL, as the log sees it

    size_t written = 0;
    FormatLogText(&state, 12345, text.c_str(), Count, &written);
    if (written > 2 * text.size() + 16 + (size_t)(data[0] >> 5)) abort();

    char buffer[LOG_FORMAT_BUFFER_SIZE];
    size_t length = FormatMessage(buffer, charSet, "%s", text.c_str());
    if (length != strlen(buffer) || length >= LOG_FORMAT_BUFFER_SIZE || buffer[length - 1] != '\n') abort();

    char path[300];
    BuildLogPath(path, sizeof(path), text.c_str(), "Log.txt", charSet);
    return 0;
}
