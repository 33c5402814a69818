// QvSystemInfo: the facts of the machine the library runs on, its clocks and the local date.
// Uses Win32 and the system API table (winmm).
#include "../QvPlatform.h"
#include "QvSystemApi.h"

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int GetLocalDateTime(DATE_RECORD *date)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    *date = {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
    return 0;
}
