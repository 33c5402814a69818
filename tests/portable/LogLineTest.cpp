// The log's line rules: what a sequence of writes puts in the file, the bounded formatting and the
// log file's path and name.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "QvLogLine.h"
#include "QvText.h"

namespace {

// Receives the formatter's output piece by piece and joins it in the string passed as user. Each
// piece must have a zero behind its last byte, and that zero is not part of the size.
void Collect(void *user, const char *bytes, size_t size)
{
    EXPECT_EQ(bytes[size], '\0');
    static_cast<std::string *>(user)->append(bytes, size);
}

// Passes one text through the formatter and returns all its pieces joined. The state belongs to
// the caller, so a line left open by one call is continued by the next.
std::string Write(LOG_LINE_STATE *state, int stamp, const std::string &text)
{
    std::string out;
    FormatLogText(state, stamp, text.c_str(), Collect, &out);
    return out;
}

struct WriteCase {
    const char *name;
    int indent;
    int noTimeStamp;
    // Passed one after the other with the same state, each with its own stamp.
    std::vector<std::string> writes;
    std::string expected;
    // Whether the last write left a line without its end, which decides if the next one would
    // begin with a stamp and tabs.
    int lineOpen;
};

class LogWrites : public testing::TestWithParam<WriteCase> {};

TEST_P(LogWrites, ProduceTheFileBytes)
{
    const WriteCase &c = GetParam();
    LOG_LINE_STATE state = {0, c.indent, c.noTimeStamp};
    std::string out;
    // The stamp grows with each write, so the expected bytes show which write opened a line. An
    // empty write uses one up too, which is why its case expects "8:a".
    int stamp = 7;
    for (const std::string &text : c.writes) out += Write(&state, stamp++, text);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(state.LineOpen, c.lineOpen);
}

const std::string Long(3000, 'x');

// A stamp and the tabs appear only when a write begins a new line, so in "a\nb" the b gets
// neither. Lone LFs become CR LF up to the first CR LF already in the text; from there on the rest
// is passed as it is, which keeps the bare LF between c and d.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogWrites,
    testing::Values(
        WriteCase{"LfInsideLeavesLineOpen", 0, 0, {"a\nb", "c\n"}, "7:a\r\nbc\r\n", 0},
        WriteCase{"LoneLf", 0, 0, {"\n"}, "7:\r\n", 0},
        WriteCase{"LfAtStartThenText", 0, 0, {"\nx"}, "7:\r\nx", 1},
        WriteCase{"ExistingCrLfKeepsTheRest", 0, 0, {"a\nb\r\nc\nd"}, "7:a\r\nb\r\nc\nd", 1},
        WriteCase{"OpenedLineIsFinishedWithoutStamp", 1, 0, {"COM... ", "ok\n", "next\n"},
                  "7:\tCOM... ok\r\n9:\tnext\r\n", 0},
        WriteCase{"Indentation", 3, 0, {"a\n"}, "7:\t\t\ta\r\n", 0},
        WriteCase{"NoTimeStamp", 1, 1, {"a\n", "b"}, "\ta\r\n\tb", 1},
        WriteCase{"EmptyTextWritesNothing", 0, 0, {"", "a\n", ""}, "8:a\r\n", 0},
        WriteCase{"LongTextInManyPieces", 0, 1, {Long + "\n" + Long + "\n"},
                  Long + "\r\n" + Long + "\r\n", 0},
        WriteCase{"ManyLfsInARow", 0, 1, {std::string(700, '\n')}, [] {
                      std::string s;
                      // Every LF grows to two bytes, so 700 of them give 1400 and the output is
                      // twice as long as the input.
                      for (int i = 0; i < 700; i++) s += "\r\n";
                      return s;
                  }(), 0}),
    [](const testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.name); });

TEST(LogLines, ManyTabsArePassedOnInPieces)
{
    // 600 tabs of indentation and no stamp, so the tabs alone have to be split without one being
    // lost or doubled.
    LOG_LINE_STATE state = {0, 600, 1};
    EXPECT_EQ(Write(&state, 0, "a"), std::string(600, '\t') + "a");
}

// Gives the tests a variadic front for the formatter, which takes a va_list. It also checks on
// every use that the returned length matches the terminated text, so a cut must still leave the
// closing zero.
std::string Format(const char *format, ...)
{
    char buffer[LOG_FORMAT_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    size_t length = FormatLogMessage(buffer, CHARSET_SHIFTJIS, format, args);
    va_end(args);
    EXPECT_EQ(length, strlen(buffer));
    return buffer;
}

TEST(LogFormat, AppendsTheNewline)
{
    EXPECT_EQ(Format("%s %dx%d", "mode", 640, 480), "mode 640x480\n");
    EXPECT_EQ(Format(""), "\n");
}

TEST(LogFormat, LongTextIsCutOnACharacterBoundary)
{
    // "a" then 1000 double-byte characters: a cut at 1022 bytes would split one.
    std::string wide;
    // The second byte of this Shift-JIS character is 0x5C, the same value as a backslash, so bytes
    // looked at singly are easily misread.
    for (int i = 0; i < 1000; i++) wide += "\x95\x5c";
    std::string out = Format("a%s", wide.c_str());
    // The "a" and 510 characters make 1021 bytes; one more character would end at 1023, past the
    // limit of 1022. The cut therefore falls one byte short, and the newline brings the total to
    // 1022.
    ASSERT_EQ(out.size(), 1022u);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.substr(0, 1021), ("a" + wide).substr(0, 1021));
}

TEST(LogFormat, FillsTheBufferExactly)
{
    EXPECT_EQ(Format("%s", std::string(1021, 'y').c_str()), std::string(1021, 'y') + "\n");
    // 1022 bytes are the most text that fits in front of the newline. One byte less passes whole,
    // and longer text ends in the same result as this line.
    EXPECT_EQ(Format("%s", std::string(1022, 'y').c_str()), std::string(1022, 'y') + "\n");
    EXPECT_EQ(Format("%s", std::string(5000, 'y').c_str()), std::string(1022, 'y') + "\n");
}

TEST(LogPath, SeparatorFollowsTheDoubleByteRule)
{
    // A folder that already ends in a separator gets no second one. A final 0x5C that is the trail
    // byte of a Shift-JIS character is not a separator, so one is added after it.
    struct {
        const char *folder;
        const char *expected;
    } cases[] = {
        {"C:\\game", "C:\\game\\Log.txt"},
        {"C:\\game\\", "C:\\game\\Log.txt"},
        {"C:\\\x95\x5c", "C:\\\x95\x5c\\Log.txt"},    // 表: its trail byte is 0x5C
        {"C:\\\x83\x5c", "C:\\\x83\x5c\\Log.txt"},    // ソ
        {"C:\\\x83\x5c\\", "C:\\\x83\x5c\\Log.txt"},
    };
    for (const auto &c : cases) {
        char path[64];
        ASSERT_EQ(BuildLogPath(path, sizeof(path), c.folder, "Log.txt", CHARSET_SHIFTJIS), 0);
        EXPECT_STREQ(path, c.expected) << c.folder;
    }
}

TEST(LogPath, EmptyFolderOrTooLongPathIsRefused)
{
    char path[16];
    EXPECT_EQ(BuildLogPath(path, sizeof(path), "", "Log.txt", CHARSET_SHIFTJIS), -1);
    // Eight bytes of folder, the separator and seven of file name are 16, which leaves no room for
    // the closing zero in 16 bytes. The folder in the next check is one byte shorter and fits
    // exactly.
    EXPECT_EQ(BuildLogPath(path, sizeof(path), "C:\\abcde", "Log.txt", CHARSET_SHIFTJIS), -1);
    EXPECT_EQ(BuildLogPath(path, sizeof(path), "C:\\abcd", "Log.txt", CHARSET_SHIFTJIS), 0);
}

// The date is used only when the flag is set. Its parts follow from year to second and are not
// padded with zeros, so 9:05:03 becomes 9_5_3.
TEST(LogFileName, PlainOrDated)
{
    char name[64];
    BuildLogFileName(name, sizeof(name), 0, 2014, 1, 11, 9, 5, 3);
    EXPECT_STREQ(name, "Log.txt");
    BuildLogFileName(name, sizeof(name), 1, 2014, 1, 11, 9, 5, 3);
    EXPECT_STREQ(name, "Log2014_1_11_9_5_3.txt");
    BuildLogFileName(name, sizeof(name), 1, 2026, 12, 31, 23, 59, 59);
    EXPECT_STREQ(name, "Log2026_12_31_23_59_59.txt");
}

}  // namespace
