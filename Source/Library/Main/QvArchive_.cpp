// QvArchive_: the QVA archive format, platform-free.
//
// Owns the key rules and the key derivation, the scrambling, the header parsing, the validation of
// table blocks and the bounded readers of their records, the search names and the expander. Every
// value read from an archive is checked before it is followed, in 64-bit arithmetic; the tables
// are validated as a whole once (CheckQvaTables), so that the walks of the archive layer can rely
// on them. Uses QvText for the lead-byte rule and QvMemory for the validation's bitmaps.
#include "QvArchive_.h"

#include <cstring>

#include "QvMemory.h"
#include "QvNumber.h"
#include "QvText.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

namespace {

// Where the file table and the directory table of a block lie, from the start of the block. Each
// table runs to the start of the table that follows it, or to the end of the block.
struct TABLE_REGIONS {
    uint64_t FileStart, FileEnd;
    uint64_t DirStart, DirEnd;
    uint64_t FileRecordSize, DirRecordSize;
};

// A set of record indices, one bit each, for the tree walk of the validation.
struct INDEX_SET {
    unsigned char *Bits;
};

} // namespace

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

#define QVA_DIRECTORY_BIT 0x10
#define QVA_MAGIC_0 'Q'
#define QVA_MAGIC_1 'V'

// The built-in rules: every step uses one or two of the four operations, so that no key byte
// keeps its value and neighbouring positions differ even for a key string of one repeated byte.
static const QVA_KEY_RULES BuiltInKeyRules = {
    0x9C,    // no key string
    0x3D,    // fallback key
    {
        {QVA_KEY_OP_NOT, 0, QVA_KEY_OP_NONE, 0},
        {QVA_KEY_OP_SWAP, 0, QVA_KEY_OP_NONE, 0},
        {QVA_KEY_OP_XOR, 0x5A, QVA_KEY_OP_NONE, 0},
        {QVA_KEY_OP_ROTATE, 3, QVA_KEY_OP_NONE, 0},
        {QVA_KEY_OP_NOT, 0, QVA_KEY_OP_ROTATE, 1},
        {QVA_KEY_OP_XOR, 0xC3, QVA_KEY_OP_SWAP, 0},
        {QVA_KEY_OP_ROTATE, 5, QVA_KEY_OP_NONE, 0},
        {QVA_KEY_OP_SWAP, 0, QVA_KEY_OP_NOT, 0},
        {QVA_KEY_OP_XOR, 0x96, QVA_KEY_OP_NONE, 0},
        {QVA_KEY_OP_ROTATE, 2, QVA_KEY_OP_XOR, 0x4B},
        {QVA_KEY_OP_SWAP, 0, QVA_KEY_OP_ROTATE, 1},
        {QVA_KEY_OP_ROTATE, 7, QVA_KEY_OP_NOT, 0},
    },
};

static QVA_KEY_RULES KeyRules = BuiltInKeyRules;

//------------------------------------------------------------------------------------------------
// Internal functions: bytes
//------------------------------------------------------------------------------------------------

// A 32-bit field of versions 1-5 whose all-ones value means "none" becomes the 64-bit "none".
static uint64_t WidenNone32(uint64_t value) { return value == 0xFFFFFFFFu ? UINT64_MAX : value; }

// 1 when offset + size bytes lie within limit, without overflow.
static int FitsWithin(uint64_t offset, uint64_t size, uint64_t limit)
{
    return offset <= limit && size <= limit - offset;
}

//------------------------------------------------------------------------------------------------
// Internal functions: key
//------------------------------------------------------------------------------------------------

static int CheckKeyOperation(unsigned char operation, unsigned char argument, int allowNone)
{
    switch (operation) {
    case QVA_KEY_OP_NONE: return allowNone ? 0 : -1;
    case QVA_KEY_OP_NOT:
    case QVA_KEY_OP_SWAP:
    case QVA_KEY_OP_XOR: return 0;
    case QVA_KEY_OP_ROTATE: return argument >= 1 && argument <= 7 ? 0 : -1;
    default: return -1;
    }
}

static unsigned char ApplyKeyOperation(unsigned char value, unsigned char operation, unsigned char argument)
{
    switch (operation) {
    case QVA_KEY_OP_NOT: return (unsigned char)~value;
    case QVA_KEY_OP_SWAP: return (unsigned char)(value << 4 | value >> 4);
    case QVA_KEY_OP_XOR: return (unsigned char)(value ^ argument);
    case QVA_KEY_OP_ROTATE: return (unsigned char)(value << (argument & 7) | value >> ((8 - (argument & 7)) & 7));
    default: return value;
    }
}

//------------------------------------------------------------------------------------------------
// Internal functions: tables
//------------------------------------------------------------------------------------------------

static void GetTableRegions(const QVA_HEADER_INFO *header, TABLE_REGIONS *out)
{
    out->FileStart = header->FileTableOffset;
    out->FileEnd = header->DirTableOffset >= header->FileTableOffset ? header->DirTableOffset : header->TableSize;
    out->DirStart = header->DirTableOffset;
    out->DirEnd = header->FileTableOffset > header->DirTableOffset ? header->FileTableOffset : header->TableSize;
    out->FileRecordSize = (uint64_t)GetQvaFileRecordSize(header->Version);
    out->DirRecordSize = (uint64_t)GetQvaDirRecordSize(header->Version);
}

// The name record of an entry: its WordCount, and 0 when both copies lie inside the block.
static int LocateName(const QVA_TABLES *tables, uint64_t nameOffset, uint64_t *wordCount)
{
    const uint64_t tableSize = tables->Header.TableSize;
    if (!FitsWithin(nameOffset, 4, tableSize)) return -1;
    *wordCount = ReadLittle16(tables->Block + nameOffset);
    if (*wordCount == 0) return -1;
    return FitsWithin(nameOffset + 4, *wordCount * 8, tableSize) ? 0 : -1;
}

// A name copy of 4n bytes holds its terminator.
static int FindNameLength(const unsigned char *copy, uint64_t wordCount, size_t *length)
{
    const void *end = memchr(copy, 0, (size_t)(wordCount * 4));
    if (end == nullptr) return -1;
    *length = (size_t)(static_cast<const unsigned char *>(end) - copy);
    return 0;
}

static int CheckEntryName(const QVA_TABLES *tables, const QVA_ENTRY_INFO *entry)
{
    const char *name;
    size_t length;
    if (GetQvaEntryName(tables, entry, &name, &length) != 0) return -1;
    return GetQvaEntryUpperName(tables, entry, &name, &length);
}

// A file's stored bytes lie inside the archive, and a compressed file's sizes can be allocated.
static int CheckEntryData(const QVA_TABLES *tables, const QVA_ENTRY_INFO *entry)
{
    if (entry->IsCompressed) {
        if (entry->PressedSize < QVA_PRESS_HEADER_SIZE) return -1;
        if (entry->PressedSize > (uint64_t)MEM_MAX_SIZE || entry->DataSize > (uint64_t)MEM_MAX_SIZE) return -1;
    }
    if (entry->DataSize > (uint64_t)SIZE_MAX) return -1;
    const uint64_t dataStart = tables->Header.DataStart;
    const uint64_t archiveSize = tables->ArchiveSize;
    if (dataStart > archiveSize) return -1;
    return FitsWithin(entry->DataOffset, GetQvaStoredSize(entry), archiveSize - dataStart) ? 0 : -1;
}

static int CreateIndexSet(uint64_t count, INDEX_SET *set)
{
    const uint64_t bytes = count / 8 + 1;
    set->Bits = bytes <= (uint64_t)MEM_MAX_SIZE
                    ? static_cast<unsigned char *>(MemCalloc((int)bytes, __FILE__, __LINE__))
                    : nullptr;
    return set->Bits != nullptr ? 0 : -1;
}

// Adds index to the set: 0, or -1 when it was there already.
static int AddIndex(INDEX_SET *set, uint64_t index)
{
    unsigned char *byte = set->Bits + index / 8;
    const unsigned char bit = (unsigned char)(1u << (index % 8));
    if (*byte & bit) return -1;
    *byte |= bit;
    return 0;
}

// The entries of one directory: each file record is reached once only, names and data are in
// bounds, and each subdirectory record is new, names this directory as its parent, and is queued.
static int CheckDirEntries(const QVA_TABLES *tables, const TABLE_REGIONS *regions, const QVA_DIR_INFO *dir,
                           INDEX_SET *filesSeen, INDEX_SET *dirsSeen, uint64_t *queue, uint64_t *queueEnd)
{
    const uint64_t fileRecords = (regions->FileEnd - regions->FileStart) / regions->FileRecordSize;
    if (dir->FileCount == 0) return 0;
    if (dir->FirstFileOffset % regions->FileRecordSize != 0) return -1;
    const uint64_t first = dir->FirstFileOffset / regions->FileRecordSize;
    if (!FitsWithin(first, dir->FileCount, fileRecords)) return -1;
    for (uint64_t i = 0; i < dir->FileCount; i++) {
        if (AddIndex(filesSeen, first + i) != 0) return -1;
        QVA_ENTRY_INFO entry;
        if (GetQvaEntry(tables, dir, i, &entry) != 0 || CheckEntryName(tables, &entry) != 0) return -1;
        if (!entry.IsDirectory) {
            if (CheckEntryData(tables, &entry) != 0) return -1;
            continue;
        }
        QVA_DIR_INFO child;
        if (GetQvaEntryDir(tables, &entry, &child) != 0) return -1;
        if (child.ParentOffset != dir->Offset) return -1;
        if (AddIndex(dirsSeen, child.Offset / regions->DirRecordSize) != 0) return -1;
        queue[(*queueEnd)++] = child.Offset;
    }
    return 0;
}

// The tree from the root, breadth first through an explicit queue: every directory record is
// queued at most once (the set of seen records), so the walk ends and cannot loop.
static int CheckTree(const QVA_TABLES *tables, const TABLE_REGIONS *regions)
{
    const uint64_t dirRecords = (regions->DirEnd - regions->DirStart) / regions->DirRecordSize;
    const uint64_t fileRecords = (regions->FileEnd - regions->FileStart) / regions->FileRecordSize;
    QVA_DIR_INFO root;
    if (GetQvaRootDir(tables, &root) != 0 || root.ParentOffset != QVA_NO_PARENT) return -1;

    INDEX_SET dirsSeen = {nullptr}, filesSeen = {nullptr};
    uint64_t *queue = nullptr;
    int result = -1;
    if (dirRecords * sizeof(uint64_t) <= (uint64_t)MEM_MAX_SIZE &&
        CreateIndexSet(dirRecords, &dirsSeen) == 0 && CreateIndexSet(fileRecords, &filesSeen) == 0) {
        queue = static_cast<uint64_t *>(MemAlloc((int)(dirRecords * sizeof(uint64_t)), __FILE__, __LINE__));
    }
    if (queue != nullptr) {
        uint64_t queueStart = 0, queueEnd = 0;
        AddIndex(&dirsSeen, 0);
        queue[queueEnd++] = 0;
        result = 0;
        while (result == 0 && queueStart < queueEnd) {
            QVA_DIR_INFO dir;
            result = GetQvaDir(tables, queue[queueStart++], &dir);
            if (result == 0) result = CheckDirEntries(tables, regions, &dir, &filesSeen, &dirsSeen, queue, &queueEnd);
        }
    }
    MemFree(queue);
    MemFree(filesSeen.Bits);
    MemFree(dirsSeen.Bits);
    return result;
}

//------------------------------------------------------------------------------------------------
// Internal functions: expander
//------------------------------------------------------------------------------------------------

// 1 when one of the eight bytes of value is zero.
static int HasZeroByte(uint64_t value)
{
    return ((value - 0x0101010101010101ull) & ~value & 0x8080808080808080ull) != 0;
}

// Copies a match of length bytes from distance bytes back; distance may be shorter than length,
// then the last distance bytes repeat. room is the output left from out on: with eight spare
// bytes a match copies eight bytes at a time, which may write up to seven bytes past its end
// (later codes overwrite them). A distance of eight or more never reads a byte this copy has
// still to write.
static void CopyMatch(unsigned char *out, size_t distance, size_t length, size_t room)
{
    const unsigned char *source = out - distance;
    if (distance >= 8 && room >= length + 8) {
        for (size_t done = 0; done < length; done += 8) {
            uint64_t chunk;
            memcpy(&chunk, source + done, 8);
            memcpy(out + done, &chunk, 8);
        }
    } else if (distance == 1) {
        memset(out, *source, length);
    } else if (distance >= length) {
        memcpy(out, source, length);
    } else {
        for (size_t i = 0; i < length; i++) out[i] = source[i];
    }
}

//------------------------------------------------------------------------------------------------
// Functions: key
//------------------------------------------------------------------------------------------------

int CheckQvaKeyRules(const QVA_KEY_RULES *rules)
{
    for (const QVA_KEY_STEP &step : rules->Steps) {
        if (CheckKeyOperation(step.First, step.FirstArgument, 0) != 0) return -1;
        if (CheckKeyOperation(step.Second, step.SecondArgument, 1) != 0) return -1;
    }
    return 0;
}

int SetQvaKeyRules(const QVA_KEY_RULES *rules)
{
    if (rules == nullptr) {
        KeyRules = BuiltInKeyRules;
        return 0;
    }
    if (CheckQvaKeyRules(rules) != 0) return -1;
    KeyRules = *rules;
    return 0;
}

void GetQvaKeyRules(QVA_KEY_RULES *out) { *out = KeyRules; }
void GetQvaBuiltInKeyRules(QVA_KEY_RULES *out) { *out = BuiltInKeyRules; }

void BuildQvaKeyWithRules(const char *keyString, const QVA_KEY_RULES *rules, QVA_KEY *out)
{
    const size_t length = keyString != nullptr ? strlen(keyString) : 0;
    if (length == 0) {
        // An empty key string has no whole copy to place: it counts as no key string.
        memset(out->Bytes, rules->NoKeyByte, QVA_KEY_SIZE);
    } else {
        // Whole copies while they fit, then the first bytes of the string; a longer string gives
        // its first 12 bytes. Both are the string repeated and cut at 12 bytes.
        for (size_t i = 0; i < QVA_KEY_SIZE; i++) out->Bytes[i] = (unsigned char)keyString[i % length];
    }
    for (size_t i = 0; i < QVA_KEY_SIZE; i++) {
        const QVA_KEY_STEP &step = rules->Steps[i];
        unsigned char value = ApplyKeyOperation(out->Bytes[i], step.First, step.FirstArgument);
        out->Bytes[i] = ApplyKeyOperation(value, step.Second, step.SecondArgument);
    }
}

void BuildQvaKey(const char *keyString, QVA_KEY *out) { BuildQvaKeyWithRules(keyString, &KeyRules, out); }

void BuildQvaFallbackKey(QVA_KEY *out) { memset(out->Bytes, KeyRules.FallbackByte, QVA_KEY_SIZE); }

uint64_t ApplyQvaKey(void *buffer, uint64_t length, uint64_t keyPosition, const QVA_KEY *key)
{
    unsigned char *bytes = static_cast<unsigned char *>(buffer);
    // The key turned so that its first byte belongs to the buffer's first byte.
    unsigned char turned[QVA_KEY_SIZE];
    const unsigned phase = (unsigned)(keyPosition % QVA_KEY_SIZE);
    for (unsigned i = 0; i < QVA_KEY_SIZE; i++) turned[i] = key->Bytes[(phase + i) % QVA_KEY_SIZE];
    uint32_t words[3];
    memcpy(words, turned, sizeof words);

    uint64_t done = 0;
    for (; length - done >= QVA_KEY_SIZE; done += QVA_KEY_SIZE) {
        uint32_t group[3];
        memcpy(group, bytes + done, sizeof group);
        group[0] ^= words[0];
        group[1] ^= words[1];
        group[2] ^= words[2];
        memcpy(bytes + done, group, sizeof group);
    }
    for (unsigned i = 0; done < length; done++, i++) bytes[done] ^= turned[i];
    return keyPosition + length;
}

//------------------------------------------------------------------------------------------------
// Functions: header
//------------------------------------------------------------------------------------------------

int FindQvaKey(const unsigned char stored[4], const QVA_KEY *derived, QVA_KEY *used)
{
    QVA_KEY candidates[2];
    candidates[0] = *derived;
    BuildQvaFallbackKey(&candidates[1]);
    for (const QVA_KEY &key : candidates) {
        unsigned char bytes[4];
        memcpy(bytes, stored, 4);
        ApplyQvaKey(bytes, 4, 0, &key);
        if (bytes[0] == QVA_MAGIC_0 && bytes[1] == QVA_MAGIC_1) {
            *used = key;
            return 0;
        }
    }
    return -1;
}

int GetQvaHeaderSize(int version)
{
    if (version >= 1 && version <= 3) return 24;
    if (version == 4 || version == 5) return 28;
    if (version == 6) return 48;
    return -1;
}

int GetQvaFileRecordSize(int version)
{
    if (version == 1) return 40;
    if (version >= 2 && version <= 5) return 44;
    if (version == 6) return 64;
    return -1;
}

int GetQvaDirRecordSize(int version)
{
    if (version >= 1 && version <= 5) return 16;
    if (version == 6) return 32;
    return -1;
}

int GetQvaCharSet(uint64_t codePage)
{
    switch (codePage) {
    case 932: return CHARSET_SHIFTJIS;
    case 949: return CHARSET_HANGUL;
    case 950: return CHARSET_BIG5;
    case 936: return CHARSET_GB2312;
    default: return CHARSET_DEFAULT;
    }
}

int ParseQvaHeader(const unsigned char *header, size_t size, QVA_HEADER_INFO *out)
{
    if (header == nullptr || size < 4 || header[0] != QVA_MAGIC_0 || header[1] != QVA_MAGIC_1) return -1;
    const int version = (int)ReadLittle16(header + 2);
    const int headerSize = GetQvaHeaderSize(version);
    if (headerSize < 0 || size < (size_t)headerSize) return -1;
    memset(out, 0, sizeof *out);
    out->Version = version;
    out->HeaderSize = headerSize;
    out->TableSize = ReadLittle32(header + 4);
    if (version == 6) {
        out->DataStart = ReadLittle64(header + 8);
        out->NameTableStart = ReadLittle64(header + 16);
        out->FileTableOffset = ReadLittle64(header + 24);
        out->DirTableOffset = ReadLittle64(header + 32);
        out->CodePage = ReadLittle64(header + 40);
    } else {
        out->DataStart = ReadLittle32(header + 8);
        out->NameTableStart = ReadLittle32(header + 12);
        out->FileTableOffset = ReadLittle32(header + 16);
        out->DirTableOffset = ReadLittle32(header + 20);
        out->CodePage = version >= 4 ? ReadLittle32(header + 24) : 0;
    }
    // A non-zero upper half of version 6's field means no code page: GetQvaCharSet gives the default.
    out->CharSet = GetQvaCharSet(out->CodePage);
    return 0;
}

int CheckQvaHeader(const QVA_HEADER_INFO *header, uint64_t archiveSize)
{
    if (GetQvaHeaderSize(header->Version) < 0) return -1;
    if (header->TableSize > (uint64_t)MEM_MAX_SIZE || header->TableSize > (uint64_t)SIZE_MAX) return -1;
    if (!FitsWithin(header->NameTableStart, header->TableSize, archiveSize)) return -1;
    if (header->DataStart > archiveSize) return -1;
    if (header->FileTableOffset > header->TableSize || header->DirTableOffset > header->TableSize) return -1;
    return 0;
}

uint64_t GetQvaTableKeyPosition(const QVA_HEADER_INFO *header)
{
    return header->Version <= 4 ? header->NameTableStart : 0;
}

uint64_t GetQvaDataKeyPosition(const QVA_HEADER_INFO *header, const QVA_ENTRY_INFO *entry)
{
    return header->Version <= 4 ? header->DataStart + entry->DataOffset : entry->DataSize;
}

//------------------------------------------------------------------------------------------------
// Functions: tables
//------------------------------------------------------------------------------------------------

int CheckQvaTables(const QVA_HEADER_INFO *header, const unsigned char *block, uint64_t archiveSize,
                   QVA_TABLES *out)
{
    if (header == nullptr || block == nullptr || out == nullptr) return -1;
    if (CheckQvaHeader(header, archiveSize) != 0) return -1;
    QVA_TABLES tables;
    tables.Header = *header;
    tables.Block = block;
    tables.ArchiveSize = archiveSize;
    TABLE_REGIONS regions;
    GetTableRegions(header, &regions);
    if (CheckTree(&tables, &regions) != 0) return -1;
    *out = tables;
    return 0;
}

int GetQvaRootDir(const QVA_TABLES *tables, QVA_DIR_INFO *out) { return GetQvaDir(tables, 0, out); }

int GetQvaDir(const QVA_TABLES *tables, uint64_t dirOffset, QVA_DIR_INFO *out)
{
    TABLE_REGIONS regions;
    GetTableRegions(&tables->Header, &regions);
    if (dirOffset % regions.DirRecordSize != 0) return -1;
    if (!FitsWithin(dirOffset, regions.DirRecordSize, regions.DirEnd - regions.DirStart)) return -1;
    const unsigned char *record = tables->Block + regions.DirStart + dirOffset;
    out->Offset = dirOffset;
    if (tables->Header.Version == 6) {
        out->ParentOffset = ReadLittle64(record + 8);
        out->FileCount = ReadLittle64(record + 16);
        out->FirstFileOffset = ReadLittle64(record + 24);
    } else {
        out->ParentOffset = WidenNone32(ReadLittle32(record + 4));
        out->FileCount = ReadLittle32(record + 8);
        out->FirstFileOffset = ReadLittle32(record + 12);
    }
    return 0;
}

int GetQvaEntry(const QVA_TABLES *tables, const QVA_DIR_INFO *dir, uint64_t index, QVA_ENTRY_INFO *out)
{
    TABLE_REGIONS regions;
    GetTableRegions(&tables->Header, &regions);
    const uint64_t fileTableSize = regions.FileEnd - regions.FileStart;
    if (index >= dir->FileCount || index > fileTableSize / regions.FileRecordSize) return -1;
    if (dir->FirstFileOffset > fileTableSize) return -1;
    const uint64_t offset = dir->FirstFileOffset + index * regions.FileRecordSize;
    if (!FitsWithin(offset, regions.FileRecordSize, fileTableSize)) return -1;
    const unsigned char *record = tables->Block + regions.FileStart + offset;
    out->Offset = offset;
    if (tables->Header.Version == 6) {
        out->NameOffset = ReadLittle64(record);
        out->Attributes = ReadLittle64(record + 8);
        out->CreationTime = ReadLittle64(record + 16);
        out->LastAccessTime = ReadLittle64(record + 24);
        out->LastWriteTime = ReadLittle64(record + 32);
        out->DataOffset = ReadLittle64(record + 40);
        out->DataSize = ReadLittle64(record + 48);
        out->PressedSize = ReadLittle64(record + 56);
    } else {
        out->NameOffset = ReadLittle32(record);
        out->Attributes = ReadLittle32(record + 4);
        out->CreationTime = ReadLittle64(record + 8);
        out->LastAccessTime = ReadLittle64(record + 16);
        out->LastWriteTime = ReadLittle64(record + 24);
        out->DataOffset = ReadLittle32(record + 32);
        out->DataSize = ReadLittle32(record + 36);
        out->PressedSize = tables->Header.Version >= 2 ? WidenNone32(ReadLittle32(record + 40)) : QVA_NOT_COMPRESSED;
    }
    out->IsDirectory = (out->Attributes & QVA_DIRECTORY_BIT) != 0;
    out->IsCompressed = !out->IsDirectory && out->PressedSize != QVA_NOT_COMPRESSED;
    return 0;
}

int GetQvaEntryDir(const QVA_TABLES *tables, const QVA_ENTRY_INFO *entry, QVA_DIR_INFO *out)
{
    if (!entry->IsDirectory) return -1;
    return GetQvaDir(tables, entry->DataOffset, out);
}

int GetQvaEntryName(const QVA_TABLES *tables, const QVA_ENTRY_INFO *entry, const char **name, size_t *length)
{
    uint64_t wordCount;
    if (LocateName(tables, entry->NameOffset, &wordCount) != 0) return -1;
    const unsigned char *copy = tables->Block + entry->NameOffset + 4 + wordCount * 4;
    if (FindNameLength(copy, wordCount, length) != 0) return -1;
    *name = reinterpret_cast<const char *>(copy);
    return 0;
}

int GetQvaEntryUpperName(const QVA_TABLES *tables, const QVA_ENTRY_INFO *entry, const char **name,
                         size_t *length)
{
    uint64_t wordCount;
    if (LocateName(tables, entry->NameOffset, &wordCount) != 0) return -1;
    const unsigned char *copy = tables->Block + entry->NameOffset + 4;
    if (FindNameLength(copy, wordCount, length) != 0) return -1;
    *name = reinterpret_cast<const char *>(copy);
    return 0;
}

int MatchQvaEntryName(const QVA_TABLES *tables, const QVA_ENTRY_INFO *entry, const QVA_SEARCH_NAME *name)
{
    uint64_t wordCount;
    if (LocateName(tables, entry->NameOffset, &wordCount) != 0) return 0;
    const unsigned char *record = tables->Block + entry->NameOffset;
    if (wordCount != name->WordCount || ReadLittle16(record + 2) != name->CheckSum) return 0;
    // Four bytes at a time, as the stored names are laid out.
    for (uint64_t i = 0; i < wordCount; i++) {
        uint32_t stored, wanted;
        memcpy(&stored, record + 4 + i * 4, 4);
        memcpy(&wanted, name->UpperName + i * 4, 4);
        if (stored != wanted) return 0;
    }
    return 1;
}

uint64_t GetQvaStoredSize(const QVA_ENTRY_INFO *entry)
{
    return entry->IsCompressed ? entry->PressedSize : entry->DataSize;
}

int CheckQvaExpansion(const QVA_ENTRY_INFO *entry)
{
    const uint64_t maxExpansionPerByte = 2732;
    if (entry->PressedSize < QVA_PRESS_HEADER_SIZE) return -1;
    return entry->DataSize / maxExpansionPerByte > entry->PressedSize ? -1 : 0;
}

//------------------------------------------------------------------------------------------------
// Functions: names and compression
//------------------------------------------------------------------------------------------------

int BuildQvaSearchName(const char *component, int charSet, QVA_SEARCH_NAME *out)
{
    if (component == nullptr) return -1;
    const unsigned char *text = reinterpret_cast<const unsigned char *>(component);
    size_t length = 0;
    unsigned sum = 0;
    while (text[length] != '\0' && text[length] != '\\' && text[length] != '/') {
        // A lead byte takes the next byte with it unchanged (a trail byte may be '\\' or a letter).
        const size_t width = GetCharLength(component + length, charSet);
        if (length + width > QVA_SEARCH_NAME_MAX) return -1;
        for (size_t i = 0; i < width; i++) {
            unsigned char byte = text[length + i];
            if (width == 1 && byte >= 'a' && byte <= 'z') byte = (unsigned char)(byte - 'a' + 'A');
            out->UpperName[length + i] = byte;
            sum += byte;
        }
        length += width;
    }
    const size_t wordCount = length / 4 + 1;
    memset(out->UpperName + length, 0, wordCount * 4 - length);
    out->WordCount = (uint16_t)wordCount;
    out->CheckSum = (uint16_t)sum;
    return (int)length;
}

int64_t GetQvaExpandedSize(const void *block, size_t blockSize)
{
    if (block == nullptr || blockSize < QVA_PRESS_HEADER_SIZE) return -1;
    const unsigned char *bytes = static_cast<const unsigned char *>(block);
    const uint64_t packedSize = ReadLittle32(bytes + 4);
    if (packedSize < QVA_PRESS_HEADER_SIZE || packedSize > blockSize) return -1;
    return (int64_t)ReadLittle32(bytes);
}

int64_t QvaExpand(const void *block, size_t blockSize, void *out, size_t outSize)
{
    const int64_t expandedSize = GetQvaExpandedSize(block, blockSize);
    if (expandedSize < 0 || out == nullptr) return expandedSize;
    if ((uint64_t)expandedSize > outSize) return -1;

    const unsigned char *in = static_cast<const unsigned char *>(block);
    const unsigned char escape = in[8];
    const unsigned char *const inEnd = in + ReadLittle32(in + 4);
    in += QVA_PRESS_HEADER_SIZE;
    unsigned char *const outStart = static_cast<unsigned char *>(out);
    unsigned char *const outEnd = outStart + expandedSize;
    unsigned char *o = outStart;
    // Holds distance - 1: a reused distance is the same distance again.
    size_t distanceRegister = 0;

    const uint64_t escapes = 0x0101010101010101ull * escape;
    while (in < inEnd) {
        if (*in != escape) {
            // Literals: eight at a time while none of them is the escape, then one by one.
            while (inEnd - in >= 8 && outEnd - o >= 8) {
                uint64_t chunk;
                memcpy(&chunk, in, 8);
                if (HasZeroByte(chunk ^ escapes)) break;
                memcpy(o, &chunk, 8);
                in += 8;
                o += 8;
            }
            while (in < inEnd && *in != escape) {
                if (o == outEnd) return -1;
                *o++ = *in++;
            }
            continue;
        }
        if (inEnd - in < 2) return -1;
        unsigned code = in[1];
        in += 2;
        if (code == escape) {
            if (o == outEnd) return -1;
            *o++ = escape;
            continue;
        }
        if (code > escape) code--;
        size_t length = code >> 3;
        if (code & 4) {
            if (in == inEnd) return -1;
            length |= (size_t)*in++ << 5;
        }
        length += 4;
        const unsigned distanceBytes = code & 3;
        if (distanceBytes != 3) {
            if ((size_t)(inEnd - in) < distanceBytes + 1) return -1;
            distanceRegister = in[0];
            if (distanceBytes >= 1) distanceRegister |= (size_t)in[1] << 8;
            if (distanceBytes >= 2) distanceRegister |= (size_t)in[2] << 16;
            in += distanceBytes + 1;
        }
        const size_t distance = distanceRegister + 1;
        if (distance > (size_t)(o - outStart) || length > (size_t)(outEnd - o)) return -1;
        CopyMatch(o, distance, length, (size_t)(outEnd - o));
        o += length;
    }
    // Codes that end before the whole output is made describe a shorter file than they claim.
    return o == outEnd ? expandedSize : -1;
}
