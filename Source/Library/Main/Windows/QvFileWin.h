// QvFileWin: the Win32 back end of the file access layer, and the application's file handles.
//
// Owns the plain FILE_ACCESS_TABLE over Win32 files (plain streams, and threaded streams with a
// read-ahead cache or asynchronous reads), the temporary write file, and handle type 17: the
// file, memory-block and search handles of the public file functions.
#ifndef QVFILEWIN_H
#define QVFILEWIN_H

#include <windows.h>

#include "../QvFile.h"

// The read-ahead cache of a threaded stream opened with useCache.
#define FILE_CACHE_SIZE 131072

// The twelve Win32 functions, to register with SetPlainFileAccessTable.
const FILE_ACCESS_TABLE *GetWin32FileAccessTable(void);

// How many times the thread of a stream from that table has read ahead (0 for a plain stream).
int CountFileReadAheads(STREAM_HANDLE stream);

// A new, empty file in the temporary folder, opened for writing without sharing; its full path
// goes to outPath (QV_PATH_SIZE bytes, or null). INVALID_HANDLE_VALUE on any failure.
HANDLE CreateTempWriteFile(char *outPath);

// Registers / releases handle type 17 (window start-up and shut-down). 0; -1 when already
// started / not started.
int StartFileAccess(void);
int StopFileAccess(void);

#endif
