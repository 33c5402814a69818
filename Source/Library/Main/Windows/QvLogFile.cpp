// QvLogFile: the Win32 side of the log: the file, winmm's clock, the debugger copy, and the
// UTF-16 writers. Uses Win32 and the system API table (winmm).
#include <cwchar>

#include "../QvLib.h"
#include "../QvLog.h"
#include "../QvLogLine.h"
#include "QvSystemApi.h"

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

// The longest prefix of a UTF-16 text whose code page 932 form fits in size bytes with its
// terminator. Every UTF-16 unit takes at most two bytes there.
static void ConvertWideText(const wchar_t *text, char *buffer, int size)
{
    int length = WideCharToMultiByte(932, 0, text, -1, buffer, size, nullptr, nullptr);
    if (length > 0) return;
    int count = (int)wcsnlen(text, (size_t)(size - 1) / 2);
    if (count > 0 && IS_HIGH_SURROGATE(text[count - 1])) count--;
    length = WideCharToMultiByte(932, 0, text, count, buffer, size - 1, nullptr, nullptr);
    buffer[length > 0 ? length : 0] = '\0';
}

//------------------------------------------------------------------------------------------------
// Platform functions
//------------------------------------------------------------------------------------------------

int GetLogTime(void)
{
    if (SystemApi.Winmm.timeGetTime == nullptr) return -1;
    return (int)(SystemApi.Winmm.timeGetTime() & 0x7fffffff);
}

void *OpenLogFile(const char *path, int truncate)
{
    // Readers may look at the log while it grows; the writers are serialised by the log.
    if (truncate) DeleteFileA(path);
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              truncate ? CREATE_NEW : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    SetFilePointer(file, 0, nullptr, FILE_END);
    return file;
}

void WriteLogFile(void *file, const char *bytes, size_t size)
{
    DWORD written;
    WriteFile(file, bytes, (DWORD)size, &written, nullptr);
}

void CloseLogFile(void *file) { CloseHandle(file); }

void WriteDebugText(const char *text) { OutputDebugStringA(text); }

//------------------------------------------------------------------------------------------------
// Public functions
//------------------------------------------------------------------------------------------------

// A null text or format writes nothing, as a null text to WriteLog does.
void WriteLogWide(const wchar_t *text)
{
    if (text == nullptr) return;
    char buffer[LOG_FORMAT_BUFFER_SIZE];
    ConvertWideText(text, buffer, sizeof(buffer));
    WriteLog(buffer);
}

void WriteLogWideFormat(const wchar_t *format, ...)
{
    if (format == nullptr) return;
    const int room = LOG_FORMAT_BUFFER_SIZE - 2;    // room left for L"\n" and the terminator
    wchar_t buffer[LOG_FORMAT_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    int length = _vsnwprintf(buffer, room, format, args);
    va_end(args);
    if (length < 0 || length > room) {
        length = room;
        if (IS_HIGH_SURROGATE(buffer[length - 1])) length--;
    }
    buffer[length] = L'\n';
    buffer[length + 1] = L'\0';
    WriteLogWide(buffer);
}
