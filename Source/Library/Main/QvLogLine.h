// QvLogLine: the log's line rules, apart from where the bytes go.
//
// Owns how a text becomes log bytes: the time stamp and tabs that open a line, LF turned into CR LF,
// the line-open state, the bounded formatting of the formatted writers, and the log file's path and
// name. Platform-free; the Win32 writer (QvLogFile) sends the bytes to the file and the debugger.
#ifndef QV_LOG_LINE_H
#define QV_LOG_LINE_H

#include <cstdarg>
#include <cstddef>

// Size of the formatted writers' buffer: a formatted text keeps at most this many bytes minus one,
// its "\n" included.
#define LOG_FORMAT_BUFFER_SIZE 1024

struct LOG_LINE_STATE {
    int LineOpen;       // 1 when the last text written did not end in "\n"
    int Indent;         // tabs at the start of each new line
    int NoTimeStamp;    // 1 = new lines get no time stamp
};

// Receives the log bytes in pieces; bytes[size] is always a terminator.
typedef void (*LOG_OUTPUT)(void *user, const char *bytes, size_t size);

// Sends what writing text adds to the log: when no line is open, "stamp:" (unless time stamps are
// off) and Indent tabs; then the text with every LF that is first or has no CR before it turned into
// CR LF, up to the first LF that already has its CR, after which the text is copied unchanged.
// An empty text writes nothing and leaves the state as it was.
void FormatLogText(LOG_LINE_STATE *state, int stamp, const char *text, LOG_OUTPUT output, void *user);

// printf-style formatting into buffer (LOG_FORMAT_BUFFER_SIZE bytes) followed by "\n". A text that
// does not fit is cut on a character boundary of charSet. Returns the length written.
size_t FormatLogMessage(char *buffer, int charSet, const char *format, va_list args);

// folder + "\" (unless the folder ends in a single-byte backslash) + name into path. Returns 0, or -1
// when the folder is empty or the path does not fit in size bytes.
int BuildLogPath(char *path, size_t size, const char *folder, const char *name, int charSet);

// "Log.txt", or with dated set "LogY_M_D_h_m_s.txt" with plain decimal numbers.
void BuildLogFileName(char *name, size_t size, int dated, int year, int month, int day, int hour,
                      int minute, int second);

#endif
