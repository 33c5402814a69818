// QvLogLine: the log's line rules, apart from where the bytes go.
//
// Output goes through a small local buffer that is flushed whenever it fills, so a text of any
// length is converted without taking memory from the heap.
#include "QvLogLine.h"

#include <cstdio>
#include <cstring>

#include "QvText.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// Collects bytes and hands them on in pieces of at most CHUNK_SIZE bytes.
struct LOG_CHUNK {
    enum { CHUNK_SIZE = 256 };
    char Bytes[CHUNK_SIZE + 1];
    size_t Used;
    LOG_OUTPUT Output;
    void *User;
};

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

static void FlushChunk(LOG_CHUNK *chunk)
{
    if (chunk->Used == 0) return;
    chunk->Bytes[chunk->Used] = '\0';
    chunk->Output(chunk->User, chunk->Bytes, chunk->Used);
    chunk->Used = 0;
}

static void PutBytes(LOG_CHUNK *chunk, const char *bytes, size_t size)
{
    while (size > 0) {
        size_t room = LOG_CHUNK::CHUNK_SIZE - chunk->Used;
        size_t part = size < room ? size : room;
        memcpy(chunk->Bytes + chunk->Used, bytes, part);
        chunk->Used += part;
        bytes += part;
        size -= part;
        if (chunk->Used == LOG_CHUNK::CHUNK_SIZE) FlushChunk(chunk);
    }
}

static void PutLineStart(LOG_CHUNK *chunk, const LOG_LINE_STATE *state, int stamp)
{
    if (!state->NoTimeStamp) {
        char text[16];
        int length = snprintf(text, sizeof(text), "%d:", stamp);
        PutBytes(chunk, text, (size_t)length);
    }
    for (int i = 0; i < state->Indent; i++) PutBytes(chunk, "\t", 1);
}

// Copies text, turning each LF that has no CR before it into CR LF, until the first LF that already
// has its CR; the rest goes unchanged.
static void PutConvertedText(LOG_CHUNK *chunk, const char *text, size_t length)
{
    size_t done = 0;
    for (size_t at = 0; at < length; at++) {
        if (text[at] != '\n') continue;
        if (at > 0 && text[at - 1] == '\r') break;
        PutBytes(chunk, text + done, at - done);
        PutBytes(chunk, "\r\n", 2);
        done = at + 1;
    }
    PutBytes(chunk, text + done, length - done);
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

void FormatLogText(LOG_LINE_STATE *state, int stamp, const char *text, LOG_OUTPUT output, void *user)
{
    size_t length = strlen(text);
    if (length == 0) return;

    LOG_CHUNK chunk;
    chunk.Used = 0;
    chunk.Output = output;
    chunk.User = user;

    if (!state->LineOpen) PutLineStart(&chunk, state, stamp);
    PutConvertedText(&chunk, text, length);
    FlushChunk(&chunk);
    state->LineOpen = text[length - 1] != '\n';
}

size_t FormatLogMessage(char *buffer, int charSet, const char *format, va_list args)
{
    const size_t room = LOG_FORMAT_BUFFER_SIZE - 1;   // text and "\n", without the terminator
    int written = vsnprintf(buffer, LOG_FORMAT_BUFFER_SIZE, format, args);
    if (written < 0) {
        buffer[0] = '\0';
        written = 0;
    }
    size_t length = (size_t)written;
    if (length > room - 1) length = FitTextLength(buffer, room - 1, charSet);
    buffer[length] = '\n';
    buffer[length + 1] = '\0';
    return length + 1;
}

int BuildLogPath(char *path, size_t size, const char *folder, const char *name, int charSet)
{
    if (folder[0] == '\0') return -1;
    const char *separator = EndsWithBackslash(folder, charSet) ? "" : "\\";
    int written = snprintf(path, size, "%s%s%s", folder, separator, name);
    if (written < 0 || (size_t)written >= size) return -1;
    return 0;
}

void BuildLogFileName(char *name, size_t size, int dated, int year, int month, int day, int hour,
                      int minute, int second)
{
    if (!dated) {
        snprintf(name, size, "Log.txt");
        return;
    }
    snprintf(name, size, "Log%d_%d_%d_%d_%d_%d.txt", year, month, day, hour, minute, second);
}
