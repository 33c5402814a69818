// Any bytes as a whole archive in memory, read the way the archive layer reads it: find the key,
// parse and check the header, unscramble and check the tables, then walk every directory and
// entry through the accessors and expand every compressed file into a bounded buffer.
//
// The walk relies on what CheckQvaTables promises: no cycles and every record in bounds, so it
// counts its steps and aborts when it visits more entries than the file table can hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QvArchive_.h"

namespace {

const uint64_t ExpandLimit = (uint64_t)1 << 20;

void Check(bool condition)
{
    if (!condition) abort();
}

void ReadEntry(const std::vector<unsigned char> &image, const QVA_TABLES &tables, const QVA_KEY &key,
               const QVA_ENTRY_INFO &entry)
{
    const char *name;
    size_t length;
    Check(GetQvaEntryName(&tables, &entry, &name, &length) == 0 && memchr(name, 0, length + 1) == name + length);
    Check(GetQvaEntryUpperName(&tables, &entry, &name, &length) == 0);
    QVA_SEARCH_NAME search;
    if (BuildQvaSearchName(name, tables.Header.CharSet, &search) == (int)length) {
        (void)MatchQvaEntryName(&tables, &entry, &search);
    }
    if (entry.IsDirectory) return;
    const uint64_t start = tables.Header.DataStart + entry.DataOffset;
    const uint64_t stored = GetQvaStoredSize(&entry);
    Check(start <= image.size() && stored <= image.size() - start);
    if (!entry.IsCompressed || entry.DataSize > ExpandLimit || stored > ExpandLimit) return;
    std::vector<unsigned char> packed(image.begin() + (ptrdiff_t)start, image.begin() + (ptrdiff_t)(start + stored));
    ApplyQvaKey(packed.data(), packed.size(), GetQvaDataKeyPosition(&tables.Header, &entry), &key);
    std::vector<unsigned char> out((size_t)entry.DataSize + 1);
    const int64_t result = QvaExpand(packed.data(), packed.size(), out.data(), (size_t)entry.DataSize);
    Check(result == -1 || (uint64_t)result <= entry.DataSize);
}

void Walk(const std::vector<unsigned char> &image, const QVA_TABLES &tables, const QVA_KEY &key)
{
    const uint64_t recordLimit = tables.Header.TableSize / (uint64_t)GetQvaFileRecordSize(tables.Header.Version);
    std::vector<QVA_DIR_INFO> pending(1);
    Check(GetQvaRootDir(&tables, &pending[0]) == 0);
    uint64_t visited = 0;
    for (size_t at = 0; at < pending.size(); at++) {
        const QVA_DIR_INFO dir = pending[at];
        for (uint64_t i = 0; i < dir.FileCount; i++) {
            Check(++visited <= recordLimit);
            QVA_ENTRY_INFO entry;
            Check(GetQvaEntry(&tables, &dir, i, &entry) == 0);
            ReadEntry(image, tables, key, entry);
            if (entry.IsDirectory) {
                QVA_DIR_INFO child;
                Check(GetQvaEntryDir(&tables, &entry, &child) == 0 && child.ParentOffset == dir.Offset);
                pending.push_back(child);
            }
        }
    }
    QVA_ENTRY_INFO beyond;
    Check(GetQvaEntry(&tables, &pending[0], pending[0].FileCount, &beyond) == -1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4) return 0;
    std::vector<unsigned char> image(data, data + size);
    QVA_KEY derived, key;
    BuildQvaKey(nullptr, &derived);
    if (FindQvaKey(image.data(), &derived, &key) != 0) {
        // Inputs that are not scrambled at all still reach the parser: a key of zeros.
        memset(key.Bytes, 0, sizeof key.Bytes);
        if (FindQvaKey(image.data(), &key, &key) != 0) return 0;
    }
    unsigned char header[48] = {0};
    const size_t headerBytes = size < sizeof header ? size : sizeof header;
    memcpy(header, image.data(), headerBytes);
    ApplyQvaKey(header, headerBytes, 0, &key);
    QVA_HEADER_INFO info;
    if (ParseQvaHeader(header, headerBytes, &info) != 0 || CheckQvaHeader(&info, size) != 0) return 0;
    std::vector<unsigned char> block(image.begin() + (ptrdiff_t)info.NameTableStart,
                                     image.begin() + (ptrdiff_t)(info.NameTableStart + info.TableSize));
    block.shrink_to_fit();
    ApplyQvaKey(block.data(), block.size(), GetQvaTableKeyPosition(&info), &key);
    QVA_TABLES tables;
    if (CheckQvaTables(&info, block.data(), size, &tables) != 0) return 0;
    Walk(image, tables, key);
    return 0;
}
