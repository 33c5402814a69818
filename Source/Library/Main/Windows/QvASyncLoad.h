// QvASyncLoad: the pool of load threads, the job table with packed parameters, and the requests
// that load threads send to the main thread.
#ifndef QV_ASYNC_LOAD_H
#define QV_ASYNC_LOAD_H

#include <windows.h>

int InitializeAsyncLoadQueue(DWORD mainThreadId);
int TerminateAsyncLoadQueue(void);
int StartAsyncLoadThreads(int processorCount);
int StopAsyncLoadThreads(void);
int ProcessMainThreadRequests(void);

#endif
