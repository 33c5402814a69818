// Archives read as folders over real files and the Win32 back end.
//
// A folder tree is made on disk (Japanese names with 0x5C and letter second bytes among them), packed
// by QvaWriter into a real archive beside it, and then every file, listing and date read through
// the archive-aware table must equal what the Win32 back end reads from the folder itself. The
// library reads a tree of files from an archive exactly as from the folder it was packed from.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QvArchiveAccess.h"
#include "QvLog.h"
#include "QvTestSupport.h"
#include "QvaWriter.h"
#include "Windows/QvFileWin.h"
#include "Windows/QvSystemApi.h"

namespace {

typedef std::vector<unsigned char> Bytes;

const FILE_ACCESS_TABLE *Win32(void) { return GetWin32FileAccessTable(); }
const FILE_ACCESS_TABLE *Table(void) { return GetFileAccessTable(); }

Bytes MakeBytes(size_t size, uint32_t seed, bool compressible)
{
    Bytes out(size);
    for (size_t i = 0; i < size; i++) {
        seed = seed * 1664525u + 1013904223u;
        out[i] = compressible ? (unsigned char)("folder "[i % 7]) : (unsigned char)(seed >> 24);
    }
    return out;
}

void WriteBytes(const std::string &path, const Bytes &data)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    if (!data.empty()) WriteFile(file, data.data(), (DWORD)data.size(), &written, nullptr);
    CloseHandle(file);
    ASSERT_EQ(written, data.size());
}

// Every file below root (relative paths with '\\') and its bytes, and every folder.
void CollectTree(const std::string &root, const std::string &relative, std::vector<QvaWriteEntry> *entries)
{
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((root + relative + "*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    do {
        std::string name = data.cFileName;
        if (name == "." || name == "..") continue;
        QvaWriteEntry entry;
        entry.Path = relative + name;
        entry.IsDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entry.CreationTime = ((uint64_t)data.ftCreationTime.dwHighDateTime << 32) | data.ftCreationTime.dwLowDateTime;
        entry.LastWriteTime = ((uint64_t)data.ftLastWriteTime.dwHighDateTime << 32) | data.ftLastWriteTime.dwLowDateTime;
        if (entry.IsDirectory) {
            entries->push_back(entry);
            CollectTree(root, relative + name + "\\", entries);
        } else {
            std::string bytes = ReadFileBytes(root + entry.Path);
            entry.Data.assign(bytes.begin(), bytes.end());
            entries->push_back(entry);
        }
    } while (FindNextFileA(find, &data));
    FindClose(find);
}

bool ReadThrough(const FILE_ACCESS_TABLE *table, const std::string &path, Bytes *out, int useCache = 0, int asyncRead = 0)
{
    STREAM_HANDLE stream = table->StreamOpen(path.c_str(), useCache, 1, asyncRead);
    if (!stream) return false;
    out->clear();
    unsigned char buffer[4000];
    size_t read;
    while ((read = table->StreamRead(buffer, 1, sizeof(buffer), stream)) > 0) {
        while (table->StreamIsIdle(stream) == 0) Sleep(0);
        out->insert(out->end(), buffer, buffer + read);
    }
    table->StreamClose(stream);
    return true;
}

struct Listed {
    std::string Name;
    int IsDirectory;
    uint64_t Size;
    DATE_FIELDS Written;
};

std::vector<Listed> ListThrough(const FILE_ACCESS_TABLE *table, const std::string &pattern)
{
    std::vector<Listed> out;
    FIND_ENTRY_INFO info;
    FIND_HANDLE find = table->DirFindFirst(pattern.c_str(), &info);
    if (find == QV_FIND_FAILED) return out;
    do {
        // Directories have no size of their own in either listing.
        out.push_back({info.Name, info.IsDirectory, info.IsDirectory ? 0 : info.Size, info.LastWriteTime});
    } while (table->DirFindNext(find, &info) == 0);
    table->DirFindClose(find);
    return out;
}

class ArchiveTests : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The tree: stored, compressed and empty files, nested folders, Japanese names (表 95 5C,
        // ツ 83 63), written once for the whole suite.
        std::string root = CurrentDirectory() + "\\SRC\\";
        CreateDirectoryA("SRC", nullptr);
        CreateDirectoryA("SRC\\IMG", nullptr);
        CreateDirectoryA("SRC\\\x95\x5c", nullptr);
        CreateDirectoryA("SRC\\IMG\\DEEP", nullptr);
        struct FILE_SPEC {
            const char *Path;
            size_t Size;
            bool Compressible;
        } files[] = {
            {"README.txt", 5000, true},     {"IMG\\a.png", 70000, false},     {"IMG\\DEEP\\z.bin", 300000, true},
            {"empty.dat", 0, false},        {"\x95\x5c\\\x83\x63.txt", 900, true}, {"\x95\x5c\\raw.bin", 131073, false},
        };
        uint32_t seed = 1;
        for (const FILE_SPEC &file : files) WriteBytes(root + file.Path, MakeBytes(file.Size, seed++, file.Compressible));
        std::vector<QvaWriteEntry> entries;
        CollectTree(root, "", &entries);
        for (int version : {4, 6}) {
            QvaWriteOptions options;
            options.Version = version;
            Bytes archive;
            std::string error;
            ASSERT_TRUE(WriteQvaArchive(entries, options, &archive, &error)) << error;
            WriteBytes(version == 6 ? "PACK6.QVA" : "PACK4.QVA", archive);
        }
    }

    void SetUp() override
    {
        LoadSystemApis();
        ASSERT_EQ(SetLogFolder(CurrentDirectory().c_str()), 0);
        PrepareLogFile();
        SetPlainFileAccessTable(GetWin32FileAccessTable());
        ASSERT_EQ(InitializeArchives(), 0);
        ASSERT_EQ(ChangeFileAccessTable(nullptr), 0);
        Root = CurrentDirectory();
    }

    void TearDown() override
    {
        EXPECT_EQ(TerminateArchives(), 0);
        SetArchiveLoadToMemory(0);
        ReleaseSystemApis();
    }

    std::string Root;
};

// Every file and listing read from the archive equals the folder it was packed from.
TEST_F(ArchiveTests, ArchiveReadsExactlyAsTheFolder)
{
    std::vector<QvaWriteEntry> entries;
    CollectTree(Root + "\\SRC\\", "", &entries);
    ASSERT_GE(entries.size(), 9u);
    for (const char *archive : {"PACK4", "PACK6"}) {
        for (int loadToMemory = 0; loadToMemory <= 1; loadToMemory++) {
            SCOPED_TRACE(testing::Message() << archive << " memory " << loadToMemory);
            SetArchiveLoadToMemory(loadToMemory);
            PurgeArchives();
            for (const QvaWriteEntry &entry : entries) {
                std::string inArchive = Root + "\\" + archive + "\\" + entry.Path;
                std::string inFolder = Root + "\\SRC\\" + entry.Path;
                if (entry.IsDirectory) {
                    std::vector<Listed> packed = ListThrough(Table(), inArchive + "\\*");
                    std::vector<Listed> plain = ListThrough(Win32(), inFolder + "\\*");
                    ASSERT_EQ(packed.size(), plain.size()) << entry.Path;
                    for (size_t i = 0; i < plain.size(); i++) {
                        EXPECT_EQ(packed[i].Name, plain[i].Name);
                        EXPECT_EQ(packed[i].IsDirectory, plain[i].IsDirectory);
                        EXPECT_EQ(packed[i].Size, plain[i].Size) << plain[i].Name;
                        if (plain[i].Name == "." || plain[i].Name == "..") continue;
                        EXPECT_EQ(0, memcmp(&packed[i].Written, &plain[i].Written, sizeof(DATE_FIELDS))) << plain[i].Name;
                    }
                    continue;
                }
                Bytes fromArchive, fromFolder;
                ASSERT_TRUE(ReadThrough(Table(), inArchive, &fromArchive)) << inArchive;
                ASSERT_TRUE(ReadThrough(Win32(), inFolder, &fromFolder));
                EXPECT_EQ(fromArchive, fromFolder) << entry.Path;
                // The same through threaded streams of the back end (read-ahead cache, asynchronous).
                ASSERT_TRUE(ReadThrough(Table(), inArchive, &fromArchive, 1, 0));
                EXPECT_EQ(fromArchive, fromFolder) << entry.Path;
                ASSERT_TRUE(ReadThrough(Table(), inArchive, &fromArchive, 0, 1));
                EXPECT_EQ(fromArchive, fromFolder) << entry.Path;
            }
        }
    }
    // Relative paths and the current directory.
    ASSERT_EQ(Table()->DirSetCurrent((Root + "\\PACK6").c_str()), -1);    // no real folder
    ASSERT_EQ(Table()->DirSetCurrent((Root + "\\SRC").c_str()), 0);
    Bytes a, b;
    EXPECT_TRUE(ReadThrough(Table(), "..\\pack6\\img\\a.png", &a));
    EXPECT_TRUE(ReadThrough(Win32(), "IMG\\a.png", &b));
    EXPECT_EQ(a, b);
    ASSERT_EQ(Table()->DirSetCurrent(Root.c_str()), 0);
}

TEST_F(ArchiveTests, EightThreadsReadAndSearchAtOnce)
{
    std::vector<QvaWriteEntry> entries;
    CollectTree(Root + "\\SRC\\", "", &entries);
    std::vector<Bytes> expected;
    std::vector<std::string> paths;
    for (const QvaWriteEntry &entry : entries) {
        if (entry.IsDirectory) continue;
        paths.push_back(entry.Path);
        expected.push_back(entry.Data);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 12; round++) {
                size_t i = (size_t)(t + round) % paths.size();
                Bytes read;
                std::string archive = (t + round) % 2 ? "\\PACK4\\" : "\\PACK6\\";
                if (!ReadThrough(Table(), Root + archive + paths[i], &read, 0, round % 3 == 1) || read != expected[i]) failures++;
                if (ListThrough(Table(), Root + archive + "IMG\\*").size() != 4) failures++;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(ArchiveTests, DamagedArchiveIsLoggedAndPlainFilesStillOpen)
{
    std::string archive = ReadFileBytes("PACK6.QVA");
    ASSERT_FALSE(archive.empty());
    // Cut inside the table block: the header is good, the tables are short.
    WriteBytes("CUT.QVA", Bytes(archive.begin(), archive.begin() + 60));
    Bytes read;
    EXPECT_FALSE(ReadThrough(Table(), Root + "\\CUT\\README.txt", &read));
    bool logged = false;
    for (const std::string &line : ReadLogLines()) {
        if (LogLineText(line).find("CUT.QVA") != std::string::npos) logged = true;
    }
    EXPECT_TRUE(logged);
    // A folder named like no archive reads plainly.
    EXPECT_TRUE(ReadThrough(Table(), Root + "\\SRC\\README.txt", &read));
    EXPECT_EQ(read.size(), 5000u);
}

// How many lines of Log.txt say text (UTF-8).
int CountLogLines(const std::string &text)
{
    int count = 0;
    for (const std::string &line : ReadLogLines()) {
        if (LogLineText(line) == text) count++;
    }
    return count;
}

// A compressed file whose block claims 16 MiB more than its entry is damaged: over real streams,
// plain, cached and asynchronous, on demand and in memory, its open fails with the same log line.
// The stored file beside it still reads.
TEST_F(ArchiveTests, DamagedCompressedFileFailsItsOpenOnEveryStream)
{
    QvaWriteEntry packed, stored;
    packed.Path = "PACKED.TXT";
    packed.Data = MakeBytes(20000, 7, true);
    stored.Path = "STORED.BIN";
    stored.Data = MakeBytes(3000, 8, false);
    QvaWriteOptions options;
    Bytes archive;
    std::string error;
    ASSERT_TRUE(WriteQvaArchive({packed, stored}, options, &archive, &error)) << error;
    // PACKED.TXT is the first file: its block starts the data area (after the 48-byte header and
    // the table block). A flipped bit stays flipped through the key; this one is in the top byte of
    // the block's ExpandedSize.
    QVA_KEY derived, key;
    BuildQvaKey(nullptr, &derived);
    ASSERT_EQ(FindQvaKey(archive.data(), &derived, &key), 0);
    unsigned char header[48];
    memcpy(header, archive.data(), sizeof(header));
    ApplyQvaKey(header, sizeof(header), 0, &key);
    QVA_HEADER_INFO info;
    ASSERT_EQ(ParseQvaHeader(header, sizeof(header), &info), 0);
    archive[(size_t)info.DataStart + 3] ^= 0x01;
    WriteBytes("DAMAGED.QVA", archive);
    const std::string damaged = Root + "\\DAMAGED\\PACKED.TXT";
    const std::string message = u8"アーカイブ内の圧縮されたファイルが壊れています";
    struct CASE {
        int UseCache;
        int AsyncRead;
    } cases[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (int loadToMemory = 0; loadToMemory <= 1; loadToMemory++) {
        SetArchiveLoadToMemory(loadToMemory);
        PurgeArchives();
        for (const CASE &c : cases) {
            SCOPED_TRACE(testing::Message() << "cache " << c.UseCache << " async " << c.AsyncRead << " memory "
                                            << loadToMemory);
            int before = CountLogLines(message);
            STREAM_HANDLE stream = Table()->StreamOpen(damaged.c_str(), c.UseCache, 1, c.AsyncRead);
            EXPECT_EQ(stream, 0u);
            if (stream) Table()->StreamClose(stream);
            EXPECT_EQ(CountLogLines(message), before + 1);
            Bytes read;
            ASSERT_TRUE(ReadThrough(Table(), Root + "\\DAMAGED\\STORED.BIN", &read, c.UseCache, c.AsyncRead));
            EXPECT_EQ(read, stored.Data);
        }
    }
}

}  // namespace
