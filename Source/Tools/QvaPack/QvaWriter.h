// QvaWriter: writes QVA archives in exactly the layout the library reads, and compresses blocks.
//
// Used by the qvapack tool, by the tests to make their fixtures, and by the build to pack data.
// Platform-free C++; the scrambling and names come from the library's QvArchive_.
#ifndef QVAWRITER_H
#define QVAWRITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct QvaWriteEntry {
    // The path inside the archive, components separated by '\\', bytes in the archive's code page.
    // Directories may be listed too; missing parent directories are made.
    std::string Path;
    bool IsDirectory = false;
    std::vector<unsigned char> Data;
    uint32_t Attributes = 0;   // 0: 0x20 (archive) for files, 0x10 for directories
    uint64_t CreationTime = 0, LastAccessTime = 0, LastWriteTime = 0;   // FILETIME values
};

struct QvaWriteOptions {
    int Version = 6;                 // 1..6
    bool HasKey = false;             // false: the no-key value
    std::string KeyString;
    bool UseFallbackKey = false;     // scramble with the fallback key instead
    uint32_t CodePage = 932;         // stored by versions 4-6; decides the names' lead bytes
    int64_t CompressMinSize = 0;     // files of at least this many bytes are compressed when that
                                     // makes them smaller; -1: never (version 1 never compresses)
};

// The whole archive into *archive. The bytes depend only on the entries and the options: entries
// are ordered by their upper-cased names within each directory. false with *error on bad input.
bool WriteQvaArchive(const std::vector<QvaWriteEntry> &entries, const QvaWriteOptions &options,
                     std::vector<unsigned char> *archive, std::string *error);

// One compressed block (its 9-byte header included) that expands to the size bytes at data.
// Empty when the data is too large for the block's 32-bit sizes.
std::vector<unsigned char> QvaCompress(const void *data, size_t size);

struct QVA_KEY_RULES;

// Key rules as text, one item a line ('#' starts a comment); items not given keep the built-in
// value:
//     no-key HH           the byte of every key position when there is no key string (hex)
//     fallback HH         the byte of the fallback key (hex)
//     step I OP [OP]      the transform of key position I (0..11): one or two of
//                         "not", "swap", "xor HH", "rol N" (N 1..7), applied in that order
// false with *error on a malformed text.
bool ParseQvaKeyRules(const std::string &text, QVA_KEY_RULES *rules, std::string *error);
// The rules in the same text form.
std::string FormatQvaKeyRules(const QVA_KEY_RULES &rules);

#endif
