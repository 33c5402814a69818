// Small and page-sized reads through the Win32 streams of the file layer against the C runtime's
// buffered fread of the same file. A plain stream makes one ReadFile per call; fread copies from
// its own buffer, so small reads show what a system call per read costs. The cached stream copies
// from its 128 KiB cache and refills it on the caller's thread once it is used up; its rows show
// what the cache costs against the reads it saves.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "BenchTimer.h"
#include "QvFile.h"
#include "Windows/QvFileWin.h"
#include "Windows/QvSystemApi.h"

namespace {

const char *const BenchFile = "FileBench.bin";
const int FileSize = 8 * 1024 * 1024;

void WriteBenchFile(void)
{
    std::mt19937 random(7);
    std::vector<unsigned char> bytes(FileSize);
    for (unsigned char &byte : bytes) byte = (unsigned char)random();
    FILE *file = fopen(BenchFile, "wb");
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

// Reads of chunk bytes, from the start again whenever the file is used up.
double TimeStream(const FILE_ACCESS_TABLE *table, int useCache, int chunk, int operations)
{
    STREAM_HANDLE stream = table->StreamOpen(BenchFile, useCache, 1, 0);
    std::vector<unsigned char> buffer(chunk);
    volatile unsigned sink = 0;
    double nanoseconds = NanosecondsPerOperation(operations, [&](int) {
        if (table->StreamRead(buffer.data(), 1, chunk, stream) == 0) {
            table->StreamSeek(stream, 0, 0);
            table->StreamRead(buffer.data(), 1, chunk, stream);
        }
        sink = sink + buffer[0];
    });
    table->StreamClose(stream);
    return nanoseconds;
}

double TimeFread(int chunk, int operations)
{
    FILE *file = fopen(BenchFile, "rb");
    std::vector<unsigned char> buffer(chunk);
    volatile unsigned sink = 0;
    double nanoseconds = NanosecondsPerOperation(operations, [&](int) {
        if (fread(buffer.data(), 1, chunk, file) == 0) {
            fseek(file, 0, SEEK_SET);
            fread(buffer.data(), 1, chunk, file);
        }
        sink = sink + buffer[0];
    });
    fclose(file);
    return nanoseconds;
}

}  // namespace

int main()
{
    LoadSystemApis();
    WriteBenchFile();
    const FILE_ACCESS_TABLE *table = GetWin32FileAccessTable();

    const int smallReads = FileSize / 16;
    double plainSmall = TimeStream(table, 0, 16, smallReads);
    double freadSmall = TimeFread(16, smallReads);
    double cachedSmall = TimeStream(table, 1, 16, smallReads / 16);
    Report("plain stream, 16 bytes", plainSmall, "fread, 16 bytes", freadSmall);
    Report("cached stream, 16 bytes", cachedSmall, "fread, 16 bytes", freadSmall);

    const int pageReads = FileSize / 4096 * 4;
    double plainPage = TimeStream(table, 0, 4096, pageReads);
    double freadPage = TimeFread(4096, pageReads);
    double cachedPage = TimeStream(table, 1, 4096, pageReads / 4);
    Report("plain stream, 4096 bytes", plainPage, "fread, 4096 bytes", freadPage);
    Report("cached stream, 4096 bytes", cachedPage, "fread, 4096 bytes", freadPage);

    remove(BenchFile);
    ReleaseSystemApis();
    return 0;
}
