// QvSystemInfo: the facts of the machine the library runs on, its fine clock and the local date.
//
// Owns the start-up system report (processor count, Windows version, processor features and
// speed), the memory report and the choice of the fine clock made at window start-up, the
// multimedia timer period, the microsecond clock and the local date. Uses Win32, CPUID, the system
// API table (winmm) and the 128-bit arithmetic of QvNumber.
#include "QvSystemInfo.h"

#include <cpuid.h>
#include <x86intrin.h>

#include <cstdio>
#include <cstring>

#include "../QvLog.h"
#include "../QvNumber.h"
#include "QvSystemApi.h"

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

SYSTEM_FACTS SystemFacts;

static UINT FineTimerPeriod;    // the period timeBeginPeriod was given; 0 when none is in force

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

static void ReportOs(void)
{
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExA(&version)) return;
    char name[64];
    BuildOsName(name, sizeof(name), version.dwPlatformId, version.dwMajorVersion, version.dwMinorVersion,
                version.szCSDVersion, &SystemFacts.OsVersionCode);
    snprintf(SystemFacts.OsText, sizeof(SystemFacts.OsText), "%s ( Build %d %s )", name,
             (int)version.dwBuildNumber, version.szCSDVersion);
    WriteLog("ＯＳ  ");
    WriteLogFormat("%s", SystemFacts.OsText);
}

static void ReadProcessorFeatures(void)
{
    unsigned int eax, ebx, ecx, edx;
    // Also tests whether the processor has the CPUID instruction at all.
    unsigned int highest = __get_cpuid_max(0, nullptr);
    if (highest == 0) {
        SystemFacts.ProcessorLevel = CPU_NO_CPUID;
        return;
    }
    __cpuid(0, eax, ebx, ecx, edx);
    memcpy(SystemFacts.ProcessorVendor + 0, &ebx, 4);
    memcpy(SystemFacts.ProcessorVendor + 4, &edx, 4);
    memcpy(SystemFacts.ProcessorVendor + 8, &ecx, 4);
    SystemFacts.ProcessorVendor[12] = '\0';

    SystemFacts.ProcessorLevel = CPU_NO_MMX;
    if (highest >= 1) {
        __cpuid(1, eax, ebx, ecx, edx);
        SystemFacts.TimeStampCounter = (edx >> 4) & 1;
        if (edx & (1u << 23)) {
            SystemFacts.ProcessorLevel = CPU_MMX;
            if (edx & (1u << 25)) {
                SystemFacts.ProcessorLevel = CPU_SSE;
                if (edx & (1u << 26)) SystemFacts.ProcessorLevel = CPU_SSE2;
            }
        }
    }

    SystemFacts.ProcessorName[0] = '\0';
    if (__get_cpuid_max(0x80000000, nullptr) >= 0x80000004) {
        unsigned int brand[12];
        for (unsigned int i = 0; i < 3; i++) {
            __cpuid(0x80000002 + i, brand[i * 4], brand[i * 4 + 1], brand[i * 4 + 2], brand[i * 4 + 3]);
        }
        memcpy(SystemFacts.ProcessorName, brand, 48);
        SystemFacts.ProcessorName[48] = '\0';
    }
}

// Counts time-stamp ticks over about 100 ms of the log clock. The wait is bounded: without winmm
// the log clock never advances, and a stuck clock must not hold up the start-up.
static void MeasureProcessorSpeed(void)
{
    int start = GetLogTime();
    if (!SystemFacts.TimeStampCounter || start == -1) return;
    ULONGLONG deadline = GetTickCount64() + 1000;
    unsigned long long firstTick = __rdtsc();
    int elapsed = 0;
    while ((elapsed = (GetLogTime() - start) & 0x7fffffff) < 100 && GetTickCount64() < deadline) {
    }
    unsigned long long ticks = __rdtsc() - firstTick;
    if (elapsed <= 0) return;
    SystemFacts.ProcessorMhz = (unsigned int)(ticks / ((unsigned long long)elapsed * 1000));
    SystemFacts.TicksPerSecond = ticks * 1000 / (unsigned long long)elapsed;
    WriteLogFormat("ＣＰＵ動作速度：大体%.2fGHz", SystemFacts.ProcessorMhz / 1000.0);
}

// How often the performance counter and timeGetTime change their values while either is sampled
// 60 times or for one second of timeGetTime, whichever ends first.
static void CountClockChanges(int *timerChanges, int *counterChanges)
{
    *timerChanges = 0;
    *counterChanges = 0;
    if (SystemApi.Winmm.timeGetTime == nullptr) return;
    LARGE_INTEGER counter, lastCounter;
    QueryPerformanceCounter(&lastCounter);
    DWORD start = SystemApi.Winmm.timeGetTime();
    DWORD lastTime = start;
    while (*timerChanges < 60 && *counterChanges < 60) {
        QueryPerformanceCounter(&counter);
        if (counter.QuadPart != lastCounter.QuadPart) {
            ++*counterChanges;
            lastCounter = counter;
        }
        DWORD now = SystemApi.Winmm.timeGetTime();
        if (now != lastTime) {
            ++*timerChanges;
            lastTime = now;
        }
        if (now - start > 999) break;
    }
}

// The memory figures, from GlobalMemoryStatusEx where the system has it (resolved by name: older
// systems lack it), else from GlobalMemoryStatus.
static void ReadPhysicalMemory(unsigned long long *total, unsigned long long *available)
{
    typedef BOOL(WINAPI * STATUS_EX)(LPMEMORYSTATUSEX);
    *total = 0;
    *available = 0;
    if (SystemFacts.OsVersionCode > OS_NT40) {
        HMODULE kernel = LoadLibraryA("Kernel32.dll");
        STATUS_EX statusEx = nullptr;
        if (kernel != nullptr) statusEx = (STATUS_EX)(void *)GetProcAddress(kernel, "GlobalMemoryStatusEx");
        MEMORYSTATUSEX status = {};
        status.dwLength = sizeof(status);
        if (statusEx != nullptr && statusEx(&status) && status.ullTotalPhys != 0) {
            *total = status.ullTotalPhys;
            *available = status.ullAvailPhys;
        }
        if (kernel != nullptr) FreeLibrary(kernel);
        if (*total != 0) return;
    }
    MEMORYSTATUS status = {};
    status.dwLength = sizeof(status);
    GlobalMemoryStatus(&status);
    *total = status.dwTotalPhys;
    *available = status.dwAvailPhys;
}

static void ReportProcessorLevel(void)
{
    int level = SystemFacts.ProcessorLevel;
    if (level == CPU_NO_CPUID) WriteLog("ＣＰＵＩＤ命令は使えません\n");
    if (level == CPU_NO_MMX) WriteLog("ＭＭＸは使えません\n");
    if (level >= CPU_MMX) WriteLog("ＭＭＸ命令を使用します\n");
    if (level >= CPU_SSE) WriteLog("ＳＳＥ命令が使用可能です\n");
    if (level >= CPU_SSE2) WriteLog("ＳＳＥ２命令が使用可能です\n");
    SystemFacts.Mmx = level >= CPU_MMX;
    SystemFacts.Sse = level >= CPU_SSE;
    SystemFacts.Sse2 = level >= CPU_SSE2;
    if (level == CPU_NO_CPUID) return;
    WriteLog("ＣＰＵベンダ：");
    WriteLog(SystemFacts.ProcessorVendor);
    WriteLog("\n");
    if (SystemFacts.ProcessorName[0] != '\0') WriteLogFormat("ＣＰＵ名：%s", SystemFacts.ProcessorName);
}

// The split into whole seconds and a rest below the frequency stays within 64 bits while the
// largest rest, frequency - 1, times 10^6 fits. A zero frequency wraps and goes to the long
// division, which gives 0.
static int SplitFitsIn64Bits(uint64_t frequency) { return frequency - 1 <= UINT64_MAX / 1000000; }

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

void QueryPerformanceCounterFrequency(void)
{
    LARGE_INTEGER frequency;
    if (!QueryPerformanceFrequency(&frequency)) frequency.QuadPart = 0;
    SystemFacts.CounterFrequency = (unsigned long long)frequency.QuadPart;
    SystemFacts.HighResolutionCounter = frequency.QuadPart != 0;
}

void BuildOsName(char *name, size_t size, DWORD platform, DWORD major, DWORD minor,
                 const char *servicePack, int *code)
{
    const DWORD any = (DWORD)-1;
    struct OS_NAME {
        DWORD Platform, Major, Minor;
        const char *Name;
        int Code;
    };
    static const OS_NAME Names[] = {
        {0, any, any, "3.1", OS_WIN31},    {1, any, 0, "95", OS_WIN95},     {1, any, 10, "98", OS_WIN98},
        {1, any, 90, "Me", OS_WINME},      {2, 3, any, "NT 3.51", OS_NT351}, {2, 4, any, "4.0", OS_NT40},
        {2, 5, 0, "2000", OS_WIN2000},     {2, 5, 1, "XP", OS_WINXP},       {2, 6, 0, "Vista", OS_VISTA},
        {2, 6, 1, "7", OS_WIN7},           {2, 6, 2, "8", OS_WIN8},
    };
    snprintf(name, size, "Windows");
    for (const OS_NAME &os : Names) {
        if (os.Platform != platform || (os.Major != any && os.Major != major) ||
            (os.Minor != any && os.Minor != minor)) {
            continue;
        }
        const char *edition = "";
        if (os.Code == OS_WIN95 && servicePack[0] == 'C') edition = " OSR2";
        if (os.Code == OS_WIN98 && servicePack[0] == 'A') edition = " SE";
        snprintf(name, size, "Windows %s%s", os.Name, edition);
        *code = os.Code;
        return;
    }
}

int WriteSystemReport(void)
{
    WriteLog("システムの情報を出力します\n");
    IncreaseLogIndent();
    WriteLogFormat("ＱＶライブラリ Ver%s", QV_VERSION_TEXT);

    SYSTEM_INFO system;
    GetSystemInfo(&system);
    SystemFacts.ProcessorCount = (int)system.dwNumberOfProcessors;
    WriteLogFormat("論理プロセッサの数 : %d", SystemFacts.ProcessorCount);

    ReportOs();
    BeginFineTimerPeriod();
    ReadProcessorFeatures();
    MeasureProcessorSpeed();
    ReportProcessorLevel();
    DecreaseLogIndent();
    return 0;
}

void BeginFineTimerPeriod(void)
{
    if (FineTimerPeriod != 0 || SystemApi.Winmm.timeGetDevCaps == nullptr) return;
    TIMECAPS caps;
    if (SystemApi.Winmm.timeGetDevCaps(&caps, sizeof(caps)) != TIMERR_NOERROR || caps.wPeriodMin == 0) return;
    if (SystemApi.Winmm.timeBeginPeriod(caps.wPeriodMin) == TIMERR_NOERROR) FineTimerPeriod = caps.wPeriodMin;
}

void EndFineTimerPeriod(void)
{
    if (FineTimerPeriod == 0) return;
    if (SystemApi.Winmm.timeEndPeriod != nullptr) SystemApi.Winmm.timeEndPeriod(FineTimerPeriod);
    FineTimerPeriod = 0;
}

unsigned int GetFineTimerPeriod(void) { return FineTimerPeriod; }

void ChooseFineTimer(void)
{
    QueryPerformanceCounterFrequency();
    BeginFineTimerPeriod();
    if (!SystemFacts.HighResolutionCounter) return;
    WriteLog("タイマーの精度を検査します\n");
    int timerChanges, counterChanges;
    CountClockChanges(&timerChanges, &counterChanges);
    WriteLogFormat("精度結果 更新回数 マルチメディアタイマー：%d  パフォーマンスカウンター：%d", timerChanges,
                   counterChanges);
    WriteLog(" ");
    if (counterChanges < timerChanges) {
        SystemFacts.HighResolutionCounter = 0;
        WriteLogFormat("Multi Media Timer を使用します Timer 精度 : %d.00 ms ", (int)FineTimerPeriod);
    } else {
        WriteLogFormat("パフォーマンスカウンターを使用します タイマー精度 : %lf KHz ",
                       (double)SystemFacts.CounterFrequency / 1000.0);
    }
    WriteLog(" ");
}

void WriteMemoryReport(void)
{
    ReadPhysicalMemory(&SystemFacts.TotalPhysicalMemory, &SystemFacts.AvailablePhysicalMemory);
    double total = (double)SystemFacts.TotalPhysicalMemory / 1048576.0;
    double available = (double)SystemFacts.AvailablePhysicalMemory / 1048576.0;
    WriteLogFormat("メモリ総量:%.2fMB  空きメモリ領域:%.2fMB ", total, available);
    char text[64];
    snprintf(text, sizeof(text), "%.2fMB\n", available);
    OutputDebugStringA(text);
}

// counter = seconds x frequency + rest, so counter x 10^6 / frequency is exactly seconds x 10^6
// plus rest x 10^6 / frequency: two 64-bit divisions instead of a 128-bit one bit by bit, which
// cost several times the counter read itself. The sum wraps as the low 64 bits of the quotient do.
unsigned long long CounterToMicroseconds(unsigned long long counter, unsigned long long frequency)
{
    if (SplitFitsIn64Bits(frequency)) {
        uint64_t seconds = counter / frequency, rest = counter % frequency;
        return seconds * 1000000 + rest * 1000000 / frequency;
    }
    uint32_t product[4];
    uint64_t quotient;
    Mul64To128(counter, 1000000, product);
    Div128By64(product, frequency, &quotient);
    return quotient;
}

unsigned long long GetMicrosecondCount(void)
{
    if (SystemFacts.HighResolutionCounter) {
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        return CounterToMicroseconds((unsigned long long)counter.QuadPart, SystemFacts.CounterFrequency);
    }
    if (SystemApi.Winmm.timeGetTime != nullptr) return (unsigned long long)SystemApi.Winmm.timeGetTime() * 1000;
    return ~0ull;
}

int GetLocalDateTime(DATE_RECORD *date)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    *date = {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
    return 0;
}

int GetLocalFileDate(uint64_t fileTime, DATE_RECORD *date)
{
    FILETIME time = {(DWORD)fileTime, (DWORD)(fileTime >> 32)};
    FILETIME local;
    SYSTEMTIME system;
    if (!FileTimeToLocalFileTime(&time, &local) || !FileTimeToSystemTime(&local, &system)) {
        *date = {};
        return -1;
    }
    *date = {system.wYear, system.wMonth, system.wDay, system.wHour, system.wMinute, system.wSecond};
    return 0;
}

