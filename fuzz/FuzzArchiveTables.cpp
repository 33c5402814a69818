// Any bytes as an archive, read through the archive access layer the three ways it opens one: an
// image of the caller (OpenArchiveMemory on a copy, which must be byte for byte the same again
// after CloseArchive), a file read on demand and a file read whole, both through a one-file plain
// table. Every directory is searched with "*", every file found is opened as a stream and read to
// its end, read whole and located. Nothing may crash, leak or read out of bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QvArchiveAccess.h"
#include "QvMemory.h"

namespace {

typedef std::vector<unsigned char> Bytes;

void Fail(int line)
{
    fprintf(stderr, "check failed at line %d\n", line);
    abort();
}
#define Check(condition) ((condition) ? (void)0 : Fail(__LINE__))

//------------------------------------------------------------------------------------------------
// A plain table that holds one file, "A.QVA"
//------------------------------------------------------------------------------------------------

const Bytes *FileData;

struct ONE_FILE_STREAM {
    uint64_t Position;
};

STREAM_HANDLE OneOpen(const char *path, int, int, int)
{
    if (strcmp(path, "A.QVA") != 0) return 0;
    return (STREAM_HANDLE) new ONE_FILE_STREAM{0};
}
int OneClose(STREAM_HANDLE stream)
{
    delete (ONE_FILE_STREAM *)stream;
    return 0;
}
int64_t OneTell(STREAM_HANDLE stream) { return (int64_t)((ONE_FILE_STREAM *)stream)->Position; }
int OneSeek(STREAM_HANDLE stream, int64_t offset, int origin)
{
    int64_t base = origin == 1 ? OneTell(stream) : origin == 2 ? (int64_t)FileData->size() : 0;
    ((ONE_FILE_STREAM *)stream)->Position = offset < -base ? 0 : (uint64_t)(base + offset);
    return 0;
}
size_t OneRead(void *buffer, size_t elementSize, size_t count, STREAM_HANDLE handle)
{
    ONE_FILE_STREAM *stream = (ONE_FILE_STREAM *)handle;
    if (elementSize != 1 || stream->Position >= FileData->size()) return 0;
    size_t n = count < FileData->size() - stream->Position ? count : (size_t)(FileData->size() - stream->Position);
    memcpy(buffer, FileData->data() + stream->Position, n);
    stream->Position += n;
    return n;
}
int OneAtEnd(STREAM_HANDLE) { return 0; }
int OneIsIdle(STREAM_HANDLE) { return 1; }
int OneSetCurrent(const char *) { return -1; }
int OneGetCurrent(char *buffer)
{
    strcpy(buffer, "C:\\");
    return 0;
}
FIND_HANDLE OneFindFirst(const char *, FIND_ENTRY_INFO *) { return QV_FIND_FAILED; }
int OneFindNext(FIND_HANDLE, FIND_ENTRY_INFO *) { return -1; }
int OneFindClose(FIND_HANDLE) { return -1; }

const FILE_ACCESS_TABLE OneFileTable = {OneOpen,       OneClose,      OneTell,      OneSeek,
                                        OneRead,       OneAtEnd,      OneIsIdle,    OneSetCurrent,
                                        OneGetCurrent, OneFindFirst,  OneFindNext,  OneFindClose};

//------------------------------------------------------------------------------------------------
// The walk
//------------------------------------------------------------------------------------------------

// Two entries of a directory may have the same name (the first one is found): what a stream reads
// is bounded by the size of the entry it opened, not by the listed one.
void ReadFile(QVA_ARCHIVE *archive, const std::string &path, int asyncRead)
{
    QVA_STREAM stream;
    if (OpenArchiveStream(&stream, archive, path.c_str(), 0, asyncRead) == 0) {
        unsigned char buffer[1000];
        uint64_t total = 0, read;
        while ((read = ReadArchiveStream(&stream, buffer, sizeof(buffer))) > 0) {
            Check(read <= sizeof(buffer));
            total += read;
        }
        const uint64_t openedSize = stream.Entry.DataSize;
        Check(total <= openedSize);
        Check(IsArchiveStreamAtEnd(&stream) == -1);
        SeekArchiveStream(&stream, -3, 2);
        Check((uint64_t)TellArchiveStream(&stream) <= openedSize);
        CloseArchiveStream(&stream);
    }
    if (archive->MemoryMode) {
        int64_t size = ReadArchiveFile(archive, path.c_str(), nullptr, 0);
        if (size >= 0 && size <= (1 << 22)) {
            Bytes out((size_t)size + 1);
            Check(ReadArchiveFile(archive, path.c_str(), out.data(), (uint64_t)size) <= size);
        }
        uint64_t offset, length;
        if (LocateArchiveFile(archive, path.c_str(), &offset, &length) == 0) {
            Check(offset <= archive->ImageSize && length <= archive->ImageSize - offset);
        }
    }
}

void WalkArchive(QVA_ARCHIVE *archive, int asyncRead)
{
    std::vector<std::string> folders = {""};
    for (size_t next = 0; next < folders.size() && next < 64; next++) {
        QVA_FIND find;
        FIND_ENTRY_INFO info;
        std::string folder = folders[next];
        int found = StartArchiveFind(&find, archive, (folder + "*").c_str(), &info);
        for (int count = 0; found == 0 && count < 512; count++, found = ContinueArchiveFind(&find, &info)) {
            Check(memchr(info.Name, 0, sizeof(info.Name)) != nullptr);
            std::string name = info.Name;
            if (name == "." || name == "..") continue;
            if (info.IsDirectory) {
                folders.push_back(folder + name + "\\");
            } else {
                ReadFile(archive, folder + name, asyncRead);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Bytes input(data, data + size);
    SetPlainFileAccessTable(&OneFileTable);
    FileData = &input;

    Bytes image = input;
    QVA_ARCHIVE archive;
    ResetArchive(&archive);
    if (OpenArchiveMemory(&archive, image.data(), image.size(), nullptr) == 0) {
        WalkArchive(&archive, 0);
        CloseArchive(&archive);
    }
    Check(image == input);

    for (int whole = 0; whole <= 1; whole++) {
        ResetArchive(&archive);
        int opened = whole ? LoadArchiveFile(&archive, "A.QVA", nullptr, 0) : OpenArchiveFile(&archive, "A.QVA", nullptr);
        if (opened == 0) {
            WalkArchive(&archive, size % 2);
            CloseArchive(&archive);
        }
    }
    Check(MemLiveBlockCount() == 0);
    return 0;
}
