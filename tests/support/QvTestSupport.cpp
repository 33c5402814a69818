/*
 * Reads a test's log back as bytes, cuts it into lines and turns a line's text into UTF-8 for
 * comparison with expected strings.
 */
#include "QvTestSupport.h"

#include <fstream>
#include <iterator>

std::string ReadFileBytes(const std::string &path)
{
    // Binary mode keeps the CR LF pairs that ReadLogLines splits on.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> ReadLogLines(const char *path)
{
    std::string bytes = ReadFileBytes(path);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(bytes.substr(start, end - start));
    }
    // An unterminated last line still counts, while a closing CR LF adds no empty one: "a\r\nb"
    // leaves start at 3 and yields "a", "b".
    if (start < bytes.size()) lines.push_back(bytes.substr(start));
    return lines;
}

std::string Cp932ToUtf8(const std::string &bytes)
{
    // MultiByteToWideChar fails on a length of 0, which would read as invalid bytes.
    if (bytes.empty()) return "";
    int units = MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, bytes.data(), (int)bytes.size(), nullptr, 0);
    if (units == 0) return "<invalid>";
    std::wstring wide(units, L'\0');
    MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, bytes.data(), (int)bytes.size(), &wide[0], units);
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
    std::string utf8(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, &utf8[0], size, nullptr, nullptr);
    return utf8;
}

std::string LogLineText(const std::string &line)
{
    size_t at = line.find(':');
    // Without a colon the text starts at 0; "12:\t\tab" gives 3, then 5 past the tabs.
    at = at == std::string::npos ? 0 : at + 1;
    while (at < line.size() && line[at] == '\t') at++;
    return Cp932ToUtf8(line.substr(at));
}

std::string CurrentDirectory(void)
{
    char directory[MAX_PATH];
    GetCurrentDirectoryA(sizeof(directory), directory);
    return directory;
}
