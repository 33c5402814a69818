// QvaPackPlatform: what qvapack needs from the operating system beyond the C++ library.
//
// Names: on Linux file names are UTF-8 bytes and are converted with iconv; on Windows they are
// UTF-16 and are converted with WideCharToMultiByte / MultiByteToWideChar. Both convert to and
// from the archive's code page, refusing characters the code page cannot hold.
#ifndef QVAPACKPLATFORM_H
#define QVAPACKPLATFORM_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// One command-line argument: its UTF-8 text (for options and messages), its bytes as a key string,
// and as a path.
struct QvaPackArgument {
    std::string Text;
    std::string KeyBytes;
    std::filesystem::path Path;
};

// The arguments after the program name.
std::vector<QvaPackArgument> GetQvaPackArguments(int argc, char **argv);

// A file name (one component) into the archive code page's bytes; false when it cannot be held.
bool NameToArchive(const std::filesystem::path &name, uint32_t codePage, std::string *bytes);
// Archive name bytes into a file name; false when they are not valid in the code page.
bool NameFromArchive(const std::string &bytes, uint32_t codePage, std::filesystem::path *name);
// A path as UTF-8, for messages and listings.
std::string DisplayPath(const std::filesystem::path &path);
// Writes one line of UTF-8 text to standard output (to a Windows console as wide text).
void WriteOutputLine(const std::string &text);
// The file's last-write time as a FILETIME value (100 ns since 1601-01-01 UTC).
bool GetLastWriteFileTime(const std::filesystem::path &path, uint64_t *fileTime);

#endif
