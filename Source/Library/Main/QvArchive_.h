// QvArchive_: the QVA archive format, platform-free.
//
// Owns the key derivation and scrambling, the search names, the bounded expander, and the
// parsing and validation of headers and tables of versions 1 to 6. Nothing read from an archive is
// trusted: the tables are checked once when they are opened (every offset, count and size, and the
// directory tree for cycles), and the accessors stay in bounds. Uses QvText for the lead-byte rule.
#ifndef QVARCHIVE__H
#define QVARCHIVE__H

#include <stddef.h>
#include <stdint.h>

#define QVA_KEY_SIZE 12
#define QVA_PRESS_HEADER_SIZE 9
#define QVA_NO_PARENT UINT64_MAX          // ParentOffset of the root
#define QVA_NOT_COMPRESSED UINT64_MAX     // PressedSize of a stored file
#define QVA_SEARCH_NAME_MAX 1024          // longest name component compared, in bytes

struct QVA_KEY {
    unsigned char Bytes[QVA_KEY_SIZE];
};

// The header of any version, widened to 64 bits.
struct QVA_HEADER_INFO {
    int Version;              // 1..6
    int HeaderSize;           // 24, 28 or 48 bytes
    uint64_t TableSize;
    uint64_t DataStart;
    uint64_t NameTableStart;
    uint64_t FileTableOffset;
    uint64_t DirTableOffset;
    uint64_t CodePage;        // 0 for versions 1-3
    int CharSet;              // character-set index from CodePage
};

// A directory record, widened.
struct QVA_DIR_INFO {
    uint64_t Offset;          // of this record in the directory table
    uint64_t ParentOffset;    // QVA_NO_PARENT for the root
    uint64_t FileCount;
    uint64_t FirstFileOffset;
};

// A file-table entry, widened.
struct QVA_ENTRY_INFO {
    uint64_t Offset;          // of this record in the file table
    uint64_t NameOffset;
    uint64_t Attributes;
    uint64_t CreationTime, LastAccessTime, LastWriteTime;   // FILETIME values
    uint64_t DataOffset;
    uint64_t DataSize;
    uint64_t PressedSize;     // QVA_NOT_COMPRESSED when stored as is (always for version 1)
    int IsDirectory;
    int IsCompressed;
};

// A name to compare with stored names, built like a name record.
struct QVA_SEARCH_NAME {
    uint16_t WordCount;
    uint16_t CheckSum;
    unsigned char UpperName[QVA_SEARCH_NAME_MAX + 4];
};

// The unscrambled table block of an opened archive, after validation.
struct QVA_TABLES {
    QVA_HEADER_INFO Header;
    const unsigned char *Block;   // TableSize bytes
    uint64_t ArchiveSize;         // bytes of the whole archive, for the data checks
};

// How the key is derived. A built-in set is the default; a program that packs its archives with
// other rules gives the reader the same ones. The rules are a setting, not a secret.
enum {
    QVA_KEY_OP_NONE = 0,      // no operation (only as the second one of a step)
    QVA_KEY_OP_NOT = 1,       // bitwise complement
    QVA_KEY_OP_SWAP = 2,      // exchange of the two 4-bit halves
    QVA_KEY_OP_XOR = 3,       // XOR with Argument
    QVA_KEY_OP_ROTATE = 4,    // rotation to the left by Argument bits (1..7)
};
struct QVA_KEY_STEP {
    unsigned char First, FirstArgument;     // applied first
    unsigned char Second, SecondArgument;   // then this one (QVA_KEY_OP_NONE: nothing)
};
struct QVA_KEY_RULES {
    unsigned char NoKeyByte;                // every key byte when there is no key string
    unsigned char FallbackByte;             // every byte of the fallback key
    QVA_KEY_STEP Steps[QVA_KEY_SIZE];       // the transform of each key position
};

// Key -------------------------------------------------------------------------------------------

// Installs other key rules (null: the built-in ones). -1, and nothing changed, when a step has an
// unknown operation, no first operation, or a rotation outside 1..7.
int SetQvaKeyRules(const QVA_KEY_RULES *rules);
// The rules in use.
void GetQvaKeyRules(QVA_KEY_RULES *out);
// The built-in rules.
void GetQvaBuiltInKeyRules(QVA_KEY_RULES *out);
// 0 when the rules are usable (as SetQvaKeyRules checks them), else -1.
int CheckQvaKeyRules(const QVA_KEY_RULES *rules);
// The key of a key string under the given rules (BuildQvaKey uses the rules in use).
void BuildQvaKeyWithRules(const char *keyString, const QVA_KEY_RULES *rules, QVA_KEY *out);


// The key of a key string (null or empty: the no-key value).
void BuildQvaKey(const char *keyString, QVA_KEY *out);
// The key tried when the derived one does not reveal the magic.
void BuildQvaFallbackKey(QVA_KEY *out);
// XORs length bytes with the key from key position keyPosition on; the same call scrambles and
// unscrambles. Returns the key position after the last byte.
uint64_t ApplyQvaKey(void *buffer, uint64_t length, uint64_t keyPosition, const QVA_KEY *key);

// Header and tables ---------------------------------------------------------------------------

// The first four stored bytes of a file: 0 and the key that reveals "QV" (the derived key, else
// the fallback key) in *used; -1 when neither does (not an archive).
int FindQvaKey(const unsigned char stored[4], const QVA_KEY *derived, QVA_KEY *used);
// The header size of a version (24, 28 or 48), or -1 for a version outside 1..6.
int GetQvaHeaderSize(int version);
// Parses an unscrambled header of size bytes (at least GetQvaHeaderSize). 0 / -1.
int ParseQvaHeader(const unsigned char *header, size_t size, QVA_HEADER_INFO *out);
// Checks a parsed header against the archive size before its table block is read: the block lies
// inside the archive and its size can be allocated, the data area starts inside the archive and
// the table offsets lie inside the block. 0 / -1.
int CheckQvaHeader(const QVA_HEADER_INFO *header, uint64_t archiveSize);
// The character-set index of a code page (932, 949, 950, 936; any other gives the default).
int GetQvaCharSet(uint64_t codePage);
// The size of a file record / directory record of a version.
int GetQvaFileRecordSize(int version);
int GetQvaDirRecordSize(int version);
// The key position of the first byte of the table block / of a file's stored bytes.
uint64_t GetQvaTableKeyPosition(const QVA_HEADER_INFO *header);
uint64_t GetQvaDataKeyPosition(const QVA_HEADER_INFO *header, const QVA_ENTRY_INFO *entry);
// Checks an unscrambled table block against the header and the archive size: every offset, count
// and size, names, data ranges, and the directory tree (no cycles, no shared records). 0 and
// *out filled, or -1. The block must stay alive while out is used.
int CheckQvaTables(const QVA_HEADER_INFO *header, const unsigned char *block, uint64_t archiveSize,
                   QVA_TABLES *out);

// Accessors on checked tables (0 / -1).
int GetQvaRootDir(const QVA_TABLES *tables, QVA_DIR_INFO *out);
int GetQvaDir(const QVA_TABLES *tables, uint64_t dirOffset, QVA_DIR_INFO *out);
int GetQvaEntry(const QVA_TABLES *tables, const QVA_DIR_INFO *dir, uint64_t index, QVA_ENTRY_INFO *out);
// The directory an entry with the directory bit leads to.
int GetQvaEntryDir(const QVA_TABLES *tables, const QVA_ENTRY_INFO *entry, QVA_DIR_INFO *out);
// The stored name (case kept): a pointer into the block and its length without the terminator.
int GetQvaEntryName(const QVA_TABLES *tables, const QVA_ENTRY_INFO *entry, const char **name, size_t *length);
// The upper-cased stored name, for wildcard matching.
int GetQvaEntryUpperName(const QVA_TABLES *tables, const QVA_ENTRY_INFO *entry, const char **name,
                         size_t *length);
// 1 when the entry's name equals the search name, else 0.
int MatchQvaEntryName(const QVA_TABLES *tables, const QVA_ENTRY_INFO *entry, const QVA_SEARCH_NAME *name);
// The number of stored bytes of an entry (PressedSize when compressed, else DataSize).
uint64_t GetQvaStoredSize(const QVA_ENTRY_INFO *entry);
// 0 when a compressed entry's sizes can describe a block: PressedSize holds a block header and
// DataSize is no more than such a block can expand to (a code of three bytes makes at most 8195
// bytes). -1 for damage, to be refused before DataSize bytes are allocated.
int CheckQvaExpansion(const QVA_ENTRY_INFO *entry);

// Names and compression -----------------------------------------------------------------------

// The search name of a path component (up to its end, '\\' or '/'): the bytes consumed, or -1 when
// the component is longer than QVA_SEARCH_NAME_MAX.
int BuildQvaSearchName(const char *component, int charSet, QVA_SEARCH_NAME *out);

// The ExpandedSize of a compressed block of blockSize bytes, or -1 when the block is shorter than
// its header or its PackedSize.
int64_t GetQvaExpandedSize(const void *block, size_t blockSize);
// Expands a compressed block into out (outSize bytes): ExpandedSize, or -1 when the block is
// malformed (sizes, a match reaching before the output, codes ending early) or does not fit.
int64_t QvaExpand(const void *block, size_t blockSize, void *out, size_t outSize);

#endif
