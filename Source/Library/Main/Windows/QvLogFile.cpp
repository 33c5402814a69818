// QvLogFile: writes the log to "Log.txt" and to the debugger.
//
// Owns the log settings and the line state. Each write opens the file, appends and closes it, so a
// line is on disk at once even if the process dies right after it. Writes from several threads are
// serialised, so no line is lost and lines never mix. The line rules are QvLogLine's; this unit only
// moves the bytes. Uses Win32, winmm's clock (through the system API table) and QvText.
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "../QvLog.h"
#include "../QvLogLine.h"
#include "../QvText.h"
#include "QvSystemApi.h"

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

static int LogDisabled;
static int LogDatedFileName;
static char LogFolder[MAX_PATH];
static char LogFileName[64] = "Log.txt";
static LOG_LINE_STATE LogLine;
static int LogStartTime;

// Statically initialised: a log write may come before anything else has started.
static SRWLOCK LogLock = SRWLOCK_INIT;

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

static void WriteToLogFile(void *user, const char *bytes, size_t size)
{
    DWORD written;
    WriteFile(*static_cast<HANDLE *>(user), bytes, (DWORD)size, &written, nullptr);
    OutputDebugStringA(bytes);
}

static int BuildLogFilePath(char *path, size_t size)
{
    return BuildLogPath(path, size, LogFolder, LogFileName, GetCharSet());
}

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
// Library functions
//------------------------------------------------------------------------------------------------

int GetLogTime(void)
{
    if (SystemApi.Winmm.timeGetTime == nullptr) return -1;
    return (int)(SystemApi.Winmm.timeGetTime() & 0x7fffffff);
}

const char *GetLogFolder(void) { return LogFolder; }

int PrepareLogFile(void)
{
    if (LogDisabled) return 0;

    SYSTEMTIME now;
    GetLocalTime(&now);
    BuildLogFileName(LogFileName, sizeof(LogFileName), LogDatedFileName, now.wYear, now.wMonth,
                     now.wDay, now.wHour, now.wMinute, now.wSecond);

    AcquireSRWLockExclusive(&LogLock);
    char path[MAX_PATH];
    if (BuildLogFilePath(path, sizeof(path)) == 0) {
        DeleteFileA(path);
        HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    LogLine.Indent = 0;
    LogLine.LineOpen = 0;
    LogStartTime = GetLogTime();
    ReleaseSRWLockExclusive(&LogLock);
    return 0;
}

//------------------------------------------------------------------------------------------------
// Public functions
//------------------------------------------------------------------------------------------------

int WriteLog(const char *text)
{
    // Silent until the system libraries are loaded: the first step of start-up.
    if (SystemApi.Winmm.Module == nullptr || LogDisabled || text == nullptr) return -1;

    char path[MAX_PATH];
    AcquireSRWLockExclusive(&LogLock);
    if (BuildLogFilePath(path, sizeof(path)) == 0) {
        // Readers may look at the log while it grows; writers are serialised by LogLock.
        HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            SetFilePointer(file, 0, nullptr, FILE_END);
            int stamp = (GetLogTime() - LogStartTime) & 0x7fffffff;
            FormatLogText(&LogLine, stamp, text, WriteToLogFile, &file);
            CloseHandle(file);
        }
    }
    ReleaseSRWLockExclusive(&LogLock);
    return -1;
}

int WriteLogFormat(const char *format, ...)
{
    char buffer[LOG_FORMAT_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    FormatLogMessage(buffer, GetCharSet(), format, args);
    va_end(args);
    return WriteLog(buffer);
}

void WriteLogWide(const wchar_t *text)
{
    char buffer[LOG_FORMAT_BUFFER_SIZE];
    ConvertWideText(text, buffer, sizeof(buffer));
    WriteLog(buffer);
}

void WriteLogWideFormat(const wchar_t *format, ...)
{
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

int IncreaseLogIndent(void)
{
    AcquireSRWLockExclusive(&LogLock);
    LogLine.Indent++;
    ReleaseSRWLockExclusive(&LogLock);
    return 0;
}

int DecreaseLogIndent(void)
{
    AcquireSRWLockExclusive(&LogLock);
    if (LogLine.Indent > 0) LogLine.Indent--;
    ReleaseSRWLockExclusive(&LogLock);
    return 0;
}

int SetLogDisabled(int disabled)
{
    LogDisabled = disabled != 0;
    return 0;
}

int SetLogNoTimeStamp(int noTimeStamp)
{
    AcquireSRWLockExclusive(&LogLock);
    LogLine.NoTimeStamp = noTimeStamp != 0;
    ReleaseSRWLockExclusive(&LogLock);
    return 0;
}

int SetLogDatedFileName(int dated)
{
    LogDatedFileName = dated != 0;
    return 0;
}

int SetLogFolder(const char *folder)
{
    if (folder == nullptr) folder = "";
    size_t length = strlen(folder);
    if (length >= sizeof(LogFolder)) return WriteLog("ログの出力先フォルダのパスが長すぎます\n");
    AcquireSRWLockExclusive(&LogLock);
    memcpy(LogFolder, folder, length + 1);
    ReleaseSRWLockExclusive(&LogLock);
    return 0;
}
