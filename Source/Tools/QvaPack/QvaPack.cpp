// qvapack: packs a folder tree into a QVA archive, lists an archive, and extracts one.
//
// The archive is written by QvaWriter and read back with the library's own format functions
// (key search, header, table checks, expander), so what the tool reads the library reads too.
// Archives are outside data: extraction refuses any entry name that could leave the target
// folder. The key string is never printed. Uses QvaPackPlatform for names, arguments and times.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "QvArchive_.h"
#include "QvText.h"
#include "QvaPackPlatform.h"
#include "QvaWriter.h"

namespace fs = std::filesystem;

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

namespace {

using Bytes = std::vector<unsigned char>;

// Fixed gives each entry Options::Time, and Kept gives it the last write time of its own file or
// folder.
enum class TimeMode { Fixed, Kept };

struct Options {
    int Version = 6;
    // Kept apart from KeyString so that "no key given" and "an empty key given" stay different
    // cases.
    bool HasKey = false;
    std::string KeyString;
    // True only after --codepage. OpenArchive needs it to tell a code page the user asked for from
    // the default, because only the former overrides the one stored in the archive.
    bool HasCodePage = false;
    uint32_t CodePage = 932;
    // Handed to the writer as it is. --no-compress sets it to -1, a value --compress-min cannot
    // give.
    int64_t CompressMinSize = 0;
    TimeMode Times = TimeMode::Fixed;
    uint64_t Time = 0;
    std::vector<QvaPackArgument> Operands;
};

// An archive read whole into memory, its header and checked tables.
struct OpenedArchive {
    // Stays as read from disk, with the key still applied. The header, the table block and each
    // entry's data are copied out before ApplyQvaKey works on them.
    Bytes Image;
    QVA_KEY Key;
    QVA_HEADER_INFO Header;
    Bytes Block;
    QVA_TABLES Tables;
    uint32_t CodePage;   // of the names
};

// One directory still to visit in a walk of the tree.
struct PendingDir {
    // Path is relative to the root of the archive and is empty for the root itself.
    QVA_DIR_INFO Dir;
    fs::path Path;
};

const char Usage[] =
    "usage:\n"
    "  qvapack create [--version N] [--key KEY] [--key-rules FILE] [--codepage CP]\n"
    "                 [--compress-min BYTES | --no-compress] [--time FILETIME | --keep-times]\n"
    "                 FOLDER ARCHIVE\n"
    "  qvapack list [--key KEY] [--key-rules FILE] [--codepage CP] ARCHIVE\n"
    "  qvapack extract [--key KEY] [--key-rules FILE] [--codepage CP] ARCHIVE FOLDER\n"
    "  qvapack key-rules    (prints the built-in key rules in the --key-rules form)\n";

} // namespace

//------------------------------------------------------------------------------------------------
// Internal functions: small helpers
//------------------------------------------------------------------------------------------------

static int Fail(const std::string &message)
{
    // Returns the exit code, so that a command can end with "return Fail(...)".
    fprintf(stderr, "qvapack: %s\n", message.c_str());
    return 1;
}

static bool ReadWholeFile(const fs::path &path, Bytes *bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    // Stream buffer iterators take every byte as it is, where formatted input would skip white
    // space. An empty file gives an empty vector and counts as success.
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

static bool WriteWholeFile(const fs::path &path, const Bytes &bytes)
{
    // Truncating matters when the file exists already: a shorter content would otherwise keep the
    // tail of the old one.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
    return (bool)file;
}

static bool ParseUnsigned(const std::string &text, uint64_t limit, uint64_t *value)
{
    // strtoull would turn "-1" into the largest 64-bit value, which the UINT64_MAX limit of --time
    // would let through.
    if (text.empty() || text[0] == '-') return false;
    // strtoull sets errno on overflow but does not clear it on success, so an older error must be
    // wiped first.
    errno = 0;
    char *end = nullptr;
    // Base 0 takes the base from the prefix: "16" and "0x10" both give 16, while "010" gives 8.
    const unsigned long long parsed = strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || parsed > limit) return false;
    *value = parsed;
    return true;
}

// 1 when a name holds a single-byte separator, colon or other byte no file name may have.
static bool HasForbiddenByte(const std::string &name, int charSet)
{
    for (size_t i = 0; i < name.size(); i++) {
        const unsigned char byte = (unsigned char)name[i];
        // The second byte of a double-byte character can have the value of a separator. In code
        // page 932 the bytes 95 5C are one character, so both are stepped over and the 5C is not
        // taken for a backslash. A lead byte at the very end has no partner and is tested like a
        // single byte.
        if (IsLeadByte(byte, charSet) && i + 1 < name.size()) {
            i++;
        } else if (byte == '\\' || byte == '/' || byte == ':' || byte < 0x20) {
            return true;
        }
    }
    return false;
}

//------------------------------------------------------------------------------------------------
// Internal functions: options
//------------------------------------------------------------------------------------------------

static bool LoadKeyRules(const fs::path &path, std::string *error)
{
    Bytes text;
    if (!ReadWholeFile(path, &text)) {
        *error = "cannot read the key rules " + DisplayPath(path);
        return false;
    }
    QVA_KEY_RULES rules;
    if (!ParseQvaKeyRules(std::string(text.begin(), text.end()), &rules, error)) return false;
    // Reached only with rules that parsed completely. This runs while the options are read, so the
    // rules are in place before Create or OpenArchive does any work with a key. Each file starts
    // again from the built-in rules, so with two --key-rules the last one counts alone.
    SetQvaKeyRules(&rules);
    return true;
}

// The options and operands after the command; false with *error.
static bool ParseOptions(const std::vector<QvaPackArgument> &arguments, bool creating, Options *options,
                         std::string *error)
{
    // Starts at 1 because arguments[0] is the command.
    for (size_t i = 1; i < arguments.size(); i++) {
        const std::string &word = arguments[i].Text;
        // The next argument is taken as the value whatever it looks like, so "--key --time" sets
        // the key to "--time". An option that lacks its value matches no branch and ends in the
        // error at the bottom.
        const bool hasValue = i + 1 < arguments.size();
        uint64_t value = 0;
        // Only two dashes make an option: "-x" is an operand. A bare "--" does not end the options
        // but is reported as unknown.
        if (word.size() < 2 || word.compare(0, 2, "--") != 0) {
            options->Operands.push_back(arguments[i]);
        } else if (word == "--key" && hasValue) {
            options->HasKey = true;
            // The key uses the argument's KeyBytes and not its Text, unlike the numeric options.
            options->KeyString = arguments[++i].KeyBytes;
        } else if (word == "--key-rules" && hasValue) {
            if (!LoadKeyRules(arguments[++i].Path, error)) return false;
        } else if (word == "--codepage" && hasValue) {
            if (!ParseUnsigned(arguments[++i].Text, 65535, &value) || value == 0) {
                *error = "--codepage needs a code page number";
                return false;
            }
            options->HasCodePage = true;
            options->CodePage = (uint32_t)value;
        } else if (creating && word == "--version" && hasValue) {
            if (!ParseUnsigned(arguments[++i].Text, 6, &value) || value == 0) {
                *error = "--version needs 1 to 6";
                return false;
            }
            options->Version = (int)value;
        } else if (creating && word == "--compress-min" && hasValue) {
            // The limit is INT64_MAX so that the cast to the signed field cannot turn a large
            // number negative.
            if (!ParseUnsigned(arguments[++i].Text, INT64_MAX, &value)) {
                *error = "--compress-min needs a number of bytes";
                return false;
            }
            options->CompressMinSize = (int64_t)value;
        } else if (creating && word == "--no-compress") {
            options->CompressMinSize = -1;
        } else if (creating && word == "--time" && hasValue) {
            if (!ParseUnsigned(arguments[++i].Text, UINT64_MAX, &options->Time)) {
                *error = "--time needs a FILETIME value";
                return false;
            }
            // --time and --keep-times overwrite each other's mode, so the later one on the command
            // line wins.
            options->Times = TimeMode::Fixed;
        } else if (creating && word == "--keep-times") {
            options->Times = TimeMode::Kept;
        } else {
            *error = "unknown option or missing value: " + word;
            return false;
        }
    }
    return true;
}

//------------------------------------------------------------------------------------------------
// Internal functions: create
//------------------------------------------------------------------------------------------------

static bool CollectFolder(const fs::path &folder, const std::string &prefix, const Options &options,
                          std::vector<QvaWriteEntry> *entries, std::string *error)
{
    std::error_code code;
    std::vector<fs::directory_entry> children;
    // The children are gathered first, so the directory iterator is gone before the recursion
    // below starts and a deep tree does not hold one open per level. The error_code forms report a
    // failed read through code instead of throwing.
    for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) children.push_back(*it);
    if (code) {
        *error = "cannot read the folder " + DisplayPath(folder);
        return false;
    }
    // Versions below 4 use character set 0 whatever --codepage says. OpenArchive likewise looks at
    // a stored code page only from version 4 on.
    const int charSet = GetQvaCharSet(options.Version >= 4 ? options.CodePage : 0);
    for (const fs::directory_entry &child : children) {
        // symlink_status looks at the link itself, where status would follow it. Following links
        // could pull in files from outside the folder or recurse without end.
        const fs::file_status status = child.symlink_status();
        if (fs::is_symlink(status) || (!fs::is_directory(status) && !fs::is_regular_file(status))) {
            fprintf(stderr, "qvapack: skipped (not a plain file or folder): %s\n", DisplayPath(child.path()).c_str());
            // A skipped child is only a warning, and the archive is still made without it. An
            // unsuitable name or an unreadable file, in contrast, ends the whole run.
            continue;
        }
        std::string name;
        // The order matters: HasForbiddenByte looks at the name that NameToArchive has just filled
        // in.
        if (!NameToArchive(child.path().filename(), options.CodePage, &name) || HasForbiddenByte(name, charSet)) {
            *error = "the name cannot be stored in code page " + std::to_string(options.CodePage) + ": " +
                     DisplayPath(child.path());
            return false;
        }
        QvaWriteEntry entry;
        // The prefix already ends in a backslash, so "b.txt" in the folder "a" becomes "a\b.txt".
        // At the top level the prefix is empty.
        entry.Path = prefix + name;
        entry.IsDirectory = fs::is_directory(status);
        uint64_t time = options.Time;
        // With --keep-times, a time that cannot be read becomes 0 and does not stop the run.
        if (options.Times == TimeMode::Kept && !GetLastWriteFileTime(child.path(), &time)) time = 0;
        entry.CreationTime = entry.LastAccessTime = entry.LastWriteTime = time;
        if (!entry.IsDirectory && !ReadWholeFile(child.path(), &entry.Data)) {
            *error = "cannot read " + DisplayPath(child.path());
            return false;
        }
        // The entry is moved away here, so the lines after it use status and name. A folder is
        // added before its contents, which puts each parent ahead of its children in the list.
        entries->push_back(std::move(entry));
        if (fs::is_directory(status) && !CollectFolder(child.path(), prefix + name + "\\", options, entries, error)) {
            return false;
        }
    }
    return true;
}

static int Create(const Options &options)
{
    if (options.Operands.size() != 2) return Fail(std::string("create needs FOLDER and ARCHIVE\n") + Usage);
    const fs::path &folder = options.Operands[0].Path;
    const fs::path &archivePath = options.Operands[1].Path;
    std::error_code code;
    if (!fs::is_directory(folder, code)) return Fail("not a folder: " + DisplayPath(folder));
    // The whole tree is held in memory, and the archive is built there as well. The output file is
    // opened only once WriteQvaArchive has succeeded, so an earlier failure leaves an existing
    // archive as it was.
    std::vector<QvaWriteEntry> entries;
    std::string error;
    if (!CollectFolder(folder, "", options, &entries, &error)) return Fail(error);

    QvaWriteOptions write;
    write.Version = options.Version;
    write.HasKey = options.HasKey;
    write.KeyString = options.KeyString;
    write.CodePage = options.CodePage;
    write.CompressMinSize = options.CompressMinSize;
    Bytes archive;
    if (!WriteQvaArchive(entries, write, &archive, &error)) return Fail(error);
    if (!WriteWholeFile(archivePath, archive)) return Fail("cannot write " + DisplayPath(archivePath));
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: reading archives
//------------------------------------------------------------------------------------------------

static bool OpenArchive(const fs::path &path, const Options &options, OpenedArchive *archive, std::string *error)
{
    if (!ReadWholeFile(path, &archive->Image)) {
        *error = "cannot read " + DisplayPath(path);
        return false;
    }
    QVA_KEY derived;
    // Null stands for "no --key", which is not the same as an empty string. The result is only a
    // candidate: FindQvaKey fills archive->Key, and all later decoding uses that one.
    BuildQvaKey(options.HasKey ? options.KeyString.c_str() : nullptr, &derived);
    const Bytes &image = archive->Image;
    // FindQvaKey gets a bare pointer without a length, so the size must be tested first.
    if (image.size() < 4 || FindQvaKey(image.data(), &derived, &archive->Key) != 0) {
        *error = "not a QVA archive, or another key: " + DisplayPath(path);
        return false;
    }
    // A zeroed copy, so that Image keeps its stored bytes. A shorter file fills only part of it:
    // with 20 bytes, headerBytes is 20, and the parser is told that length.
    unsigned char header[48] = {0};
    const size_t headerBytes = image.size() < sizeof header ? image.size() : sizeof header;
    memcpy(header, image.data(), headerBytes);
    ApplyQvaKey(header, headerBytes, 0, &archive->Key);
    QVA_HEADER_INFO &h = archive->Header;
    // Must pass before the offsets in the header are used, since they come from the file.
    // CheckQvaHeader gets the real image size to measure them against.
    if (ParseQvaHeader(header, headerBytes, &h) != 0 || CheckQvaHeader(&h, image.size()) != 0) {
        *error = "the archive header is damaged or of an unknown version: " + DisplayPath(path);
        return false;
    }
    archive->Block.assign(image.begin() + (ptrdiff_t)h.NameTableStart,
                          image.begin() + (ptrdiff_t)(h.NameTableStart + h.TableSize));
    // What the key does depends on the position, so the block needs the start position derived
    // from the header, not 0.
    ApplyQvaKey(archive->Block.data(), archive->Block.size(), GetQvaTableKeyPosition(&h), &archive->Key);
    if (CheckQvaTables(&h, archive->Block.data(), image.size(), &archive->Tables) != 0) {
        *error = "the archive tables are damaged: " + DisplayPath(path);
        return false;
    }
    const bool storedCodePage = h.Version >= 4 && h.CodePage != 0 && h.CodePage <= 0xFFFF;
    // --codepage wins, then a usable code page from the header, then the default 932. Without the
    // option, a version 6 archive that stores 1252 is read as 1252, and a version 3 archive as
    // 932.
    archive->CodePage = options.HasCodePage || !storedCodePage ? options.CodePage : (uint32_t)h.CodePage;
    return true;
}

static bool ReadEntryData(const OpenedArchive &archive, const QVA_ENTRY_INFO &entry, Bytes *data)
{
    // DataOffset counts from DataStart, not from the start of the file.
    const uint64_t start = archive.Header.DataStart + entry.DataOffset;
    Bytes stored(archive.Image.begin() + (ptrdiff_t)start,
                 archive.Image.begin() + (ptrdiff_t)(start + GetQvaStoredSize(&entry)));
    ApplyQvaKey(stored.data(), stored.size(), GetQvaDataKeyPosition(&archive.Header, &entry), &archive.Key);
    if (!entry.IsCompressed) {
        *data = std::move(stored);
        // Uncompressed data is complete once the key has been applied, and moving the buffer
        // avoids a second copy.
        return true;
    }
    // A size no block of this length can expand to is damage, refused before it is allocated.
    if (CheckQvaExpansion(&entry) != 0) return false;
    data->resize((size_t)entry.DataSize);
    // data() of an empty vector may be null, so an entry of size 0 gets the address of this byte
    // with a length of 0.
    unsigned char none = 0;
    // Anything but exactly DataSize bytes counts as damage, also when the expander stops early.
    return QvaExpand(stored.data(), stored.size(), data->empty() ? &none : data->data(), data->size()) ==
           (int64_t)entry.DataSize;
}

// An entry name as one safe path component, or false: nothing that could name a parent, a root,
// a drive or a second component.
static bool SafeComponent(const OpenedArchive &archive, const QVA_ENTRY_INFO &entry, fs::path *component,
                          std::string *raw)
{
    const char *name;
    size_t length;
    if (GetQvaEntryName(&archive.Tables, &entry, &name, &length) != 0) return false;
    raw->assign(name, length);
    // The stored bytes are tested with the character set of the header, but the name is decoded
    // with archive.CodePage, which --codepage can change. The two may disagree on where a
    // character ends, so the decoded name is tested again below.
    if (raw->empty() || *raw == "." || *raw == ".." || HasForbiddenByte(*raw, archive.Header.CharSet)) return false;
    if (!NameFromArchive(*raw, archive.CodePage, component)) return false;
    // A name such as "a/b" has the parent path "a" and is refused. So is one with a root, because
    // base / component would then drop the base.
    if (component->has_root_path() || component->has_parent_path() || *component != component->filename()) return false;
    const std::string text = DisplayPath(*component);
    // The second test refuses names made only of dots and spaces, such as "...". It also refuses
    // an empty text, so the back() calls below have a character to look at.
    if (text.find_first_of("/\\:") != std::string::npos || text.find_first_not_of(". ") == std::string::npos) {
        return false;
    }
#ifdef _WIN32
    // Windows drops trailing dots and spaces and keeps these characters for itself.
    if (text.back() == '.' || text.back() == ' ' || text.find_first_of("<>\"|?*") != std::string::npos) return false;
#endif
    return true;
}

//------------------------------------------------------------------------------------------------
// Internal functions: list and extract
//------------------------------------------------------------------------------------------------

// Visits every entry, breadth first through an explicit list; the checked tables have no cycles.
template <typename Visit>
static bool WalkArchive(const OpenedArchive &archive, std::string *error, Visit visit)
{
    // The list starts with one element, the root, whose path is empty.
    std::vector<PendingDir> pending(1);
    GetQvaRootDir(&archive.Tables, &pending[0].Dir);
    // Goes by index because push_back below may move the elements. For the same reason dir and
    // base are copies and not references into pending.
    for (size_t at = 0; at < pending.size(); at++) {
        const QVA_DIR_INFO dir = pending[at].Dir;
        const fs::path base = pending[at].Path;
        for (uint64_t i = 0; i < dir.FileCount; i++) {
            QVA_ENTRY_INFO entry;
            fs::path component;
            std::string raw;
            // Leaves *error empty. The callers take an empty error after a failed walk to mean a
            // damaged archive.
            if (GetQvaEntry(&archive.Tables, &dir, i, &entry) != 0) return false;
            // Comes before visit, so a visitor gets only paths built from accepted components.
            // Entries visited before the refusal have already been listed or extracted.
            if (!SafeComponent(archive, entry, &component, &raw)) {
                *error = "refused an entry name that is not a plain name in code page " +
                         std::to_string(archive.CodePage) + " in " + DisplayPath(base);
                return false;
            }
            const fs::path path = base / component;
            // A folder is visited before it is queued, so its contents come later. With "a",
            // "a/c.txt" and "b.txt" in that table order, the visits are "a", "b.txt", "a/c.txt".
            // Extract relies on this, since the parent folder then exists already.
            if (!visit(entry, path)) return false;
            if (entry.IsDirectory) {
                PendingDir child;
                if (GetQvaEntryDir(&archive.Tables, &entry, &child.Dir) != 0) return false;
                child.Path = path;
                pending.push_back(child);
            }
        }
    }
    return true;
}

static int List(const Options &options)
{
    if (options.Operands.size() != 1) return Fail(std::string("list needs ARCHIVE\n") + Usage);
    OpenedArchive archive;
    std::string error;
    if (!OpenArchive(options.Operands[0].Path, options, &archive, &error)) return Fail(error);
    WriteOutputLine("version " + std::to_string(archive.Header.Version) + ", code page " +
                    std::to_string(archive.CodePage));
    const bool walked = WalkArchive(archive, &error, [](const QVA_ENTRY_INFO &entry, const fs::path &path) {
        // Listed with '/' between components on every system (UTF-8 has no 0x5C inside a character).
        std::string shown = DisplayPath(path);
        for (char &c : shown) {
            if (c == '\\') c = '/';
        }
        // Holds only the columns, and the name is appended as a string of any length. Two sizes of
        // 20 digits make a line of 58 characters, well within 96.
        char line[96];
        if (entry.IsDirectory) {
            // The widths match those of the file line, so that names start in the same column.
            snprintf(line, sizeof line, "dir  %12s %12s %-10s ", "-", "-", "-");
            WriteOutputLine(line + shown + "/");
        } else {
            snprintf(line, sizeof line, "file %12llu %12llu %-10s ", (unsigned long long)GetQvaStoredSize(&entry),
                     (unsigned long long)entry.DataSize, entry.IsCompressed ? "compressed" : "stored");
            WriteOutputLine(line + shown);
        }
        return true;
    });
    // Lines printed before the failure stay in the output, so the exit code is what tells a full
    // listing from a partial one.
    return walked ? 0 : Fail(error.empty() ? "the archive is damaged" : error);
}

static int Extract(const Options &options)
{
    if (options.Operands.size() != 2) return Fail(std::string("extract needs ARCHIVE and FOLDER\n") + Usage);
    OpenedArchive archive;
    std::string error;
    if (!OpenArchive(options.Operands[0].Path, options, &archive, &error)) return Fail(error);
    const fs::path folder = options.Operands[1].Path;
    std::error_code code;
    fs::create_directories(folder, code);
    // The result is judged by whether the folder is there. create_directories returns false for a
    // folder that exists already, which is fine here.
    if (!fs::is_directory(folder, code)) return Fail("cannot make the folder " + DisplayPath(folder));
    const bool walked = WalkArchive(archive, &error, [&](const QVA_ENTRY_INFO &entry, const fs::path &path) {
        const fs::path target = folder / path;
        std::error_code made;
        if (entry.IsDirectory) {
            // One level is enough, because the walk has handled the parent before. A folder that
            // is already there is accepted, so extracting into an existing tree merges with it.
            fs::create_directory(target, made);
            if (!fs::is_directory(target, made)) error = "cannot make the folder " + DisplayPath(target);
            // error starts empty and the first message ends the walk, so an empty error means this
            // entry went well.
            return error.empty();
        }
        Bytes data;
        // The data is decoded in full before the target is opened, so a damaged entry neither
        // creates a file nor overwrites an existing one.
        if (!ReadEntryData(archive, entry, &data)) {
            error = "damaged data: " + DisplayPath(path);
        } else if (!WriteWholeFile(target, data)) {
            error = "cannot write " + DisplayPath(target);
        }
        return error.empty();
    });
    // What was extracted before a failure stays on disk; nothing is rolled back.
    return walked ? 0 : Fail(error.empty() ? "the archive is damaged" : error);
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int main(int argc, char **argv)
{
    const std::vector<QvaPackArgument> arguments = GetQvaPackArguments(argc, argv);
    if (arguments.empty()) {
        fputs(Usage, stderr);
        // Exit code 2 stands for a wrong command or option. Fail gives 1 for the rest, including a
        // wrong number of operands.
        return 2;
    }
    const std::string &command = arguments[0].Text;
    // Handled before the option parser because it takes no options. With any further argument it
    // falls through to the usage text below. The rules go to stdout, so they can be redirected to
    // a file, edited and given back with --key-rules.
    if (command == "key-rules" && arguments.size() == 1) {
        QVA_KEY_RULES rules;
        GetQvaBuiltInKeyRules(&rules);
        fputs(FormatQvaKeyRules(rules).c_str(), stdout);
        return 0;
    }
    if (command != "create" && command != "list" && command != "extract") {
        fputs(Usage, stderr);
        return 2;
    }
    Options options;
    std::string error;
    // The flag opens the options that only make sense when writing: "list --version 5" is reported
    // as an unknown option.
    if (!ParseOptions(arguments, command == "create", &options, &error)) {
        fprintf(stderr, "qvapack: %s\n%s", error.c_str(), Usage);
        return 2;
    }
    // Archives and folders of any size are read whole: memory that cannot be had is a failure.
    try {
        if (command == "create") return Create(options);
        if (command == "list") return List(options);
        return Extract(options);
    } catch (const std::bad_alloc &) {
        return Fail("out of memory");
    }
}
