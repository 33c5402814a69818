// QvFile: the file access layer's platform-free part.
//
// Owns the current FILE_ACCESS_TABLE that every file read of the library goes through, the
// forwarding functions over it, the two constant STREAM_OPS (file streams and memory streams),
// memory streams and BuildFullPath. The built-in tables are registered by their owners: the plain
// back end (Windows/QvFileWin on Windows, a test's own table on the host) and the archive-aware
// table of QvArchiveAccess. Uses QvMemory and QvText.
#ifndef QVFILE_H
#define QVFILE_H

#ifndef QVLIB_PORTABLE_H
#define QVLIB_PORTABLE_ONLY
#include "QvLib.h"
#undef QVLIB_PORTABLE_ONLY
#endif

// A stream over a block of memory that it does not own.
struct MEMORY_STREAM {
    const unsigned char *Data;
    uint32_t Size;
    uint32_t Position;   // 0..Size
    int EndFlag;         // 1 after a read found no data left
};

// The built-in tables. The plain table reads the operating system's files; the archive-aware
// table looks into archives first. Either may be null until its owner registers it.
int SetPlainFileAccessTable(const FILE_ACCESS_TABLE *table);
const FILE_ACCESS_TABLE *GetPlainFileAccessTable(void);
int SetArchiveFileAccessTable(const FILE_ACCESS_TABLE *table);

// The current table (what ChangeFileAccessTable installed).
const FILE_ACCESS_TABLE *GetFileAccessTable(void);
// ChangeFileAccessTable, SetNoArchiveFlag and BuildFullPath are public: see QvLib.h.

// 1: ChangeFileAccessTable(null) installs the plain table, so archives are never consulted.
int SetNoArchiveFlag(int flag);
int GetNoArchiveFlag(void);

// Calls through the current table, for library code that reads files without a STREAM_SOURCE.
STREAM_HANDLE FileStreamOpen(const char *path, int useCache, int blockFlag, int asyncRead);
int FileStreamClose(STREAM_HANDLE stream);
int64_t FileStreamTell(STREAM_HANDLE stream);
int FileStreamSeek(STREAM_HANDLE stream, int64_t offset, int origin);
size_t FileStreamRead(void *buffer, size_t elementSize, size_t count, STREAM_HANDLE stream);
int FileStreamAtEnd(STREAM_HANDLE stream);
int FileStreamIsIdle(STREAM_HANDLE stream);
int FileDirSetCurrent(const char *path);
int FileDirGetCurrent(char *buffer);

// The two constant operation sets: file streams (forwarding to the current table, Data = a
// STREAM_HANDLE) and memory streams (Data = a MEMORY_STREAM*).
const STREAM_OPS *GetFileStreamOps(void);
const STREAM_OPS *GetMemoryStreamOps(void);

// A memory stream at position 0, closed with the memory ops' Close; null when out of memory.
MEMORY_STREAM *OpenMemoryStream(const void *data, uint32_t size);

// Fills a source over a block of memory / over a file opened through the current table. 0, or -1
// when the memory stream cannot be allocated or the file cannot be opened.
int OpenMemorySource(STREAM_SOURCE *source, const void *data, uint32_t size);
int OpenFileSource(STREAM_SOURCE *source, const char *path);
int CloseSource(STREAM_SOURCE *source);

#endif
