// QvSystemInfo: the facts of the machine the library runs on, its fine clock and the local date.
#ifndef QV_SYSTEM_INFO_H
#define QV_SYSTEM_INFO_H

#include <windows.h>

#include "../QvPlatform.h"

// OS version codes.
enum {
    OS_WIN31 = 0, OS_WIN95 = 1, OS_WIN98 = 2, OS_WINME = 3,
    OS_NT351 = 260, OS_NT40 = 261, OS_WIN2000 = 262, OS_WINXP = 263, OS_VISTA = 264, OS_WIN7 = 265,
    OS_WIN8 = 266,
};

// Processor levels.
enum { CPU_NO_CPUID = 0, CPU_NO_MMX = 1, CPU_MMX = 3, CPU_SSE = 4, CPU_SSE2 = 5 };

// Written once per start-up by WriteSystemReport and the counter check.
struct SYSTEM_FACTS {
    int ProcessorCount;
    int OsVersionCode;
    char OsText[256];
    int ProcessorLevel;
    int Mmx, Sse, Sse2;
    int TimeStampCounter;
    unsigned int ProcessorMhz;
    unsigned long long TicksPerSecond;
    char ProcessorVendor[13];
    char ProcessorName[49];             // empty when the processor has no brand string
    int HighResolutionCounter;          // 1 when the performance counter is the fine clock
    unsigned long long CounterFrequency;
    unsigned long long TotalPhysicalMemory;        // bytes, from the window start-up's memory report
    unsigned long long AvailablePhysicalMemory;
};

extern SYSTEM_FACTS SystemFacts;

// Queries the performance-counter frequency; the counter is the fine clock when it has one.
void QueryPerformanceCounterFrequency(void);

// Logs the library version, processor count, Windows version and processor features and speed.
int WriteSystemReport(void);

// "Windows" and the version's name for GetVersionExA's values; code keeps its value for a version
// without a name here.
void BuildOsName(char *name, size_t size, DWORD platform, DWORD major, DWORD minor,
                 const char *servicePack, int *code);

// The multimedia timer runs at its finest period from the system report until the window's
// shut-down; begin and end pair up however often they are called.
void BeginFineTimerPeriod(void);
void EndFineTimerPeriod(void);
// The period timeBeginPeriod was given, 0 while none is in force.
unsigned int GetFineTimerPeriod(void);

// The window start-up's choice of fine clock: the performance counter, unless it changes less
// often than timeGetTime over a short sample; makes sure the timer period is in force.
void ChooseFineTimer(void);

// Logs the total and available physical memory in MiB and keeps both in SystemFacts.
void WriteMemoryReport(void);

// Microseconds from the fine clock; all bits set without any clock.
unsigned long long GetMicrosecondCount(void);
unsigned long long CounterToMicroseconds(unsigned long long counter, unsigned long long frequency);

#endif
