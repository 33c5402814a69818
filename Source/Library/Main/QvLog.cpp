// QvLog: the log file: its settings, its line state, and the writes.
//
// Each write opens the file, appends and closes it, so a line is on disk at once even if the
// process dies right after it. Writes from several threads are serialised, so no line is lost and
// lines never mix. The line rules are QvLogLine's; the file, the clock and the debugger copy are
// the platform's (QvPlatform.h). Platform-free.
#include "QvLog.h"

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "QvLogLine.h"
#include "QvText.h"

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

#define LOG_PATH_SIZE 260

static int LogDisabled;
static int LogDatedFileName;
static char LogFolder[LOG_PATH_SIZE];
static char LogFileName[64] = "Log.txt";
static LOG_LINE_STATE LogLine;
static int LogStartTime;

// Constant-initialised: a log write may come before anything else has started.
static std::mutex LogLock;

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

static void WriteToLogFile(void *file, const char *bytes, size_t size)
{
    WriteLogFile(file, bytes, size);
    WriteDebugText(bytes);
}

static int BuildLogFilePath(char *path, size_t size)
{
    return BuildLogPath(path, size, LogFolder, LogFileName, GetCharSet());
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

const char *GetLogFolder(void) { return LogFolder; }

int PrepareLogFile(void)
{
    if (LogDisabled) return 0;

    DATE_RECORD now;
    GetLocalDateTime(&now);
    std::lock_guard<std::mutex> hold(LogLock);
    BuildLogFileName(LogFileName, sizeof(LogFileName), LogDatedFileName, now.Year, now.Month, now.Day,
                     now.Hour, now.Minute, now.Second);
    char path[LOG_PATH_SIZE];
    if (BuildLogFilePath(path, sizeof(path)) == 0) {
        void *file = OpenLogFile(path, 1);
        if (file != nullptr) CloseLogFile(file);
    }
    LogLine.Indent = 0;
    LogLine.LineOpen = 0;
    LogStartTime = GetLogTime();
    return 0;
}

int WriteLog(const char *text)
{
    // Silent until the platform's clock is loaded: the first step of start-up.
    if (text == nullptr || LogDisabled || GetLogTime() == -1) return -1;

    std::lock_guard<std::mutex> hold(LogLock);
    char path[LOG_PATH_SIZE];
    if (BuildLogFilePath(path, sizeof(path)) != 0) return -1;
    void *file = OpenLogFile(path, 0);
    if (file == nullptr) return -1;
    int stamp = (GetLogTime() - LogStartTime) & 0x7fffffff;
    FormatLogText(&LogLine, stamp, text, WriteToLogFile, file);
    CloseLogFile(file);
    return -1;
}

int WriteLogFormat(const char *format, ...)
{
    if (format == nullptr) return -1;
    char buffer[LOG_FORMAT_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    FormatLogMessage(buffer, GetCharSet(), format, args);
    va_end(args);
    return WriteLog(buffer);
}

int IncreaseLogIndent(void)
{
    std::lock_guard<std::mutex> hold(LogLock);
    LogLine.Indent++;
    return 0;
}

int DecreaseLogIndent(void)
{
    std::lock_guard<std::mutex> hold(LogLock);
    if (LogLine.Indent > 0) LogLine.Indent--;
    return 0;
}

int SetLogDisabled(int disabled)
{
    LogDisabled = disabled != 0;
    return 0;
}

int SetLogNoTimeStamp(int noTimeStamp)
{
    std::lock_guard<std::mutex> hold(LogLock);
    LogLine.NoTimeStamp = noTimeStamp != 0;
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
    std::lock_guard<std::mutex> hold(LogLock);
    memcpy(LogFolder, folder, length + 1);
    return 0;
}
