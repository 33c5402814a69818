// Helpers shared by the tests run under Wine: the test's own Log.txt, read back and decoded with
// the system's code page 932 tables (not the compiler's), and small thread utilities.
#ifndef QV_TEST_SUPPORT_H
#define QV_TEST_SUPPORT_H

#include <string>
#include <vector>

#include "QvLib.h"

// The bytes of a file, empty when it does not exist.
std::string ReadFileBytes(const std::string &path);

// The lines of Log.txt in the current directory, each without its CR LF.
std::vector<std::string> ReadLogLines(const char *path = "Log.txt");

// Code page 932 bytes as UTF-8 through MultiByteToWideChar; "<invalid>" when they do not decode.
std::string Cp932ToUtf8(const std::string &bytes);

// The line with its "stamp:" and tabs taken off, as UTF-8.
std::string LogLineText(const std::string &line);

// The current directory.
std::string CurrentDirectory(void);

#endif
