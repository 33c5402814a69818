// WriteLog per line against its peer: a plain open, append and close of the same line with
// WriteFile, the least any log that keeps each line on disk at once can do.
#include "BenchTimer.h"
#include "QvLog.h"
#include "Windows/QvSystemApi.h"

static void AppendLine(const char *path, const char *line, DWORD size)
{
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    SetFilePointer(file, 0, nullptr, FILE_END);
    DWORD written;
    WriteFile(file, line, size, &written, nullptr);
    CloseHandle(file);
}

int main()
{
    const int lines = 5000;
    char folder[MAX_PATH];
    GetCurrentDirectoryA(sizeof(folder), folder);
    LoadSystemApis();
    SetLogFolder(folder);
    PrepareLogFile();

    double log = NanosecondsPerOperation(lines, [](int i) { WriteLogFormat("bench line %d", i); });
    DeleteFileA("Peer.txt");
    double peer = NanosecondsPerOperation(lines, [](int) {
        static const char line[] = "1234:bench line 1234\r\n";
        AppendLine("Peer.txt", line, sizeof(line) - 1);
    });
    Report("WriteLogFormat", log, "open+WriteFile+close", peer);
    ReleaseSystemApis();
    return 0;
}
