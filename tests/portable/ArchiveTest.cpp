// Archives read as folders, over an in-memory file system behind the plain table.
//
// The fixtures are archives made by QvaWriter; the fake file system stands where the Win32 back
// end stands in the library (paths "C:\...", case-insensitive with the Shift-JIS lead-byte rule),
// so the resolver, the stream and search tables and every archive version run under the
// sanitizers. Files are read back through the archive-aware table and compared with the bytes
// that were packed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QvArchiveAccess.h"
#include "QvLog.h"
#include "QvText.h"
#include "QvaWriter.h"

namespace {

typedef std::vector<unsigned char> Bytes;

//------------------------------------------------------------------------------------------------
// The fake file system
//------------------------------------------------------------------------------------------------

struct FAKE_STREAM {
    std::shared_ptr<const Bytes> Data;
    uint64_t Position = 0;
    int EndFlag = 0;
};

struct FAKE_FIND {
    std::vector<std::string> Names;
    size_t Next = 0;
};

struct FakeFileSystem {
    std::mutex Lock;
    std::map<std::string, std::shared_ptr<const Bytes>> Files;   // by folded full path
    std::map<std::string, int> OpenCounts;                       // StreamOpen calls by folded path
    std::string Current = "C:\\GAME";
    std::atomic<int> LiveStreams{0};
    std::atomic<int> LiveFinds{0};
};

FakeFileSystem Fake;

// Upper-cases single-byte letters; Shift-JIS double-byte characters stay whole.
std::string Fold(const std::string &path)
{
    std::string out = path;
    for (size_t i = 0; i < out.size(); i++) {
        unsigned char c = (unsigned char)out[i];
        if (IsLeadByte(c, CHARSET_SHIFTJIS) && i + 1 < out.size()) {
            i++;
        } else if (c >= 'a' && c <= 'z') {
            out[i] = (char)(c - 'a' + 'A');
        } else if (c == '/') {
            out[i] = '\\';
        }
    }
    return out;
}

std::string FakeFullPath(const char *path)
{
    std::string text = path;
    if (text.size() >= 2 && (text[1] == ':' || (text[0] == '\\' && text[1] == '\\'))) return Fold(text);
    return Fold(Fake.Current + "\\" + text);
}

void AddFile(const std::string &path, const Bytes &data)
{
    std::lock_guard<std::mutex> guard(Fake.Lock);
    Fake.Files[Fold(path)] = std::make_shared<const Bytes>(data);
}

void RemoveFile(const std::string &path)
{
    std::lock_guard<std::mutex> guard(Fake.Lock);
    Fake.Files.erase(Fold(path));
}

int OpenCount(const std::string &path)
{
    std::lock_guard<std::mutex> guard(Fake.Lock);
    return Fake.OpenCounts[Fold(path)];
}

STREAM_HANDLE FakeOpen(const char *path, int, int, int)
{
    std::lock_guard<std::mutex> guard(Fake.Lock);
    std::string full = FakeFullPath(path);
    Fake.OpenCounts[full]++;
    auto found = Fake.Files.find(full);
    if (found == Fake.Files.end()) return 0;
    FAKE_STREAM *stream = new FAKE_STREAM;
    stream->Data = found->second;
    Fake.LiveStreams++;
    return (STREAM_HANDLE)stream;
}

int FakeClose(STREAM_HANDLE handle)
{
    delete (FAKE_STREAM *)handle;
    Fake.LiveStreams--;
    return 0;
}

int64_t FakeTell(STREAM_HANDLE handle) { return (int64_t)((FAKE_STREAM *)handle)->Position; }

int FakeSeek(STREAM_HANDLE handle, int64_t offset, int origin)
{
    FAKE_STREAM *stream = (FAKE_STREAM *)handle;
    int64_t target = origin == 1 ? (int64_t)stream->Position + offset
                     : origin == 2 ? (int64_t)stream->Data->size() + offset : offset;
    stream->Position = target < 0 ? 0 : (uint64_t)target;
    stream->EndFlag = 0;
    return 0;
}

// As the Win32 back end: whole elements, clamped to the file's end.
size_t FakeRead(void *buffer, size_t elementSize, size_t count, STREAM_HANDLE handle)
{
    FAKE_STREAM *stream = (FAKE_STREAM *)handle;
    uint64_t size = stream->Data->size();
    if (elementSize == 0) return 0;
    if (stream->Position >= size) {
        stream->EndFlag = 1;
        return 0;
    }
    uint64_t left = size - stream->Position;
    if ((uint64_t)count > left / elementSize) count = (size_t)(left / elementSize);
    if (count == 0) {
        stream->EndFlag = 1;
        return 0;
    }
    memcpy(buffer, stream->Data->data() + stream->Position, elementSize * count);
    stream->Position += elementSize * count;
    return count;
}

int FakeAtEnd(STREAM_HANDLE handle) { return ((FAKE_STREAM *)handle)->EndFlag ? -1 : 0; }
int FakeIsIdle(STREAM_HANDLE) { return 1; }

int FakeSetCurrent(const char *path)
{
    std::lock_guard<std::mutex> guard(Fake.Lock);
    std::string full = FakeFullPath(path), prefix = full + "\\";
    for (const auto &file : Fake.Files) {
        if (file.first.compare(0, prefix.size(), prefix) == 0) {
            Fake.Current = path;
            return 0;
        }
    }
    return -1;
}

int FakeGetCurrent(char *buffer)
{
    std::lock_guard<std::mutex> guard(Fake.Lock);
    if (Fake.Current.size() >= QV_PATH_SIZE) return -1;
    memcpy(buffer, Fake.Current.c_str(), Fake.Current.size() + 1);
    return 0;
}

// Lists the files directly in the pattern's folder: "*" all of them, else one exact name.
FIND_HANDLE FakeFindFirst(const char *pattern, FIND_ENTRY_INFO *info)
{
    std::lock_guard<std::mutex> guard(Fake.Lock);
    std::string full = FakeFullPath(pattern);
    size_t cut = full.rfind('\\');
    std::string folder = full.substr(0, cut + 1), name = full.substr(cut + 1);
    FAKE_FIND *find = new FAKE_FIND;
    for (const auto &file : Fake.Files) {
        if (file.first.compare(0, folder.size(), folder) != 0) continue;
        std::string rest = file.first.substr(folder.size());
        if (rest.find('\\') == std::string::npos && (name == "*" || name == rest)) find->Names.push_back(rest);
    }
    if (find->Names.empty()) {
        delete find;
        return QV_FIND_FAILED;
    }
    if (info) CopyText(info->Name, find->Names[0].c_str());
    find->Next = 1;
    Fake.LiveFinds++;
    return (FIND_HANDLE)find;
}

int FakeFindNext(FIND_HANDLE handle, FIND_ENTRY_INFO *info)
{
    FAKE_FIND *find = (FAKE_FIND *)handle;
    if (find->Next >= find->Names.size()) return -1;
    if (info) CopyText(info->Name, find->Names[find->Next].c_str());
    find->Next++;
    return 0;
}

int FakeFindClose(FIND_HANDLE handle)
{
    delete (FAKE_FIND *)handle;
    Fake.LiveFinds--;
    return 0;
}

const FILE_ACCESS_TABLE FakeTable = {
    FakeOpen,       FakeClose,      FakeTell,          FakeSeek,     FakeRead,      FakeAtEnd,
    FakeIsIdle,     FakeSetCurrent, FakeGetCurrent,    FakeFindFirst, FakeFindNext, FakeFindClose,
};

//------------------------------------------------------------------------------------------------
// Fixtures
//------------------------------------------------------------------------------------------------

Bytes RandomBytes(size_t size, uint32_t seed)
{
    Bytes out(size);
    for (size_t i = 0; i < size; i++) {
        seed = seed * 1664525u + 1013904223u;
        out[i] = (unsigned char)(seed >> 24);
    }
    return out;
}

Bytes TextBytes(size_t size)
{
    Bytes out(size);
    const char *words = "the archive reads as a folder; ";
    for (size_t i = 0; i < size; i++) out[i] = (unsigned char)words[i % strlen(words)];
    return out;
}

struct PackedFile {
    std::string Path;
    Bytes Data;
};

// 2020-06-15 12:00 UTC as a FILETIME.
const uint64_t SampleFileTime = 132366672000000000ull;

Bytes Pack(const std::vector<PackedFile> &files, QvaWriteOptions options)
{
    std::vector<QvaWriteEntry> entries;
    for (const PackedFile &file : files) {
        QvaWriteEntry entry;
        entry.Path = file.Path;
        entry.Data = file.Data;
        entry.CreationTime = entry.LastWriteTime = SampleFileTime;
        entries.push_back(entry);
    }
    Bytes archive;
    std::string error;
    EXPECT_TRUE(WriteQvaArchive(entries, options, &archive, &error)) << error;
    return archive;
}

QvaWriteOptions Options(int version, uint32_t codePage = 932)
{
    QvaWriteOptions options;
    options.Version = version;
    options.CodePage = codePage;
    return options;
}

const FILE_ACCESS_TABLE *Table(void) { return GetFileAccessTable(); }

// Every byte of the file at path through the current table, read in chunks; false when it
// does not open.
bool ReadAll(const std::string &path, Bytes *out, size_t chunk = 777, int asyncRead = 0)
{
    STREAM_HANDLE stream = Table()->StreamOpen(path.c_str(), 0, 1, asyncRead);
    if (!stream) return false;
    out->clear();
    std::vector<unsigned char> buffer(chunk);
    for (;;) {
        size_t read = Table()->StreamRead(buffer.data(), 1, chunk, stream);
        while (Table()->StreamIsIdle(stream) == 0) {
        }
        out->insert(out->end(), buffer.begin(), buffer.begin() + (ptrdiff_t)read);
        if (read == 0) break;
    }
    EXPECT_EQ(Table()->StreamAtEnd(stream), -1);
    EXPECT_EQ(Table()->StreamClose(stream), 0);
    return true;
}

struct Listed {
    std::string Name;
    int IsDirectory;
    uint64_t Size;
};

std::vector<Listed> List(const std::string &pattern)
{
    std::vector<Listed> out;
    FIND_ENTRY_INFO info;
    FIND_HANDLE find = Table()->DirFindFirst(pattern.c_str(), &info);
    if (find == QV_FIND_FAILED) return out;
    do {
        out.push_back({info.Name, info.IsDirectory, info.Size});
    } while (Table()->DirFindNext(find, &info) == 0);
    EXPECT_EQ(Table()->DirFindClose(find), 0);
    return out;
}

// How many times text stands in the host build's log since StartLogCount. The Windows build's log
// needs the library's clock; the Wine tests read theirs in tests/windows/ArchiveTests.cpp.
#ifndef _WIN32
void StartLogCount(void)
{
    SetLogFolder(".");
    PrepareLogFile();
}

int CountLogText(const char *text)
{
    std::ifstream log("Log.txt", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    int count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) count++;
    return count;
}
#endif

class ArchiveTest : public testing::Test {
protected:
    void SetUp() override
    {
        SetPlainFileAccessTable(&FakeTable);
        ASSERT_EQ(InitializeArchives(), 0);
        ASSERT_EQ(ChangeFileAccessTable(nullptr), 0);
        ASSERT_EQ(GetFileAccessTable()->StreamOpen, GetArchiveFileAccessTable()->StreamOpen);
    }

    void TearDown() override
    {
        EXPECT_EQ(TerminateArchives(), 0);
        SetArchiveExtension(nullptr);
        SetArchiveKeyString(nullptr);
        SetArchivePlainFileFirst(0);
        SetArchiveLoadToMemory(0);
        SetQvaKeyRules(nullptr);
        SetCharSet(CHARSET_DEFAULT);
        EXPECT_EQ(Fake.LiveStreams.load(), 0);
        EXPECT_EQ(Fake.LiveFinds.load(), 0);
        std::lock_guard<std::mutex> guard(Fake.Lock);
        Fake.Files.clear();
        Fake.OpenCounts.clear();
        Fake.Current = "C:\\GAME";
    }
};

//------------------------------------------------------------------------------------------------
// Round trips
//------------------------------------------------------------------------------------------------

// Each version, with no key, a key string and the fallback key, read on demand and whole in
// memory: stored, compressed and empty files, and Shift-JIS names whose second bytes are 0x5C
// and a lower-case letter (表 95 5C, ツ 83 63), come back byte for byte and list as packed.
TEST_F(ArchiveTest, EveryVersionAndKeyReadsBackAsPacked)
{
    const std::vector<PackedFile> files = {
        {"IMG\\A.png", RandomBytes(5000, 1)},
        {"IMG\\Text.txt", TextBytes(40000)},
        {"Empty.bin", {}},
        {"\x95\x5c\\\x83\x63.txt", TextBytes(300)},
        {"Deep\\Er\\Still\\Z.bin", RandomBytes(13, 2)},
    };
    struct KEY_CASE {
        bool HasKey;
        bool Fallback;
        const char *Setting;
    } keys[] = {{false, false, nullptr}, {true, false, "Secret"}, {false, true, "Other"}};
    for (int version = 1; version <= 6; version++) {
        for (const KEY_CASE &key : keys) {
            for (int loadToMemory = 0; loadToMemory <= 1; loadToMemory++) {
                SCOPED_TRACE(testing::Message() << "version " << version << " key " << (key.Setting ? key.Setting : "-")
                                                << " memory " << loadToMemory);
                QvaWriteOptions options = Options(version);
                options.HasKey = key.HasKey;
                options.KeyString = key.HasKey ? key.Setting : "";
                options.UseFallbackKey = key.Fallback;
                AddFile("C:\\GAME\\DATA.QVA", Pack(files, options));
                SetArchiveKeyString(key.Setting);
                SetArchiveLoadToMemory(loadToMemory);
                for (const PackedFile &file : files) {
                    Bytes read;
                    ASSERT_TRUE(ReadAll("c:\\game\\data\\" + file.Path, &read)) << file.Path;
                    EXPECT_EQ(read, file.Data) << file.Path;
                }
                std::vector<Listed> listed = List("C:\\GAME\\DATA\\IMG\\*");
                ASSERT_EQ(listed.size(), 4u);
                EXPECT_EQ(listed[0].Name, ".");
                EXPECT_EQ(listed[1].Name, "..");
                EXPECT_EQ(listed[2].Name, "A.png");
                EXPECT_EQ(listed[2].Size, 5000u);
                EXPECT_EQ(listed[3].Name, "Text.txt");
                EXPECT_EQ(listed[3].Size, 40000u);
                // Next round: a new archive file under the same name.
                ASSERT_EQ(TerminateArchives(), 0);
                ASSERT_EQ(InitializeArchives(), 0);
            }
        }
    }
}

// Names in Big5 (許 A4 5C) and Hangul (UHC 81 61) archives, with the library's character set
// set to match, as an application in those locales does.
TEST_F(ArchiveTest, DoubleByteNamesOfEachCharacterSet)
{
    struct CASE {
        int CharSet;
        uint32_t CodePage;
        const char *Folder;
        const char *Name;
        const char *Other;    // the name with a letter trail byte upper-cased: another character
    } cases[] = {
        {CHARSET_SHIFTJIS, 932, "\x95\x5c", "\x83\x63\x83\x63.txt", "\x83\x43\x83\x63.txt"},
        {CHARSET_BIG5, 950, "\xa4\x5c", "\xb3\x5c.txt", nullptr},
        {CHARSET_HANGUL, 949, "\x81\x61", "\x81\x7a.txt", "\x81\x5a.txt"},
    };
    for (const CASE &c : cases) {
        SCOPED_TRACE(c.CodePage);
        SetCharSet(c.CharSet);
        Bytes data = RandomBytes(100, c.CodePage);
        std::string folder = std::string("C:\\GAME\\DATA\\") + c.Folder + "\\";
        AddFile("C:\\GAME\\DATA.QVA", Pack({{std::string(c.Folder) + "\\" + c.Name, data}}, Options(6, c.CodePage)));
        Bytes read;
        ASSERT_TRUE(ReadAll(folder + c.Name, &read));
        EXPECT_EQ(read, data);
        if (c.Other) {
            EXPECT_FALSE(ReadAll(folder + c.Other, &read));
        }
        std::vector<Listed> listed = List(folder + "*");
        ASSERT_EQ(listed.size(), 3u);
        EXPECT_EQ(listed[2].Name, c.Name);
        ASSERT_EQ(TerminateArchives(), 0);
        ASSERT_EQ(InitializeArchives(), 0);
    }
}

//------------------------------------------------------------------------------------------------
// Streams
//------------------------------------------------------------------------------------------------

TEST_F(ArchiveTest, ElementCountsClampToTheFileInSixtyFourBits)
{
    Bytes data = RandomBytes(22, 3);
    AddFile("C:\\GAME\\DATA.QVA", Pack({{"F.BIN", data}}, Options(6)));
    STREAM_HANDLE stream = Table()->StreamOpen("C:\\GAME\\DATA\\F.BIN", 0, 1, 0);
    ASSERT_EQ(stream, ARCHIVE_STREAM_HANDLE_BITS);    // the first stream is slot 0
    unsigned char buffer[64];
    ASSERT_EQ(Table()->StreamSeek(stream, 12, 0), 0);
    // 3 elements of 4 bytes with 10 bytes left: 2 whole elements, and the position moves by 10.
    EXPECT_EQ(Table()->StreamRead(buffer, 4, 3, stream), 2u);
    EXPECT_EQ(Table()->StreamTell(stream), 22);
    EXPECT_EQ(memcmp(buffer, data.data() + 12, 10), 0);
    EXPECT_EQ(Table()->StreamRead(buffer, 4, 1, stream), 0u);
    EXPECT_EQ(Table()->StreamAtEnd(stream), -1);
    // A count whose byte product overflows is clamped to the file, not wrapped.
    ASSERT_EQ(Table()->StreamSeek(stream, -8, 2), 0);
    EXPECT_EQ(Table()->StreamRead(buffer, 4, SIZE_MAX / 2 + 1, stream), 2u);
    EXPECT_EQ(Table()->StreamTell(stream), 22);
    // Seeks clamp to the file.
    EXPECT_EQ(Table()->StreamSeek(stream, -100, 1), 0);
    EXPECT_EQ(Table()->StreamTell(stream), 0);
    EXPECT_EQ(Table()->StreamSeek(stream, INT64_MAX, 0), 0);
    EXPECT_EQ(Table()->StreamTell(stream), 22);
    EXPECT_EQ(Table()->StreamSeek(stream, INT64_MIN, 2), 0);
    EXPECT_EQ(Table()->StreamTell(stream), 0);
    EXPECT_EQ(Table()->StreamRead(buffer, 0, 5, stream), 0u);
    EXPECT_EQ(Table()->StreamClose(stream), 0);
}

TEST_F(ArchiveTest, BadHandlesAreRefused)
{
    AddFile("C:\\GAME\\DATA.QVA", Pack({{"F.BIN", RandomBytes(8, 4)}}, Options(5)));
    STREAM_HANDLE open = Table()->StreamOpen("C:\\GAME\\DATA\\F.BIN", 0, 1, 0);
    ASSERT_NE(open, 0u);
    STREAM_HANDLE closed = Table()->StreamOpen("C:\\GAME\\DATA\\F.BIN", 0, 1, 0);
    ASSERT_EQ(Table()->StreamClose(closed), 0);
    const STREAM_HANDLE bad[] = {0, closed, ARCHIVE_STREAM_HANDLE_BITS | 32768, ARCHIVE_STREAM_HANDLE_BITS | 0x0FFFFFFF,
                                 0xE0000000u, 0x70000000u, (STREAM_HANDLE)-1};
    for (STREAM_HANDLE handle : bad) {
        SCOPED_TRACE(handle);
        unsigned char buffer[8];
        EXPECT_EQ(Table()->StreamRead(buffer, 1, 8, handle), 0u);
        EXPECT_EQ(Table()->StreamTell(handle), -1);
        EXPECT_EQ(Table()->StreamSeek(handle, 0, 0), -1);
        EXPECT_EQ(Table()->StreamAtEnd(handle), -1);
        EXPECT_EQ(Table()->StreamIsIdle(handle), -1);
        EXPECT_EQ(Table()->StreamClose(handle), -1);
        EXPECT_EQ(Table()->DirFindNext((FIND_HANDLE)handle, nullptr), -1);
        EXPECT_EQ(Table()->DirFindClose((FIND_HANDLE)handle), -1);
    }
    EXPECT_EQ(Table()->StreamClose(open), 0);
}

TEST_F(ArchiveTest, AsynchronousReadsDeliverTheSameBytes)
{
    const std::vector<PackedFile> files = {{"STORED.BIN", RandomBytes(3000, 5)}, {"PACKED.TXT", TextBytes(9000)}};
    for (int version : {4, 6}) {
        AddFile("C:\\GAME\\DATA.QVA", Pack(files, Options(version)));
        for (const PackedFile &file : files) {
            Bytes read;
            ASSERT_TRUE(ReadAll("C:\\GAME\\DATA\\" + file.Path, &read, 1000, 1));
            EXPECT_EQ(read, file.Data);
        }
        ASSERT_EQ(TerminateArchives(), 0);
        ASSERT_EQ(InitializeArchives(), 0);
    }
}

// The 32769th simultaneous stream fails with its log line; the table then works again.
TEST_F(ArchiveTest, StreamTableLimit)
{
    AddFile("C:\\GAME\\PLAIN.TXT", TextBytes(4));
    std::vector<STREAM_HANDLE> streams;
    for (int i = 0; i < STREAM_TABLE_SIZE; i++) {
        STREAM_HANDLE stream = Table()->StreamOpen("C:\\GAME\\PLAIN.TXT", 0, 1, 0);
        ASSERT_EQ(stream, ARCHIVE_STREAM_HANDLE_BITS | (STREAM_HANDLE)i);
        streams.push_back(stream);
    }
    EXPECT_EQ(Table()->StreamOpen("C:\\GAME\\PLAIN.TXT", 0, 1, 0), 0u);
    EXPECT_EQ(Table()->StreamClose(streams[100]), 0);
    EXPECT_EQ(Table()->StreamOpen("C:\\GAME\\PLAIN.TXT", 0, 1, 0), streams[100]);
    for (STREAM_HANDLE stream : streams) EXPECT_EQ(Table()->StreamClose(stream), 0);
}

//------------------------------------------------------------------------------------------------
// Paths
//------------------------------------------------------------------------------------------------

std::string ReadText(const std::string &path)
{
    Bytes read;
    if (!ReadAll(path, &read)) return "(none)";
    return std::string(read.begin(), read.end());
}

Bytes Text(const char *text) { return Bytes(text, text + strlen(text)); }

TEST_F(ArchiveTest, PathsFindTheOutermostArchiveAfterTheRoot)
{
    AddFile("C:\\G\\DATA.QVA", Pack({{"IMG\\A.PNG", Text("archive A")}}, Options(6)));
    AddFile("C:\\G\\DATA\\IMG\\A.PNG", Text("plain A"));
    AddFile("C:\\G\\DATA\\IMG\\B.PNG", Text("plain B"));
    AddFile("C:\\N\\OUTER.QVA", Pack({{"INNER\\X.TXT", Text("outer")}}, Options(5)));
    AddFile("C:\\N\\OUTER\\INNER.QVA", Pack({{"X.TXT", Text("inner")}}, Options(5)));
    // Stray archives named after a drive or a server hold every path below them: never used.
    Bytes stray = Pack({{"G\\DATA\\IMG\\A.PNG", Text("stray")}, {"Z\\PLAIN.TXT", Text("stray")},
                        {"SHARE\\DIR\\F.TXT", Text("stray")}, {"DIR\\F.TXT", Text("stray")}}, Options(6));
    AddFile("C:.QVA", stray);
    AddFile("C:\\.QVA", stray);
    AddFile("\\\\SERVER.QVA", stray);
    AddFile("\\\\SERVER\\SHARE.QVA", stray);
    AddFile("C:\\Z\\PLAIN.TXT", Text("plain Z"));
    AddFile("\\\\SERVER\\SHARE\\DIR\\F.TXT", Text("plain UNC"));
    AddFile("\\\\SERVER\\SHARE\\PACK.QVA", Pack({{"F.TXT", Text("UNC archive")}}, Options(6)));
    {
        std::lock_guard<std::mutex> guard(Fake.Lock);
        Fake.Current = "C:\\G";
    }
    struct CASE {
        const char *Path;
        const char *Expected;
    } cases[] = {
        {"c:\\g\\data\\img\\a.png", "archive A"},
        {"C:/G/DATA/IMG/A.PNG", "archive A"},
        {"C:\\G\\X\\..\\DATA\\.\\IMG\\A.PNG", "archive A"},
        {"data\\img\\a.png", "archive A"},
        {"\\G\\DATA\\IMG\\A.PNG", "archive A"},
        {"C:\\..\\G\\DATA\\IMG\\A.PNG", "archive A"},
        {"C:\\G\\DATA\\IMG\\B.PNG", "(none)"},     // archive first: missing there is missing
        {"C:\\G\\DATA\\IMG", "(none)"},
        {"C:\\N\\OUTER\\INNER\\X.TXT", "outer"},
        {"C:\\Z\\PLAIN.TXT", "plain Z"},
        {"\\\\SERVER\\SHARE\\DIR\\F.TXT", "plain UNC"},
        {"\\\\server\\share\\pack\\f.txt", "UNC archive"},
        {"C:\\G\\DATA\\IMG\\A.PNG\\", "archive A"},
    };
    for (int round = 0; round < 2; round++) {    // the second round runs on the last-archive cache
        for (const CASE &c : cases) EXPECT_EQ(ReadText(c.Path), c.Expected) << c.Path;
    }
    SetArchivePlainFileFirst(1);
    EXPECT_EQ(ReadText("C:\\G\\DATA\\IMG\\A.PNG"), "plain A");
    EXPECT_EQ(ReadText("C:\\G\\DATA\\IMG\\B.PNG"), "plain B");
    RemoveFile("C:\\G\\DATA\\IMG\\A.PNG");
    EXPECT_EQ(ReadText("C:\\G\\DATA\\IMG\\A.PNG"), "archive A");
}

TEST_F(ArchiveTest, ExtensionSettingAndPathLimits)
{
    AddFile("C:\\GAME\\PACK.DAT", Pack({{"F.TXT", Text("dat")}}, Options(6)));
    AddFile("C:\\GAME\\PACK.QVA", Pack({{"F.TXT", Text("qva")}}, Options(6)));
    EXPECT_EQ(ReadText("C:\\GAME\\PACK\\F.TXT"), "qva");
    ASSERT_EQ(SetArchiveExtension("dat"), 0);
    EXPECT_EQ(ReadText("C:\\GAME\\PACK\\F.TXT"), "dat");
    EXPECT_EQ(SetArchiveExtension(std::string(64, 'X').c_str()), -1);
    EXPECT_EQ(SetArchiveExtension("A\\B"), -1);
    EXPECT_EQ(ReadText("C:\\GAME\\PACK\\F.TXT"), "dat");
    ASSERT_EQ(SetArchiveExtension(std::string(63, 'X').c_str()), 0);
    EXPECT_EQ(ReadText("C:\\GAME\\PACK\\F.TXT"), "(none)");
    ASSERT_EQ(SetArchiveExtension(nullptr), 0);

    // A path that does not fit fails; it is never cut into another path.
    std::string longName(ARCHIVE_PATH_SIZE, 'L');
    AddFile("C:\\" + longName.substr(0, 1000), Text("cut"));
    EXPECT_EQ(ReadText("C:\\" + longName), "(none)");
    EXPECT_EQ(ReadText("C:\\" + std::string(ARCHIVE_PATH_SIZE - 8, 'L') + "\\F.TXT"), "(none)");
    std::string deep;
    for (int i = 0; i < 400; i++) deep += "\\\x95\x5c";
    EXPECT_EQ(ReadText("C:" + deep + "\x95"), "(none)");    // a lone lead byte at the end
}

// The current directory is upper-cased with the lead-byte rule: ツ (83 63) stays ツ, not ャ (83 43).
TEST_F(ArchiveTest, CurrentDirectoryKeepsDoubleByteCharacters)
{
    AddFile("C:\\\x83\x63\\DATA.QVA", Pack({{"A.TXT", Text("tsu")}}, Options(6)));
    AddFile("C:\\\x83\x43\\DATA.QVA", Pack({{"A.TXT", Text("small ya")}}, Options(6)));
    ASSERT_EQ(Table()->DirSetCurrent("C:\\\x83\x63"), 0);
    EXPECT_EQ(ReadText("data\\a.txt"), "tsu");
    char current[QV_PATH_SIZE];
    ASSERT_EQ(Table()->DirGetCurrent(current), 0);
    EXPECT_STREQ(current, "C:\\\x83\x63");
    // Failures are -1, a current directory too long for the buffers included.
    EXPECT_EQ(Table()->DirSetCurrent("C:\\MISSING"), -1);
    {
        std::lock_guard<std::mutex> guard(Fake.Lock);
        Fake.Current = "C:\\" + std::string(300, 'D');
    }
    EXPECT_EQ(Table()->DirGetCurrent(current), -1);
    EXPECT_EQ(ReadText("data\\a.txt"), "(none)");
}

//------------------------------------------------------------------------------------------------
// Searches
//------------------------------------------------------------------------------------------------

TEST(ArchivePatternTest, FirstOccurrenceWildcards)
{
    struct CASE {
        const char *Pattern;
        const char *Name;
        int Match;
    } cases[] = {
        {"*", "A", 1},          {"*", ".", 1},            {"A*", "A", 0},         {"A*", "AB", 1},
        {"*.PNG", "A.PNG", 1},  {"*.PNG", "A.B.PNG", 0},  {"*.*", "A.B", 1},      {"*.*", "AB", 0},
        {"?", "A", 1},          {"??", "A", 0},           {"A?C", "ABC", 1},      {"A?C", "AC", 0},
        {"ABC", "ABC", 1},      {"ABC", "ABD", 0},        {"AB", "ABC", 0},       {"**B", "AB", 1},
        {"\x95\x5c*", "\x95\x5c.TXT", 1},                 {"\x95\x5c*", "\x95\x5d.TXT", 0},
        {"*\x5c", "\x95\x5c", 1},  // a star looks for the byte: the first 0x5C, the trail byte
        {"", "A", 0},           {"", "", 1},
    };
    for (const CASE &c : cases) {
        EXPECT_EQ(MatchArchivePattern(c.Pattern, strlen(c.Pattern), c.Name, strlen(c.Name), CHARSET_SHIFTJIS), c.Match)
            << c.Pattern << " / " << c.Name;
    }
}

TEST_F(ArchiveTest, SearchesListPseudoEntriesAndMatches)
{
    std::string longName;
    for (int i = 0; i < 150; i++) longName += "\x82\xa0";    // 300 bytes of あ
    AddFile("C:\\GAME\\DATA.QVA", Pack({{"A", Text("a")}, {"A.PNG", Text("ab")}, {"A.B.PNG", Text("abc")},
                                        {"SUB\\X.PNG", Text("x")}, {"SUB\\" + longName, Text("long")}},
                                       Options(6)));
    std::vector<Listed> root = List("C:\\GAME\\DATA\\*");
    ASSERT_EQ(root.size(), 5u);
    EXPECT_EQ(root[0].Name, ".");
    EXPECT_EQ(root[0].IsDirectory, 1);
    EXPECT_EQ(root[1].Name, "A");
    EXPECT_EQ(root[4].Name, "SUB");
    EXPECT_EQ(root[4].IsDirectory, 1);
    std::vector<Listed> png = List("C:\\GAME\\DATA\\*.PNG");
    ASSERT_EQ(png.size(), 1u);
    EXPECT_EQ(png[0].Name, "A.PNG");
    EXPECT_EQ(png[0].Size, 2u);
    EXPECT_EQ(List("C:\\GAME\\DATA\\a*").size(), 2u);    // A.B.PNG, A.PNG; not "A"
    std::vector<Listed> sub = List("c:\\game\\data\\sub\\*");
    ASSERT_EQ(sub.size(), 4u);
    EXPECT_EQ(sub[1].Name, "..");
    // A stored name longer than Name[260] is cut on a character boundary and terminated.
    const Listed &cut = sub[3].Name == "X.PNG" ? sub[2] : sub[3];
    EXPECT_EQ(cut.Name, longName.substr(0, 258));
    EXPECT_TRUE(List("C:\\GAME\\DATA\\NONE\\*").empty());
    EXPECT_TRUE(List("C:\\GAME\\DATA\\*.JPG").empty());
    // A path without an archive goes to the plain table.
    AddFile("C:\\GAME\\PLAIN.TXT", Text("p"));
    std::vector<Listed> plain = List("C:\\GAME\\*");
    EXPECT_FALSE(plain.empty());
}

//------------------------------------------------------------------------------------------------
// The open-archive table
//------------------------------------------------------------------------------------------------

TEST_F(ArchiveTest, ArchivesStayOpenAfterTheirLastStream)
{
    AddFile("C:\\GAME\\DATA.QVA", Pack({{"A.TXT", Text("a")}, {"B.TXT", Text("b")}}, Options(6)));
    EXPECT_EQ(ReadText("C:\\GAME\\DATA\\A.TXT"), "a");
    EXPECT_EQ(OpenCount("C:\\GAME\\DATA.QVA"), 2);    // the archive, then the stream's own handle
    EXPECT_EQ(ReadText("C:\\GAME\\DATA\\B.TXT"), "b");
    EXPECT_EQ(OpenCount("C:\\GAME\\DATA.QVA"), 3);    // the tables are not read again
    PurgeArchives();
    EXPECT_EQ(ReadText("C:\\GAME\\DATA\\A.TXT"), "a");
    EXPECT_EQ(OpenCount("C:\\GAME\\DATA.QVA"), 5);
    // A cached archive that is gone is looked for again, not trusted.
    PurgeArchives();
    RemoveFile("C:\\GAME\\DATA.QVA");
    AddFile("C:\\GAME\\DATA\\A.TXT", Text("plain"));
    EXPECT_EQ(ReadText("C:\\GAME\\DATA\\A.TXT"), "plain");
}

TEST_F(ArchiveTest, EightThreadsOpenReadAndSearchAtOnce)
{
    std::vector<PackedFile> files;
    for (int i = 0; i < 16; i++) {
        files.push_back({"D" + std::to_string(i % 4) + "\\F" + std::to_string(i) + ".BIN",
                         i % 2 ? TextBytes(2000 + (size_t)i) : RandomBytes(1000 + (size_t)i, (uint32_t)i)});
    }
    AddFile("C:\\GAME\\DATA.QVA", Pack(files, Options(6)));
    AddFile("C:\\GAME\\OTHER.QVA", Pack(files, Options(4)));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; round++) {
                const PackedFile &file = files[(size_t)(t * 7 + round) % files.size()];
                Bytes read;
                std::string archive = (round + t) % 2 ? "C:\\GAME\\DATA\\" : "C:\\GAME\\OTHER\\";
                if (!ReadAll(archive + file.Path, &read, 300, round % 3 == 0) || read != file.Data) failures++;
                if (List(archive + "D" + std::to_string(round % 4) + "\\*.BIN").size() != 4) failures++;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

//------------------------------------------------------------------------------------------------
// Damaged archives
//------------------------------------------------------------------------------------------------

// Reads, lists and seeks everything through the table; any outcome but a crash or a leak is fine.
void ExerciseArchive(const std::vector<PackedFile> &files)
{
    for (const PackedFile &file : files) {
        Bytes read;
        ReadAll("C:\\GAME\\DATA\\" + file.Path, &read, 4096);
    }
    List("C:\\GAME\\DATA\\*");
    List("C:\\GAME\\DATA\\D\\*");
}

// The table block of an archive as stored and unscrambled, for rewriting fields.
struct OPENED_IMAGE {
    QVA_HEADER_INFO Header;
    QVA_KEY Key;
    uint64_t TableKeyPosition;
};

bool ParseImage(const Bytes &archive, OPENED_IMAGE *out)
{
    unsigned char header[48];
    QVA_KEY derived;
    BuildQvaKey(nullptr, &derived);
    if (FindQvaKey(archive.data(), &derived, &out->Key) != 0) return false;
    memcpy(header, archive.data(), sizeof(header));
    ApplyQvaKey(header, sizeof(header), 0, &out->Key);
    int size = GetQvaHeaderSize(header[2] | header[3] << 8);
    if (size < 0 || ParseQvaHeader(header, (size_t)size, &out->Header) != 0) return false;
    out->TableKeyPosition = GetQvaTableKeyPosition(&out->Header);
    return true;
}

// Every field of the header and of the table block set to values past every end: opens fail or
// read what is there, never beyond.
TEST_F(ArchiveTest, DamagedTablesAreRefusedWithoutCrashing)
{
    const std::vector<PackedFile> files = {{"A.TXT", TextBytes(500)}, {"D\\B.BIN", RandomBytes(300, 9)},
                                           {"D\\C.TXT", TextBytes(2000)}, {"E.BIN", {}}};
    for (int version : {1, 4, 5, 6}) {
        SCOPED_TRACE(version);
        const Bytes good = Pack(files, Options(version));
        OPENED_IMAGE image;
        ASSERT_TRUE(ParseImage(good, &image));
        const uint32_t values[] = {0, 1, 0x7FFFFFFF, 0xFFFFFFFF, (uint32_t)good.size(), 0xFFFFFFF0u};
        // Every 32-bit word of the header after the magic and version (the upper halves of the
        // 64-bit fields of version 6 too), then every word of the table block.
        std::vector<uint64_t> positions;
        for (uint64_t p = 4; p + 4 <= (uint64_t)image.Header.HeaderSize; p += 4) positions.push_back(p);
        for (uint64_t p = 0; p + 4 <= image.Header.TableSize; p += 4) positions.push_back(image.Header.NameTableStart + p);
        for (uint64_t position : positions) {
            for (uint64_t value : values) {
                Bytes bad = good;
                bool inTable = position >= image.Header.NameTableStart;
                uint64_t keyPosition = inTable ? image.TableKeyPosition + (position - image.Header.NameTableStart) : position;
                unsigned char field[4];
                for (int i = 0; i < 4; i++) field[i] = (unsigned char)(value >> (8 * i));
                ApplyQvaKey(field, 4, keyPosition, &image.Key);
                memcpy(bad.data() + position, field, 4);
                AddFile("C:\\GAME\\DATA.QVA", bad);
                ExerciseArchive(files);
                PurgeArchives();
            }
        }
        // Truncated at many lengths: short reads are failures, never uninitialised bytes.
        for (size_t length = 0; length < good.size(); length += length < 64 ? 1 : 37) {
            AddFile("C:\\GAME\\DATA.QVA", Bytes(good.begin(), good.begin() + (ptrdiff_t)length));
            for (const PackedFile &file : files) {
                Bytes read;
                if (ReadAll("C:\\GAME\\DATA\\" + file.Path, &read, 4096)) {
                    EXPECT_TRUE(read.size() <= file.Data.size() &&
                                std::equal(read.begin(), read.end(), file.Data.begin())) << length;
                }
            }
            PurgeArchives();
        }
    }
}

// A compressed file whose block claims 16 MiB more than its entry is damaged: its open fails with
// the same log line on every path, asynchronous or not, on demand or in memory, never as a stream
// that opens and reads nothing. The stored file beside it still reads.
TEST_F(ArchiveTest, DamagedCompressedFileFailsItsOpenOnEveryPath)
{
    const Bytes packed = TextBytes(9000), stored = RandomBytes(100, 6);
    struct CASE {
        int AsyncRead;
        int LoadToMemory;
    } cases[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (int version : {4, 6}) {
        Bytes archive = Pack({{"PACKED.TXT", packed}, {"STORED.BIN", stored}}, Options(version));
        OPENED_IMAGE image;
        ASSERT_TRUE(ParseImage(archive, &image));
        // PACKED.TXT is the first file: its block starts the data area. A flipped bit stays
        // flipped through the key; this one is in the top byte of the block's ExpandedSize.
        archive[(size_t)image.Header.DataStart + 3] ^= 0x01;
        AddFile("C:\\GAME\\DATA.QVA", archive);
        for (const CASE &c : cases) {
            SCOPED_TRACE(testing::Message() << "version " << version << " async " << c.AsyncRead << " memory "
                                            << c.LoadToMemory);
            SetArchiveLoadToMemory(c.LoadToMemory);
            PurgeArchives();
#ifndef _WIN32
            StartLogCount();
#endif
            STREAM_HANDLE stream = Table()->StreamOpen("C:\\GAME\\DATA\\PACKED.TXT", 0, 1, c.AsyncRead);
            EXPECT_EQ(stream, 0u);
            if (stream) Table()->StreamClose(stream);
#ifndef _WIN32
            EXPECT_EQ(CountLogText("アーカイブ内の圧縮されたファイルが壊れています"), 1);
#endif
            Bytes read;
            ASSERT_TRUE(ReadAll("C:\\GAME\\DATA\\STORED.BIN", &read, 64, c.AsyncRead));
            EXPECT_EQ(read, stored);
        }
    }
}

TEST_F(ArchiveTest, WrongKeysAndCycles)
{
    QvaWriteOptions options = Options(5);
    options.HasKey = true;
    options.KeyString = "Right";
    AddFile("C:\\GAME\\DATA.QVA", Pack({{"D\\A.TXT", Text("a")}}, options));
    SetArchiveKeyString("Wrong");
    EXPECT_EQ(ReadText("C:\\GAME\\DATA\\D\\A.TXT"), "(none)");
    SetArchiveKeyString("Right");
    EXPECT_EQ(ReadText("C:\\GAME\\DATA\\D\\A.TXT"), "a");
    // Only the first 12 bytes of a key string count: "Right" repeated is "RightRightRi".
    SetArchiveKeyString("RightRightRiXYZ");
    PurgeArchives();
    EXPECT_EQ(ReadText("C:\\GAME\\DATA\\D\\A.TXT"), "a");
    SetArchiveKeyString("RightRightXX");
    PurgeArchives();
    EXPECT_EQ(ReadText("C:\\GAME\\DATA\\D\\A.TXT"), "(none)");

    // A directory whose entry leads back to the root.
    Bytes cyclic = Pack({{"D\\A.TXT", Text("a")}}, Options(4));
    OPENED_IMAGE image;
    ASSERT_TRUE(ParseImage(cyclic, &image));
    Bytes block(cyclic.begin() + (ptrdiff_t)image.Header.NameTableStart,
                cyclic.begin() + (ptrdiff_t)(image.Header.NameTableStart + image.Header.TableSize));
    ApplyQvaKey(block.data(), block.size(), image.TableKeyPosition, &image.Key);
    QVA_TABLES tables;
    ASSERT_EQ(CheckQvaTables(&image.Header, block.data(), cyclic.size(), &tables), 0);
    QVA_DIR_INFO root;
    QVA_ENTRY_INFO entry;
    ASSERT_EQ(GetQvaRootDir(&tables, &root), 0);
    ASSERT_EQ(GetQvaEntry(&tables, &root, 0, &entry), 0);
    ASSERT_TRUE(entry.IsDirectory);
    size_t dataOffsetField = (size_t)(image.Header.FileTableOffset + entry.Offset + 32);
    memset(block.data() + dataOffsetField, 0, 4);
    ApplyQvaKey(block.data(), block.size(), image.TableKeyPosition, &image.Key);
    std::copy(block.begin(), block.end(), cyclic.begin() + (ptrdiff_t)image.Header.NameTableStart);
    SetArchiveKeyString(nullptr);
    AddFile("C:\\GAME\\DATA.QVA", cyclic);
    EXPECT_EQ(ReadText("C:\\GAME\\DATA\\D\\A.TXT"), "(none)");
    EXPECT_TRUE(List("C:\\GAME\\DATA\\*").empty());
}

//------------------------------------------------------------------------------------------------
// Images in memory
//------------------------------------------------------------------------------------------------

TEST_F(ArchiveTest, CallerImagesEndAsTheyWereGiven)
{
    const std::vector<PackedFile> files = {{"SHADER\\A.VSO", RandomBytes(700, 11)}, {"B.TXT", TextBytes(5000)},
                                           {"E.BIN", {}}};
    for (int version = 1; version <= 6; version++) {
        SCOPED_TRACE(version);
        const Bytes original = Pack(files, Options(version));
        Bytes image = original;
        int archive = OpenArchiveImage(image.data(), image.size(), nullptr);
        ASSERT_GE(archive, 0);
        size_t offset = 0, size = 0;
        ASSERT_EQ(LocateArchiveImageFile(archive, "shader\\a.vso", &offset, &size), 0);
        ASSERT_EQ(size, 700u);
        EXPECT_EQ(Bytes(image.begin() + (ptrdiff_t)offset, image.begin() + (ptrdiff_t)(offset + size)), files[0].Data);
        // A compressed file has no usable bytes in place; it is read expanded.
        EXPECT_EQ(LocateArchiveImageFile(archive, "B.TXT", &offset, &size), version >= 2 ? -1 : 0);
        ASSERT_EQ(ReadArchiveImageFile(archive, "B.TXT", nullptr, 0), 5000);
        Bytes read(5000);
        ASSERT_EQ(ReadArchiveImageFile(archive, "B.TXT", read.data(), 5000), 5000);
        EXPECT_EQ(read, files[1].Data);
        EXPECT_EQ(ReadArchiveImageFile(archive, "B.TXT", read.data(), 4999), -1);
        EXPECT_EQ(ReadArchiveImageFile(archive, "E.BIN", read.data(), 0), 0);
        EXPECT_EQ(ReadArchiveImageFile(archive, "SHADER", read.data(), 5000), -1);
        EXPECT_EQ(LocateArchiveImageFile(archive, "MISSING", &offset, &size), -1);
        EXPECT_EQ(CloseArchiveImage(archive), 0);
        EXPECT_EQ(image, original);
        EXPECT_EQ(CloseArchiveImage(archive), -1);

        // A failed open leaves the image untouched: a damaged tree behind a good header.
        OPENED_IMAGE parsed;
        ASSERT_TRUE(ParseImage(original, &parsed));
        Bytes damaged = original;
        unsigned char count[4] = {0xFF, 0xFF, 0xFF, 0x7F};    // the root's FileCount
        ApplyQvaKey(count, 4, parsed.TableKeyPosition + parsed.Header.DirTableOffset + (version == 6 ? 16 : 8), &parsed.Key);
        memcpy(damaged.data() + parsed.Header.NameTableStart + parsed.Header.DirTableOffset + (version == 6 ? 16 : 8), count, 4);
        Bytes before = damaged;
        EXPECT_EQ(OpenArchiveImage(damaged.data(), damaged.size(), nullptr), -1);
        EXPECT_EQ(damaged, before);
    }
    EXPECT_EQ(OpenArchiveImage(nullptr, 10, nullptr), -1);
    EXPECT_EQ(LocateArchiveImageFile(12345, "A", nullptr, nullptr), -1);
}

// Memory that an open caller image holds is refused for another open, whatever the version and
// however the two overlap: the open image has unscrambled its bytes, and a second open would
// unscramble them again for both. The first open keeps reading right and gives the bytes back; the
// same bytes elsewhere open, and the image opens again once it is closed.
TEST_F(ArchiveTest, OpenImageCannotBeOpenedAgain)
{
    const std::vector<PackedFile> files = {{"A.BIN", RandomBytes(700, 12)}, {"B.TXT", TextBytes(5000)}};
    const size_t margin = 64;
    for (int version = 1; version <= 6; version++) {
        SCOPED_TRACE(version);
        const Bytes archive = Pack(files, Options(version));
        const size_t size = archive.size();
        Bytes memory(margin + size + margin, 0xA5);
        std::copy(archive.begin(), archive.end(), memory.begin() + (ptrdiff_t)margin);
        const Bytes original = memory;
        unsigned char *image = memory.data() + margin;
        int first = OpenArchiveImage(image, size, nullptr);
        ASSERT_GE(first, 0);
        struct OVERLAP {
            size_t Start;    // in memory
            size_t Size;
        } overlaps[] = {
            {margin, size},                    // the same image
            {margin, size / 2},                // its first half
            {margin + 1, size - 1},            // inside it
            {0, margin + 1},                   // its first byte at the end
            {0, memory.size()},                // around it
        };
#ifndef _WIN32
        StartLogCount();
#endif
        for (const OVERLAP &overlap : overlaps) {
            EXPECT_EQ(OpenArchiveImage(memory.data() + overlap.Start, overlap.Size, nullptr), -1)
                << overlap.Start << " " << overlap.Size;
        }
#ifndef _WIN32
        EXPECT_EQ(CountLogText("すでに開かれているアーカイブイメージと重なるメモリは開けません"), 5);
#endif
        Bytes copy = archive;
        int other = OpenArchiveImage(copy.data(), copy.size(), nullptr);
        EXPECT_GE(other, 0);
        EXPECT_EQ(CloseArchiveImage(other), 0);
        for (const PackedFile &file : files) {
            Bytes read(file.Data.size());
            EXPECT_EQ(ReadArchiveImageFile(first, file.Path.c_str(), read.data(), (int)read.size()), (int)read.size());
            EXPECT_EQ(read, file.Data) << file.Path;
        }
        EXPECT_EQ(CloseArchiveImage(first), 0);
        EXPECT_EQ(memory, original);
        int again = OpenArchiveImage(image, size, nullptr);
        EXPECT_GE(again, 0);
        EXPECT_EQ(CloseArchiveImage(again), 0);
        EXPECT_EQ(memory, original);
    }
}

// Versions 5 and 6 unscramble each file's stored bytes, those of a compressed empty file too.
TEST_F(ArchiveTest, CompressedEmptyFileIsUnscrambledInMemory)
{
    // Packed as a stored 9-byte file holding an empty compressed block, then its record is made
    // to say: compressed, 9 stored bytes, expanding to 0 (its bytes rescrambled for DataSize 0).
    Bytes block = QvaCompress("", 0);
    ASSERT_EQ(block.size(), 9u);
    QvaWriteOptions options = Options(6);
    options.CompressMinSize = -1;
    Bytes archive = Pack({{"E.BIN", block}, {"F.TXT", Text("f")}}, options);
    OPENED_IMAGE image;
    ASSERT_TRUE(ParseImage(archive, &image));
    Bytes table(archive.begin() + (ptrdiff_t)image.Header.NameTableStart,
                archive.begin() + (ptrdiff_t)(image.Header.NameTableStart + image.Header.TableSize));
    ApplyQvaKey(table.data(), table.size(), 0, &image.Key);
    QVA_TABLES tables;
    QVA_DIR_INFO root;
    QVA_ENTRY_INFO entry;
    ASSERT_EQ(CheckQvaTables(&image.Header, table.data(), archive.size(), &tables), 0);
    ASSERT_EQ(GetQvaRootDir(&tables, &root), 0);
    ASSERT_EQ(GetQvaEntry(&tables, &root, 0, &entry), 0);
    uint64_t stored = image.Header.DataStart + entry.DataOffset;
    ApplyQvaKey(archive.data() + stored, 9, 9, &image.Key);
    ApplyQvaKey(archive.data() + stored, 9, 0, &image.Key);
    unsigned char *record = table.data() + image.Header.FileTableOffset + entry.Offset;
    memset(record + 48, 0, 8);                       // DataSize 0
    uint64_t pressed = 9;
    memcpy(record + 56, &pressed, 8);                // PressedSize 9 (little-endian host)
    ApplyQvaKey(table.data(), table.size(), 0, &image.Key);
    std::copy(table.begin(), table.end(), archive.begin() + (ptrdiff_t)image.Header.NameTableStart);

    Bytes copy = archive;
    int number = OpenArchiveImage(copy.data(), copy.size(), nullptr);
    ASSERT_GE(number, 0);
    EXPECT_EQ(Bytes(copy.begin() + (ptrdiff_t)stored, copy.begin() + (ptrdiff_t)stored + 9), block);
    EXPECT_EQ(ReadArchiveImageFile(number, "E.BIN", nullptr, 0), 0);
    EXPECT_EQ(CloseArchiveImage(number), 0);
    EXPECT_EQ(copy, archive);
    // Through the table, on demand and whole in memory, it reads as empty.
    AddFile("C:\\GAME\\DATA.QVA", archive);
    for (int loadToMemory = 0; loadToMemory <= 1; loadToMemory++) {
        SetArchiveLoadToMemory(loadToMemory);
        PurgeArchives();
        EXPECT_EQ(ReadText("C:\\GAME\\DATA\\E.BIN"), "");
        EXPECT_EQ(ReadText("C:\\GAME\\DATA\\F.TXT"), "f");
    }
}

TEST_F(ArchiveTest, LocateAndChangeDirOnOneArchive)
{
    Bytes image = Pack({{"A\\B\\C.TXT", Text("c")}, {"A\\D.TXT", Text("dd")}}, Options(5));
    QVA_ARCHIVE archive;
    ResetArchive(&archive);
    ASSERT_EQ(OpenArchiveMemory(&archive, image.data(), image.size(), nullptr), 0);
    uint64_t offset, size;
    ASSERT_EQ(LocateArchiveFile(&archive, "A\\B\\C.TXT", &offset, &size), 0);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(((unsigned char *)GetArchiveImage(&archive))[offset], 'c');
    QVA_SEARCH_NAME name;
    ASSERT_EQ(ChangeArchiveDir(&archive, "A", 1, &name), 0);
    EXPECT_EQ(LocateArchiveFile(&archive, "D.TXT", &offset, &size), 0);
    EXPECT_EQ(ChangeArchiveDir(&archive, "B\\NONE", 1, &name), -1);
    EXPECT_EQ(memcmp(name.UpperName, "NONE", 5), 0);
    EXPECT_EQ(LocateArchiveFile(&archive, "D.TXT", &offset, &size), 0);    // restored
    EXPECT_EQ(ChangeArchiveDir(&archive, "B\\NONE", 0, &name), -1);
    EXPECT_EQ(LocateArchiveFile(&archive, "C.TXT", &offset, &size), 0);    // left in B
    EXPECT_EQ(ChangeArchiveDir(&archive, "..", 1, nullptr), 0);
    EXPECT_EQ(LocateArchiveFile(&archive, "D.TXT", &offset, &size), 0);
    EXPECT_EQ(ChangeArchiveDir(&archive, "\\", 1, nullptr), 0);
    EXPECT_EQ(ChangeArchiveDir(&archive, "..", 1, nullptr), -1);
    EXPECT_EQ(LocateArchiveFile(&archive, "A", &offset, &size), -1);      // a directory is no file
    EXPECT_EQ(CloseArchive(&archive), 0);
}

}  // namespace
