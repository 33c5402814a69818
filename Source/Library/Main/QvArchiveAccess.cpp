// QvArchiveAccess: QVA archives read as folders (being written).
#include "QvArchiveAccess.h"

int InitializeArchives(void) { return 0; }
int TerminateArchives(void) { return 0; }
const FILE_ACCESS_TABLE *GetArchiveFileAccessTable(void) { return nullptr; }
