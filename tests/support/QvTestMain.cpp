// The main of every test executable: runs the tests, then treats a tracked block that is still
// alive as a failure of the whole run. The leaks are listed in Log.txt by the allocator's own dump
// and on stderr, so a leak anywhere fails the suite with its file and line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "QvLog.h"
#include "QvMemory.h"
#ifdef _WIN32
#include "Windows/QvSystemApi.h"
#endif

namespace {

// A death-test child ends through its own exit; should one come back here, its blocks belong to a
// test that was cut short.
bool IsDeathTestChild(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0) return true;
    }
    return false;
}

// The dump goes to the test's own Log.txt; without the platform's clock the log stays silent.
void DumpLeaksToLog(void)
{
#ifdef _WIN32
    LoadSystemApis();
#endif
    if (GetLogFolder()[0] == '\0') SetLogFolder(".");
    MemDumpAll();
}

void PrintLeaks(int count)
{
    std::vector<MEMBLOCK_INFO> blocks((size_t)count);
    int listed = MemListLiveBlocks(blocks.data(), count);
    if (listed < count) count = listed;
    fprintf(stderr, "\n%d tracked block(s) still allocated after the tests:\n", listed);
    for (int i = 0; i < count; i++) {
        fprintf(stderr, "  %s(%d): %d bytes, ID %d\n", blocks[(size_t)i].File,
                blocks[(size_t)i].Line, blocks[(size_t)i].Size, blocks[(size_t)i].Id);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // Before GoogleTest takes its own flags out of argv.
    bool deathTestChild = IsDeathTestChild(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    if (deathTestChild) return result;

    int leaks = MemLiveBlockCount();
    if (leaks == 0) return result;
    DumpLeaksToLog();
    PrintLeaks(leaks);
    return 1;
}
