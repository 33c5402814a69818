// QvASyncLoad: the pool of load threads (placeholder until the pool lands: no threads, no jobs).
#include "QvASyncLoad.h"

int InitializeAsyncLoadQueue(DWORD) { return 0; }
int TerminateAsyncLoadQueue(void) { return 0; }
int StartAsyncLoadThreads(int) { return 0; }
int StopAsyncLoadThreads(void) { return 0; }
int ProcessMainThreadRequests(void) { return 0; }
