// QvArchiveAccess: QVA archives read as folders.
//
// Owns the archive-aware FILE_ACCESS_TABLE (paths through an archive are read from it, all others
// through the plain table of QvFile), the open-archive and open-stream tables, archive searches
// and archives held in memory. Platform-free: it reaches the operating system only through the
// plain table. Uses QvArchive_, QvFile, QvMemory, QvText, QvLog and a TRACED_LOCK.
//
// Two units: QvArchiveAccess.cpp (the module state, the tables, the path resolver, the twelve
// entries and the public functions) and QvArchiveStream.cpp (one archive's contents: opening an
// archive, lookups, QVA_STREAM reads and searches inside one archive).
#ifndef QVARCHIVEACCESS_H
#define QVARCHIVEACCESS_H

#include "QvArchive_.h"
#include "QvFile.h"

//------------------------------------------------------------------------------------------------
// Limits
//------------------------------------------------------------------------------------------------

enum {
    ARCHIVE_TABLE_SIZE = 4096,      // archives open at once (the open-archive cache included)
    STREAM_TABLE_SIZE = 32768,      // streams open at once through the archive-aware table
    FIND_TABLE_SIZE = 4096,         // directory searches open at once
    ARCHIVE_PATH_SIZE = 1024,       // every path buffer of this module, terminator included
    ARCHIVE_PATTERN_SIZE = 260,     // a search's name pattern, terminator included
    ARCHIVE_EXTENSION_SIZE = 64,    // the archive extension setting, terminator included
};

// Stream handles of the archive-aware table: the slot index OR this value.
#define ARCHIVE_STREAM_HANDLE_BITS ((STREAM_HANDLE)0xF0000000u)
#define ARCHIVE_STREAM_INDEX_MASK ((STREAM_HANDLE)0x0FFFFFFFu)

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// One region of stored bytes that an in-memory archive of version 5 or 6 unscrambles in place.
struct QVA_STORED_RANGE {
    uint64_t Offset;        // from the start of the image
    uint64_t Size;
    uint64_t KeyPosition;
};

// One open archive. Lookups never change it: they start from a directory of their own, so any
// number of threads may read an archive that is open.
struct QVA_ARCHIVE {
    int IsOpen;
    QVA_TABLES Tables;              // the checked header and table block
    unsigned char *TableBlock;      // the unscrambled table block (owned)
    QVA_DIR_INFO RootDir;
    QVA_DIR_INFO CurrentDir;        // start of LocateArchiveFile lookups; see ChangeArchiveDir
    QVA_KEY Key;                    // the key that revealed the magic
    STREAM_HANDLE FileStream;       // plain stream of the archive file (on demand, or loading)
    unsigned char *Image;           // the whole archive (memory modes), else null
    uint64_t ImageSize;
    int MemoryMode;                 // 1: the bytes are in Image
    int UserImage;                  // 1: Image belongs to the caller (OpenArchiveMemory)
    int LoadPending;                // 1: LoadArchiveFile's read is still in progress
    QVA_STORED_RANGE *Ranges;       // versions 5-6 in memory: the stored bytes of every file
    size_t RangeCount;
    char ArchivePath[ARCHIVE_PATH_SIZE];   // the path it was opened from (empty for caller images)
};

// One file opened inside an archive.
struct QVA_STREAM {
    QVA_ARCHIVE *Archive;
    QVA_ENTRY_INFO Entry;
    unsigned char *Expanded;        // the expanded file when it is compressed, else null
    STREAM_HANDLE FileStream;       // this stream's own plain stream on the archive (on demand)
    int EndFlag;
    uint64_t Position;              // 0..DataSize
    int AsyncRead;
    int ReadPending;                // 1: an asynchronous read of stored bytes awaits its unscrambling
    uint64_t ReadFilePos;           // archive offset of the pending read
    unsigned char *ReadDest;        // the caller's buffer of a pending plain read
    uint64_t ReadLength;
};

// One search inside an archive.
struct QVA_FIND {
    QVA_ARCHIVE *Archive;
    char Pattern[ARCHIVE_PATTERN_SIZE];   // upper-cased name pattern
    QVA_DIR_INFO Dir;                     // the directory searched
    uint64_t Index;                       // next candidate, pseudo entries "." and ".." counted
};

//------------------------------------------------------------------------------------------------
// Module (QvArchiveAccess.cpp)
//------------------------------------------------------------------------------------------------

// 0, -1 when already initialised / not initialised. TerminateArchives closes every stream and
// search still open and every archive.
int InitializeArchives(void);
int TerminateArchives(void);

// The archive-aware table (registered with QvFile by InitializeArchives).
const FILE_ACCESS_TABLE *GetArchiveFileAccessTable(void);

// 0 when an archive lies on path: *archiveIndex is its table slot, whose reference count has been
// raised by one (ReleaseArchive gives it back); archivePath (ARCHIVE_PATH_SIZE bytes) receives the
// archive's path, innerPath (ARCHIVE_PATH_SIZE bytes) the rest of the path inside it. Either may
// be null. -1 when no archive lies on the path, or the path does not fit.
int ResolveArchivePath(const char *path, char *archivePath, int *archiveIndex, char *innerPath);
// The table slot of the archive at archivePath (upper-cased, as the resolver makes it), opened
// when it is not open yet; its count raised by one. hintIndex: a slot to try first, or -1.
// loadToMemory 1: read it whole into memory (on demand when that fails).
int AcquireArchive(int hintIndex, const char *archivePath, int loadToMemory);
void ReleaseArchive(int archiveIndex);
// Closes every archive that no stream or search uses.
void PurgeArchives(void);

// The path normaliser of the resolver: path made absolute on the current directory, "." and ".."
// resolved, separators made backslashes, single-byte letters upper-cased (library character set).
// out holds outSize bytes. 0, or -1 when the result does not fit.
int NormalizeArchivePath(const char *path, char *out, size_t outSize);

// The settings and the functions over caller images are public: see QvLib.h.

//------------------------------------------------------------------------------------------------
// One archive (QvArchiveStream.cpp)
//------------------------------------------------------------------------------------------------

// Zeroes the record.
void ResetArchive(QVA_ARCHIVE *archive);
// Opens the archive file at path through the plain table for reading on demand. keyString null:
// no key string. 0 / -1 (a file that is not an archive fails silently, a damaged one with a log
// line).
int OpenArchiveFile(QVA_ARCHIVE *archive, const char *path, const char *keyString);
// Reads the whole archive file into memory. With asyncLoad the read may still run on return;
// FinishArchiveLoad completes it (every operation on the archive does that first).
int LoadArchiveFile(QVA_ARCHIVE *archive, const char *path, const char *keyString, int asyncLoad);
// Opens an archive image of the caller: the tables are checked on copies first, so a failure
// leaves the image as it was; on success the stored bytes of the files are unscrambled in place
// until CloseArchive scrambles them back. 0 / -1.
int OpenArchiveMemory(QVA_ARCHIVE *archive, void *image, uint64_t size, const char *keyString);
// The same with the key itself rather than a key string: for data packed under key rules of its own
// (the built-in shader archives are packed with the built-in rules, whatever rules the application
// installs for its archives).
int OpenArchiveMemoryWithKey(QVA_ARCHIVE *archive, void *image, uint64_t size, const QVA_KEY *key);
// 1 when no load is pending (any more), 0 while the load's read still runs.
int FinishArchiveLoad(QVA_ARCHIVE *archive);
// Closes the archive; a caller image ends byte for byte as it was given. 0.
int CloseArchive(QVA_ARCHIVE *archive);
// The archive's bytes in memory (memory modes), else null.
void *GetArchiveImage(QVA_ARCHIVE *archive);
// The stored file at path (from CurrentDir): its bytes are at *offset from the start of the image
// and *size long. -1 when it is missing, a directory, or compressed (its stored bytes are no
// usable file then: ReadArchiveFile expands it).
int LocateArchiveFile(QVA_ARCHIVE *archive, const char *path, uint64_t *offset, uint64_t *size);
// Any file of an in-memory archive at path (from CurrentDir), expanded when compressed, into
// buffer (bufferSize bytes; null to ask for the size only). The file's size, or -1 when it is
// missing, a directory, does not fit, or is damaged.
int64_t ReadArchiveFile(QVA_ARCHIVE *archive, const char *path, void *buffer, uint64_t bufferSize);
// Moves CurrentDir: "." stays, "\\" the root, ".." the parent, else a path of directories. On a
// failure CurrentDir stays (restoreOnFail 1) or is left where the walk stopped (0). lastName
// (null allowed) receives the search name of the last component walked or of the one that failed.
// Only for an archive that one caller owns: lookups of the archive tables never use CurrentDir.
int ChangeArchiveDir(QVA_ARCHIVE *archive, const char *path, int restoreOnFail, QVA_SEARCH_NAME *lastName);

// Finds a file (not a directory) at path relative to start (null: the root). 0 / -1.
int FindArchiveFile(const QVA_ARCHIVE *archive, const QVA_DIR_INFO *start, const char *path,
                    QVA_ENTRY_INFO *out);

// A stream over a file inside the archive. A compressed file is read and expanded here, also
// with asyncRead. 0 / -1 (the file is missing, damaged, or out of memory).
int OpenArchiveStream(QVA_STREAM *stream, QVA_ARCHIVE *archive, const char *innerPath, int useCache,
                      int asyncRead);
int CloseArchiveStream(QVA_STREAM *stream);
// The bytes really read (at most size, at most what the file has left).
uint64_t ReadArchiveStream(QVA_STREAM *stream, void *buffer, uint64_t size);
int SeekArchiveStream(QVA_STREAM *stream, int64_t offset, int origin);
int64_t TellArchiveStream(QVA_STREAM *stream);
int IsArchiveStreamAtEnd(QVA_STREAM *stream);
int IsArchiveStreamIdle(QVA_STREAM *stream);

// A search inside the archive: the pattern's directory part is walked from the root, its name
// part matched with wildcards. 0 and the first match in info (null allowed), or -1.
int StartArchiveFind(QVA_FIND *find, QVA_ARCHIVE *archive, const char *innerPattern, FIND_ENTRY_INFO *info);
int ContinueArchiveFind(QVA_FIND *find, FIND_ENTRY_INFO *info);

// The bytes of the character at text[0] of a text with left bytes: 2 for a lead byte (charSet)
// that has its second byte, else 1 (a lead byte before the terminator counts as one byte).
size_t GetArchiveCharLength(const char *text, size_t left, int charSet);
// Upper-cases the single-byte letters a-z of length bytes; double-byte characters stay whole.
void UpperArchiveText(char *text, size_t length, int charSet);

// A FILETIME as a local date (all fields 0 for times before 1970 or that cannot be converted).
void ConvertArchiveFileTime(uint64_t fileTime, DATE_FIELDS *out);

// The wildcard rule of searches: '*' takes the first occurrence of the byte that follows it (no
// backtracking), '?' any one byte; double-byte characters (charSet) compare whole. 1 / 0.
int MatchArchivePattern(const char *pattern, size_t patternLength, const char *name, size_t nameLength,
                        int charSet);

#endif
