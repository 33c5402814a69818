// QvaPackPlatform: names, arguments, output and file times for qvapack on Linux and on Windows.
#include "QvaPackPlatform.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <errno.h>
#include <iconv.h>
#include <sys/stat.h>
#endif

//------------------------------------------------------------------------------------------------
// Windows
//------------------------------------------------------------------------------------------------
#ifdef _WIN32

static bool WideToBytes(const std::wstring &wide, UINT codePage, std::string *bytes)
{
    bytes->clear();
    // The conversion call treats a length of 0 as an error, so an empty string has to succeed
    // before it gets there.
    if (wide.empty()) return true;
    // UTF-8 takes no flags and reports no default character.
    const bool utf8 = codePage == CP_UTF8;
    BOOL usedDefault = FALSE;
    // Without WC_NO_BEST_FIT_CHARS a character could turn into a similar-looking one without
    // usedDefault being set, and two different names could end up as the same bytes.
    // WC_ERR_INVALID_CHARS makes an unpaired surrogate fail instead of becoming a replacement
    // character.
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    // The first call only measures. Because the length is passed explicitly, no terminating null
    // is counted and size is exactly the length of the result.
    const int size = WideCharToMultiByte(codePage, flags, wide.data(), (int)wide.size(), nullptr, 0, nullptr,
                                         utf8 ? nullptr : &usedDefault);
    if (size <= 0 || usedDefault) return false;
    bytes->resize((size_t)size);
    WideCharToMultiByte(codePage, flags, wide.data(), (int)wide.size(), &(*bytes)[0], size, nullptr,
                        utf8 ? nullptr : &usedDefault);
    return !usedDefault;
}

static bool BytesToWide(const std::string &bytes, UINT codePage, std::wstring *wide)
{
    wide->clear();
    if (bytes.empty()) return true;
    // MB_ERR_INVALID_CHARS turns a malformed sequence into a result of 0, which is how
    // NameFromArchive learns that the bytes are not valid in the code page.
    const int size = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), (int)bytes.size(), nullptr, 0);
    if (size <= 0) return false;
    wide->resize((size_t)size);
    MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), (int)bytes.size(), &(*wide)[0], size);
    return true;
}

std::vector<QvaPackArgument> GetQvaPackArguments(int, char **)
{
    std::vector<QvaPackArgument> arguments;
    int count = 0;
    // The narrow argv is ignored because it has already been through a narrow code page and may
    // have lost characters; the wide command line has not. If the split fails, the null check
    // skips the loop, and LocalFree accepts null.
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; wide != nullptr && i < count; i++) {
        QvaPackArgument argument;
        WideToBytes(wide[i], CP_UTF8, &argument.Text);
        WideToBytes(wide[i], CP_ACP, &argument.KeyBytes);
        argument.Path = std::filesystem::path(std::wstring(wide[i]));
        arguments.push_back(argument);
    }
    LocalFree(wide);
    return arguments;
}

bool NameToArchive(const std::filesystem::path &name, uint32_t codePage, std::string *bytes)
{
    return WideToBytes(name.wstring(), codePage, bytes);
}

bool NameFromArchive(const std::string &bytes, uint32_t codePage, std::filesystem::path *name)
{
    std::wstring wide;
    if (!BytesToWide(bytes, codePage, &wide)) return false;
    *name = std::filesystem::path(wide);
    return true;
}

std::string DisplayPath(const std::filesystem::path &path)
{
    std::string text;
    WideToBytes(path.wstring(), CP_UTF8, &text);
    return text;
}

void WriteOutputLine(const std::string &text)
{
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    std::wstring wide;
    // GetConsoleMode fails for a file or a pipe, so redirected output gets the UTF-8 bytes below.
    // Text that is not valid UTF-8 takes that way too.
    if (GetConsoleMode(output, &mode) && BytesToWide(text + "\n", CP_UTF8, &wide)) {
        DWORD written;
        WriteConsoleW(output, wide.data(), (DWORD)wide.size(), &written, nullptr);
        return;
    }
    fwrite(text.data(), 1, text.size(), stdout);
    fputc('\n', stdout);
}

bool GetLastWriteFileTime(const std::filesystem::path &path, uint64_t *fileTime)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.wstring().c_str(), GetFileExInfoStandard, &data)) return false;
    *fileTime = (uint64_t)data.ftLastWriteTime.dwHighDateTime << 32 | data.ftLastWriteTime.dwLowDateTime;
    return true;
}

//------------------------------------------------------------------------------------------------
// Linux
//------------------------------------------------------------------------------------------------
#else

static std::string IconvName(uint32_t codePage)
{
    // iconv knows code page 932 as "CP932", but 65001 has to be asked for as "UTF-8".
    return codePage == 65001 ? "UTF-8" : "CP" + std::to_string(codePage);
}

// The whole text through iconv; false on a character the target cannot hold or a bad sequence.
static bool Convert(const std::string &text, const std::string &from, const std::string &to, std::string *out)
{
    out->clear();
    iconv_t converter = iconv_open(to.c_str(), from.c_str());
    if (converter == (iconv_t)-1) return false;
    // iconv takes a pointer to non-const input, so it works on a copy. It also advances in,
    // inLeft, o and outLeft as it goes.
    std::string input = text;
    char *in = &input[0];
    size_t inLeft = input.size();
    // Four bytes out for each byte in, plus 16 spare: 3 bytes of input get a buffer of 28. If that
    // were too small, iconv would return -1 and the conversion would fail rather than be cut
    // short.
    std::string buffer(input.size() * 4 + 16, '\0');
    char *o = &buffer[0];
    size_t outLeft = buffer.size();
    const size_t result = iconv(converter, &in, &inLeft, &o, &outLeft);
    // The second call, with null input, writes whatever is needed to return the output to its
    // initial shift state. It runs only after the first has consumed all the input, and it must
    // come before the output length is taken from outLeft.
    const bool done = result != (size_t)-1 && inLeft == 0 &&
                      iconv(converter, nullptr, nullptr, &o, &outLeft) != (size_t)-1;
    iconv_close(converter);
    // iconv counts characters it replaced in its result: those were not converted exactly.
    if (!done || result != 0) return false;
    out->assign(buffer.data(), buffer.size() - outLeft);
    return true;
}

std::vector<QvaPackArgument> GetQvaPackArguments(int argc, char **argv)
{
    std::vector<QvaPackArgument> arguments;
    // No conversion here: the text, the key bytes and the path all come from the same argument
    // bytes.
    for (int i = 1; i < argc; i++) arguments.push_back({argv[i], argv[i], std::filesystem::path(argv[i])});
    return arguments;
}

bool NameToArchive(const std::filesystem::path &name, uint32_t codePage, std::string *bytes)
{
    return Convert(name.string(), "UTF-8", IconvName(codePage), bytes);
}

bool NameFromArchive(const std::string &bytes, uint32_t codePage, std::filesystem::path *name)
{
    std::string text;
    if (!Convert(bytes, IconvName(codePage), "UTF-8", &text)) return false;
    *name = std::filesystem::path(text);
    return true;
}

std::string DisplayPath(const std::filesystem::path &path) { return path.string(); }

void WriteOutputLine(const std::string &text)
{
    fwrite(text.data(), 1, text.size(), stdout);
    fputc('\n', stdout);
}

bool GetLastWriteFileTime(const std::filesystem::path &path, uint64_t *fileTime)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return false;
    // Moves the start of the count from 1970 to 1601: Unix time 0 becomes 11644473600 seconds,
    // stored as 116444736000000000. A time before 1601 stays negative and is refused, since the
    // unsigned cast below would make it huge.
    const int64_t seconds = (int64_t)status.st_mtim.tv_sec + 11644473600LL;
    if (seconds < 0) return false;
    *fileTime = (uint64_t)seconds * 10000000u + (uint64_t)status.st_mtim.tv_nsec / 100;
    return true;
}

#endif
