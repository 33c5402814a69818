// QvArchiveAccess: QVA archives read as folders.
//
// Owns the archive-aware FILE_ACCESS_TABLE (paths through an archive are read from it, all others
// through the plain table of QvFile), the open-archive and open-stream tables, archive searches
// and archives held in memory. Platform-free: it reaches the operating system only through the
// plain table. Uses QvArchive_, QvFile, QvMemory, QvText, QvLog and a TRACED_LOCK.
#ifndef QVARCHIVEACCESS_H
#define QVARCHIVEACCESS_H

#include "QvArchive_.h"
#include "QvFile.h"

// 0, -1 when already initialised / not initialised.
int InitializeArchives(void);
int TerminateArchives(void);

// The archive-aware table (registered with QvFile by InitializeArchives).
const FILE_ACCESS_TABLE *GetArchiveFileAccessTable(void);

#endif
