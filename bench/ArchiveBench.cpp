// Reading a file from an archive against reading the same bytes from a plain file, both through
// the archive-aware table over the Win32 back end. The archive row pays for the resolver, the
// per-stream handle and the unscrambling; the plain row is the Win32 stream alone. Rows: the
// whole 8 MiB file in 64 KiB and 4 KiB reads, and an open, one small read and a close.
//
// The archive is a version-4 archive of one stored file, laid out here with the format unit's own
// key and name functions (the archive writer is not linked into the benchmarks).
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "BenchTimer.h"
#include "QvArchiveAccess.h"
#include "Windows/QvFileWin.h"
#include "Windows/QvSystemApi.h"

namespace {

typedef std::vector<unsigned char> Bytes;

const int FileSize = 8 * 1024 * 1024;

void Put32(Bytes *out, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; i++) (*out)[at + (size_t)i] = (unsigned char)(value >> (8 * i));
}

// Header (28 bytes), then the table block: one name record, one file record, the root's record.
Bytes MakeArchive(const Bytes &data, const char *name)
{
    QVA_SEARCH_NAME upper;
    int length = BuildQvaSearchName(name, 1, &upper);
    size_t nameBytes = upper.WordCount * 4u;
    size_t nameRecord = 4 + 2 * nameBytes, fileTable = nameRecord, dirTable = fileTable + 44, tableSize = dirTable + 16;
    size_t tableStart = 28, dataStart = tableStart + tableSize;
    Bytes out(dataStart + data.size(), 0);
    out[0] = 'Q';
    out[1] = 'V';
    out[2] = 4;
    Put32(&out, 4, (uint32_t)tableSize);
    Put32(&out, 8, (uint32_t)dataStart);
    Put32(&out, 12, (uint32_t)tableStart);
    Put32(&out, 16, (uint32_t)fileTable);
    Put32(&out, 20, (uint32_t)dirTable);
    Put32(&out, 24, 932);
    unsigned char *table = out.data() + tableStart;
    table[0] = (unsigned char)upper.WordCount;
    table[2] = (unsigned char)upper.CheckSum;
    table[3] = (unsigned char)(upper.CheckSum >> 8);
    memcpy(table + 4, upper.UpperName, nameBytes);
    memcpy(table + 4 + nameBytes, name, (size_t)length);
    Put32(&out, tableStart + fileTable + 4, 0x20);
    Put32(&out, tableStart + fileTable + 36, (uint32_t)data.size());
    Put32(&out, tableStart + fileTable + 40, 0xFFFFFFFF);
    Put32(&out, tableStart + dirTable + 4, 0xFFFFFFFF);
    Put32(&out, tableStart + dirTable + 8, 1);
    memcpy(out.data() + dataStart, data.data(), data.size());
    QVA_KEY key;
    BuildQvaKey(nullptr, &key);
    ApplyQvaKey(out.data(), out.size(), 0, &key);
    return out;
}

void WriteFileBytes(const char *path, const Bytes &bytes)
{
    FILE *file = fopen(path, "wb");
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

double TimeWholeRead(const char *path, int chunk, int rounds)
{
    const FILE_ACCESS_TABLE *table = GetFileAccessTable();
    Bytes buffer((size_t)chunk);
    volatile unsigned sink = 0;
    return NanosecondsPerOperation(rounds, [&](int) {
        STREAM_HANDLE stream = table->StreamOpen(path, 0, 1, 0);
        while (table->StreamRead(buffer.data(), 1, (size_t)chunk, stream) > 0) sink = sink + buffer[0];
        table->StreamClose(stream);
    });
}

double TimeOpenClose(const char *path, int operations)
{
    const FILE_ACCESS_TABLE *table = GetFileAccessTable();
    unsigned char buffer[16];
    volatile unsigned sink = 0;
    return NanosecondsPerOperation(operations, [&](int) {
        STREAM_HANDLE stream = table->StreamOpen(path, 0, 1, 0);
        table->StreamRead(buffer, 1, sizeof(buffer), stream);
        sink = sink + buffer[0];
        table->StreamClose(stream);
    });
}

}  // namespace

int main()
{
    LoadSystemApis();
    SetPlainFileAccessTable(GetWin32FileAccessTable());
    InitializeArchives();
    ChangeFileAccessTable(nullptr);

    std::mt19937 random(11);
    Bytes data(FileSize);
    for (unsigned char &byte : data) byte = (unsigned char)random();
    CreateDirectoryA("BENCHPLAIN", nullptr);
    WriteFileBytes("BENCHPLAIN\\DATA.BIN", data);
    WriteFileBytes("BENCHPACK.QVA", MakeArchive(data, "DATA.BIN"));

    printf("ArchiveBench: one %d-byte file, from an archive (on demand and read whole into memory) "
           "against the plain file\n", FileSize);
    for (int chunk : {65536, 4096}) {
        char name[64];
        double plain = TimeWholeRead("BENCHPLAIN\\DATA.BIN", chunk, 8);
        SetArchiveLoadToMemory(0);
        PurgeArchives();
        double archive = TimeWholeRead("BENCHPACK\\DATA.BIN", chunk, 8);
        snprintf(name, sizeof(name), "archive read, %d B reads", chunk);
        Report(name, archive, "plain read", plain);
        SetArchiveLoadToMemory(1);
        PurgeArchives();
        TimeWholeRead("BENCHPACK\\DATA.BIN", chunk, 1);    // loads it once
        double memory = TimeWholeRead("BENCHPACK\\DATA.BIN", chunk, 8);
        snprintf(name, sizeof(name), "in-memory archive, %d B", chunk);
        Report(name, memory, "plain read", plain);
    }
    SetArchiveLoadToMemory(0);
    PurgeArchives();
    double plainOpen = TimeOpenClose("BENCHPLAIN\\DATA.BIN", 2000);
    double archiveOpen = TimeOpenClose("BENCHPACK\\DATA.BIN", 2000);
    Report("archive open+read+close", archiveOpen, "plain open+read+close", plainOpen);

    TerminateArchives();
    DeleteFileA("BENCHPLAIN\\DATA.BIN");
    RemoveDirectoryA("BENCHPLAIN");
    DeleteFileA("BENCHPACK.QVA");
    ReleaseSystemApis();
    return 0;
}
