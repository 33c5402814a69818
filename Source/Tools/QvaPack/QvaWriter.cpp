// QvaWriter: QVA archives of versions 1 to 6 in the layout the library reads.
//
// The entries become a tree; each directory's entries are sorted by their upper-cased name bytes
// and the directories are laid out breadth first from the root, so the bytes depend only on the
// entries and the options. Layout: the header, the table block (names, then the file table, then
// the directory table), then the stored bytes of the files in file-table order. Every region is
// scrambled at its version's key positions. Uses QvArchive_ for keys, names and record sizes, and
// QvaCompress for the compressed files.
#include "QvaWriter.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "QvArchive_.h"
#include "QvMemory.h"
#include "QvText.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

namespace {

const uint32_t DirectoryBit = 0x10;
const uint32_t ArchiveBit = 0x20;

// Nodes refer to each other by index, because the vector that holds them moves them as it grows.
// Node 0 is the root, which has no name and no file record. Source points into the caller's
// entries, so those must outlive the tree.
struct Node {
    std::string Name;                // as written
    QVA_SEARCH_NAME Search;          // upper-cased name, check sum and word count
    size_t UpperLength = 0;
    bool IsDirectory = false;
    const QvaWriteEntry *Source = nullptr;   // null for a directory made for its children
    std::vector<size_t> Children;            // node indices
    std::map<std::string, size_t> ByUpperName;
    uint64_t DirOffset = 0;                  // directories: their record in the directory table
};

// Both orders hold node indices. The place of a node in DirOrder or FileOrder, times the record
// size, is the offset of its record in that table, so the tables must be written by walking these
// lists unchanged.
struct Layout {
    int Version;
    int CharSet;
    uint64_t FileRecordSize, DirRecordSize;
    std::vector<size_t> DirOrder;      // breadth first from the root
    std::vector<size_t> FileOrder;     // the file table: each directory's entries in a row
};

} // namespace

//------------------------------------------------------------------------------------------------
// Internal functions: bytes
//------------------------------------------------------------------------------------------------

static void PutLittle(std::vector<unsigned char> *bytes, size_t at, uint64_t value, int size)
{
    // Writes the low byte first on any host: 0x1234 in 2 bytes becomes 34 12. Higher bytes that do
    // not fit are dropped, so the range has to be checked before a value gets here.
    for (int i = 0; i < size; i++) (*bytes)[at + (size_t)i] = (unsigned char)(value >> (8 * i));
}

static void AppendLittle(std::vector<unsigned char> *bytes, uint64_t value, int size)
{
    bytes->resize(bytes->size() + (size_t)size);
    PutLittle(bytes, bytes->size() - (size_t)size, value, size);
}

//------------------------------------------------------------------------------------------------
// Internal functions: the tree
//------------------------------------------------------------------------------------------------

// The components of a path, split at '\\' and '/' outside double-byte characters.
static bool SplitPath(const std::string &path, int charSet, std::vector<std::string> *parts, std::string *error)
{
    parts->clear();
    std::string part;
    for (size_t i = 0; i < path.size(); i++) {
        const unsigned char byte = (unsigned char)path[i];
        // The second byte of a double-byte character can equal '\\', as in 0x83 0x5C in code page
        // 932, so both bytes are copied together. A lead byte at the very end has no partner and
        // is taken as a single byte.
        if (IsLeadByte(byte, charSet) && i + 1 < path.size()) {
            part += path.substr(i, 2);
            i++;
        } else if (byte == '\\' || byte == '/') {
            parts->push_back(part);
            part.clear();
        } else {
            part += (char)byte;
        }
    }
    parts->push_back(part);
    for (const std::string &name : *parts) {
        // An empty component comes from an empty path or from a leading, trailing or doubled
        // separator: "a//b" gives "a", "" and "b". A null byte is refused because the name is
        // later passed on as a C string, which would end there.
        if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
            *error = "bad entry path \"" + path + "\"";
            return false;
        }
    }
    return true;
}

static bool MakeNode(const std::string &name, int charSet, bool isDirectory, Node *node, std::string *error)
{
    node->Name = name;
    node->IsDirectory = isDirectory;
    const int length = BuildQvaSearchName(name.c_str(), charSet, &node->Search);
    // Success requires the length returned to equal the whole name. UpperLength is therefore valid
    // for both the name as written and its upper-cased form.
    if (length < 0 || (size_t)length != name.size()) {
        *error = "entry name too long: \"" + name + "\"";
        return false;
    }
    node->UpperLength = (size_t)length;
    return true;
}

// The key is built with an explicit length from the upper-cased bytes, so "Data" and "DATA" lead
// to the same child.
static std::string UpperKey(const Node &node)
{
    return std::string(reinterpret_cast<const char *>(node.Search.UpperName), node.UpperLength);
}

// The child of parent with this name (compared as the reader compares), made when missing.
static bool FindOrAddChild(std::vector<Node> *nodes, size_t parent, const std::string &name, int charSet,
                           bool isDirectory, size_t *child, bool *made, std::string *error)
{
    // The node is built before the lookup because its upper-cased name is the key. If the child
    // already exists this node is dropped, so the spelling that came first is the one written to
    // the archive.
    Node node;
    if (!MakeNode(name, charSet, isDirectory, &node, error)) return false;
    const std::string key = UpperKey(node);
    auto found = (*nodes)[parent].ByUpperName.find(key);
    *made = found == (*nodes)[parent].ByUpperName.end();
    if (!*made) {
        *child = found->second;
        // Happens, for example, when a file "a" is followed by "a/b", which needs "a" as a
        // directory.
        if ((*nodes)[*child].IsDirectory != isDirectory) {
            *error = "\"" + name + "\" is both a file and a directory";
            return false;
        }
        return true;
    }
    *child = nodes->size();
    // This can move all the nodes, so the parent is looked up by index again afterwards; a
    // reference taken earlier would dangle.
    nodes->push_back(node);
    (*nodes)[parent].Children.push_back(*child);
    (*nodes)[parent].ByUpperName[key] = *child;
    return true;
}

// Walks each path down from the root, makes the directories that are missing and attaches the
// entry to its last node. A file node is made only by the last component of its own entry, so
// after success every file node has a Source. WriteQvaArchive relies on that and does not test for
// null.
static bool BuildTree(const std::vector<QvaWriteEntry> &entries, int charSet, std::vector<Node> *nodes,
                      std::string *error)
{
    nodes->assign(1, Node());
    (*nodes)[0].IsDirectory = true;
    for (const QvaWriteEntry &entry : entries) {
        std::vector<std::string> parts;
        if (!SplitPath(entry.Path, charSet, &parts, error)) return false;
        size_t at = 0;
        bool made = false;
        for (size_t i = 0; i < parts.size(); i++) {
            const bool last = i + 1 == parts.size();
            // The variable at is both the parent and the result. This works because the parent is
            // passed by value. Every component but the last must be a directory.
            if (!FindOrAddChild(nodes, at, parts[i], charSet, !last || entry.IsDirectory, &at, &made, error)) {
                return false;
            }
        }
        // A directory may first be made for its children and then be listed itself, once.
        if ((!made && !entry.IsDirectory) || (*nodes)[at].Source != nullptr) {
            *error = "\"" + entry.Path + "\" is listed twice";
            return false;
        }
        (*nodes)[at].Source = &entry;
    }
    return true;
}

// memcmp compares unsigned bytes, so bytes of 0x80 and up sort after ASCII whatever the sign of
// char. When one name is the start of the other, the shorter comes first: "AB" before "AB1".
static bool UpperNameLess(const Node &a, const Node &b)
{
    const size_t common = std::min(a.UpperLength, b.UpperLength);
    const int order = memcmp(a.Search.UpperName, b.Search.UpperName, common);
    return order != 0 ? order < 0 : a.UpperLength < b.UpperLength;
}

// Sorts the entries of every directory and orders directories and file records.
static void LayOut(std::vector<Node> *nodes, Layout *layout)
{
    layout->DirOrder.assign(1, 0);
    // DirOrder grows inside this loop, which is what makes the walk breadth first. It needs an
    // index and a fresh size() each time round, since push_back would invalidate iterators.
    for (size_t i = 0; i < layout->DirOrder.size(); i++) {
        Node &dir = (*nodes)[layout->DirOrder[i]];
        dir.DirOffset = i * layout->DirRecordSize;
        // Must come before the loop below, which copies the sorted order into both lists.
        std::sort(dir.Children.begin(), dir.Children.end(),
                  [nodes](size_t a, size_t b) { return UpperNameLess((*nodes)[a], (*nodes)[b]); });
        // With a directory A and a file B in the root, and a file C in A, FileOrder becomes A, B,
        // C and DirOrder becomes root, A.
        for (size_t child : dir.Children) {
            layout->FileOrder.push_back(child);
            if ((*nodes)[child].IsDirectory) layout->DirOrder.push_back(child);
        }
    }
}

//------------------------------------------------------------------------------------------------
// Internal functions: regions
//------------------------------------------------------------------------------------------------

static std::vector<unsigned char> NameRecord(const Node &node)
{
    // The word count is in units of 4 bytes, and the record holds two copies of the name. A count
    // of 2 gives 4 + 2 * 8 = 20 bytes: count, check sum, 8 bytes upper-cased, 8 bytes as written.
    // The record starts zeroed, so a shorter name is padded with zeros.
    const size_t bytes = (size_t)node.Search.WordCount * 4;
    std::vector<unsigned char> record(4 + 2 * bytes, 0);
    PutLittle(&record, 0, node.Search.WordCount, 2);
    PutLittle(&record, 2, node.Search.CheckSum, 2);
    memcpy(record.data() + 4, node.Search.UpperName, bytes);
    memcpy(record.data() + 4 + bytes, node.Name.data(), node.Name.size());
    return record;
}

struct StoredFile {
    std::vector<unsigned char> Packed;   // the compressed block, or empty when stored as is
    bool Compressed = false;
};

// Compressed only when that makes the file smaller; the reader allocates a compressed file whole,
// so its size must suit the library's allocator.
static void ChooseStorage(const QvaWriteEntry &entry, const QvaWriteOptions &options, StoredFile *file)
{
    const size_t size = entry.Data.size();
    if (options.Version < 2 || options.CompressMinSize < 0 || size == 0) return;
    // The cast to unsigned is valid only because negative minimums have already returned above.
    if ((uint64_t)size < (uint64_t)options.CompressMinSize || size > (size_t)MEM_MAX_SIZE) return;
    file->Packed = QvaCompress(entry.Data.data(), size);
    // A block of equal size is not worth expanding, so it must be strictly smaller. An empty
    // result means QvaCompress gave no block, and the file is stored as is.
    file->Compressed = !file->Packed.empty() && file->Packed.size() < size;
    if (!file->Compressed) file->Packed.clear();
}

static void AppendFileRecord(std::vector<unsigned char> *table, const Layout &layout, const Node &node,
                             uint64_t nameOffset, uint64_t dataOffset, uint64_t dataSize, uint64_t pressedSize)
{
    const QvaWriteEntry *source = node.Source;
    // Attributes of 0, and directories that were only made for their children, get the default bit
    // of their kind.
    uint64_t attributes = source != nullptr && source->Attributes != 0 ? source->Attributes
                                                                      : (node.IsDirectory ? DirectoryBit : ArchiveBit);
    // The directory bit follows the node's kind, whatever the caller passed: a file given 0x30 is
    // written with 0x20.
    attributes = node.IsDirectory ? attributes | DirectoryBit : attributes & ~(uint64_t)DirectoryBit;
    const uint64_t creation = source != nullptr ? source->CreationTime : 0;
    const uint64_t access = source != nullptr ? source->LastAccessTime : 0;
    const uint64_t write = source != nullptr ? source->LastWriteTime : 0;
    // The fields add up to 64 bytes in version 6, 44 in versions 2 to 5 and 40 in version 1, which
    // lacks the last one. This must equal FileRecordSize, because directory records find their
    // entries by multiplying with it.
    const int wide = layout.Version == 6 ? 8 : 4;
    AppendLittle(table, nameOffset, wide);
    AppendLittle(table, attributes, wide);
    AppendLittle(table, creation, 8);
    AppendLittle(table, access, 8);
    AppendLittle(table, write, 8);
    AppendLittle(table, dataOffset, wide);
    AppendLittle(table, dataSize, wide);
    if (layout.Version >= 2) AppendLittle(table, pressedSize, wide);
}

static void AppendDirRecord(std::vector<unsigned char> *table, const Layout &layout, const std::vector<Node> &nodes,
                            size_t dirIndex, uint64_t parentOffset, uint64_t firstFileOffset)
{
    const Node &dir = nodes[dirIndex];
    const int wide = layout.Version == 6 ? 8 : 4;
    AppendLittle(table, dir.DirOffset, wide);   // SelfOffset: the record's own offset
    AppendLittle(table, parentOffset, wide);
    AppendLittle(table, dir.Children.size(), wide);
    // An empty directory gets 0; firstFileOffset would point at entries that belong to a later
    // directory or at the end of the table.
    AppendLittle(table, dir.Children.empty() ? 0 : firstFileOffset, wide);
}

static std::vector<unsigned char> Header(const Layout &layout, const QvaWriteOptions &options, uint64_t tableSize,
                                         uint64_t dataStart, uint64_t nameTableStart, uint64_t fileTableOffset,
                                         uint64_t dirTableOffset)
{
    std::vector<unsigned char> header((size_t)GetQvaHeaderSize(layout.Version), 0);
    header[0] = 'Q';
    header[1] = 'V';
    PutLittle(&header, 2, (uint64_t)layout.Version, 2);
    PutLittle(&header, 4, tableSize, 4);
    // Four offsets follow the first 8 bytes, so the code page lands at 24 in versions 4 and 5 and
    // at 40 in version 6. The data and name table positions count from the start of the archive,
    // the file and directory table offsets from the start of the name table.
    const int wide = layout.Version == 6 ? 8 : 4;
    PutLittle(&header, 8, dataStart, wide);
    PutLittle(&header, 8 + (size_t)wide, nameTableStart, wide);
    PutLittle(&header, 8 + 2 * (size_t)wide, fileTableOffset, wide);
    PutLittle(&header, 8 + 3 * (size_t)wide, dirTableOffset, wide);
    if (layout.Version >= 4) PutLittle(&header, 8 + 4 * (size_t)wide, options.CodePage, wide);
    return header;
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

bool WriteQvaArchive(const std::vector<QvaWriteEntry> &entries, const QvaWriteOptions &options,
                     std::vector<unsigned char> *archive, std::string *error)
{
    if (options.Version < 1 || options.Version > 6) {
        *error = "version must be 1 to 6";
        return false;
    }
    Layout layout;
    layout.Version = options.Version;
    // Versions below 4 do not store a code page, so CodePage has no influence on how their names
    // are split and upper-cased.
    layout.CharSet = options.Version >= 4 ? GetQvaCharSet(options.CodePage) : GetQvaCharSet(0);
    layout.FileRecordSize = (uint64_t)GetQvaFileRecordSize(options.Version);
    layout.DirRecordSize = (uint64_t)GetQvaDirRecordSize(options.Version);
    std::vector<Node> nodes;
    if (!BuildTree(entries, layout.CharSet, &nodes, error)) return false;
    LayOut(&nodes, &layout);

    // The name table and each file's storage, in file-table order.
    std::vector<unsigned char> block;
    std::vector<uint64_t> nameOffsets;
    // Runs parallel to FileOrder; the slots of directories stay empty so that one index serves
    // both.
    std::vector<StoredFile> stored(layout.FileOrder.size());
    for (size_t i = 0; i < layout.FileOrder.size(); i++) {
        const Node &node = nodes[layout.FileOrder[i]];
        // Taken before the record is appended, so it is the offset where this name begins.
        nameOffsets.push_back(block.size());
        const std::vector<unsigned char> record = NameRecord(node);
        block.insert(block.end(), record.begin(), record.end());
        if (!node.IsDirectory) ChooseStorage(*node.Source, options, &stored[i]);
    }
    const uint64_t fileTableOffset = block.size();

    // All bits set marks an absent value: the parent of the root, and the compressed size of a
    // file stored as is.
    const uint64_t none = options.Version == 6 ? UINT64_MAX : 0xFFFFFFFFu;
    const uint64_t limit = options.Version == 6 ? UINT64_MAX : 0xFFFFFFFFu;
    uint64_t dataOffset = 0;
    for (size_t i = 0; i < layout.FileOrder.size(); i++) {
        const Node &node = nodes[layout.FileOrder[i]];
        // For a directory the data offset field holds the offset of its record in the directory
        // table, and its size is 0. For a file it is the offset from the start of the stored data.
        uint64_t dataSize = 0, pressedSize = none, entryOffset = node.DirOffset;
        if (!node.IsDirectory) {
            dataSize = node.Source->Data.size();
            pressedSize = stored[i].Compressed ? stored[i].Packed.size() : none;
            entryOffset = dataOffset;
            // Advances by the stored size, not the original one: a file of 1000 bytes compressed
            // to 600 puts the next file 600 bytes on.
            dataOffset += stored[i].Compressed ? stored[i].Packed.size() : dataSize;
            if (dataSize > limit || dataOffset > limit) {
                *error = "the files are too large for version " + std::to_string(options.Version);
                return false;
            }
        }
        AppendFileRecord(&block, layout, node, nameOffsets[i], entryOffset, dataSize, pressedSize);
    }
    const uint64_t dirTableOffset = block.size();
    uint64_t firstFile = 0;
    std::map<size_t, uint64_t> parentOf;   // node index -> parent directory's record offset
    // LayOut appended each directory's children in this same order, so a running count finds where
    // each group begins. If the root has 3 entries, the next directory's entries start at record
    // 3.
    for (size_t dirIndex : layout.DirOrder) {
        const Node &dir = nodes[dirIndex];
        // Breadth first order visits a parent before its children, so parentOf is already filled
        // in for every directory but the root.
        const uint64_t parent = dirIndex == 0 ? none : parentOf[dirIndex];
        AppendDirRecord(&block, layout, nodes, dirIndex, parent, firstFile * layout.FileRecordSize);
        for (size_t child : dir.Children) parentOf[child] = dir.DirOffset;
        firstFile += dir.Children.size();
    }

    const uint64_t nameTableStart = (uint64_t)GetQvaHeaderSize(options.Version);
    const uint64_t dataStart = nameTableStart + block.size();
    // The loop above checked the data offsets alone; here the header and table are added in. This
    // has to pass before Header narrows the table size to 4 bytes.
    if (block.size() > (size_t)MEM_MAX_SIZE || dataStart > limit || dataStart + dataOffset > limit) {
        *error = "the archive is too large for version " + std::to_string(options.Version);
        return false;
    }

    QVA_KEY key;
    // The fallback key takes precedence: when it is chosen, HasKey and KeyString are ignored.
    if (options.UseFallbackKey) {
        BuildQvaFallbackKey(&key);
    } else {
        BuildQvaKey(options.HasKey ? options.KeyString.c_str() : nullptr, &key);
    }
    std::vector<unsigned char> header =
        Header(layout, options, block.size(), dataStart, nameTableStart, fileTableOffset, dirTableOffset);
    // Up to version 4 the key runs on without a break through header, table and files, so it is
    // applied at the end, once the archive is complete. Later versions start again at position 0
    // for the header and for the table, which are scrambled separately here.
    const bool oneStream = options.Version <= 4;
    if (!oneStream) {
        ApplyQvaKey(header.data(), header.size(), 0, &key);
        ApplyQvaKey(block.data(), block.size(), 0, &key);
    }
    archive->assign(header.begin(), header.end());
    archive->insert(archive->end(), block.begin(), block.end());
    for (size_t i = 0; i < layout.FileOrder.size(); i++) {
        const Node &node = nodes[layout.FileOrder[i]];
        if (node.IsDirectory) continue;
        const std::vector<unsigned char> &bytes = stored[i].Compressed ? stored[i].Packed : node.Source->Data;
        const size_t at = archive->size();
        archive->insert(archive->end(), bytes.begin(), bytes.end());
        // The position is the original size even when the file is compressed: 1000 bytes packed
        // into 600 start at key position 1000.
        if (!oneStream && !bytes.empty()) {
            // Each file's stored bytes start at key position DataSize.
            ApplyQvaKey(archive->data() + at, bytes.size(), node.Source->Data.size(), &key);
        }
    }
    if (oneStream) ApplyQvaKey(archive->data(), archive->size(), 0, &key);
    return true;
}
