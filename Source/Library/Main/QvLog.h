// QvLog: the log as the library's units see it.
//
// The writes are public and declared in QvLib.h too; they are declared again here for the
// platform-free units, which cannot include QvLib.h (it brings <windows.h>).
#ifndef QV_LOG_H
#define QV_LOG_H

#include "QvPlatform.h"

int WriteLog(const char *text);
int WriteLogFormat(const char *format, ...) QV_PRINTF_FORMAT(1, 2);
int IncreaseLogIndent(void);
int DecreaseLogIndent(void);
int SetLogDisabled(int disabled);
int SetLogNoTimeStamp(int noTimeStamp);
int SetLogDatedFileName(int dated);
int SetLogFolder(const char *folder);

// Creates the empty log file, resets the indentation, and starts the time stamps from now.
int PrepareLogFile(void);

// The log folder, the start-up directory when the application set none.
const char *GetLogFolder(void);

#endif
