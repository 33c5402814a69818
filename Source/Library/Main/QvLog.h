// QvLog: the library's view of the log (the writes themselves are public, in QvLib.h).
#ifndef QV_LOG_H
#define QV_LOG_H

#include "QvLib.h"

// Creates the empty log file, resets the indentation, and starts the time stamps from now.
int PrepareLogFile(void);

// Milliseconds from timeGetTime masked to 31 bits; -1 while winmm is not loaded.
int GetLogTime(void);

// The log folder, the start-up directory when the application set none.
const char *GetLogFolder(void);

#endif
