// The system report against what Linux says of the machine (read through Wine's Z: drive), the
// Windows version names, and the clocks.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "QvLog.h"
#include "QvNumber.h"
#include "QvTestSupport.h"
#include "Windows/QvSystemApi.h"
#include "Windows/QvSystemInfo.h"

namespace {

// The platform is looked at along with the version: 4.0 is Windows 95 on platform 1 but "Windows
// 4.0" on platform 2. The service pack text alters the name only in the rows with "C" (OSR2) and
// "A" (SE); "Service Pack 3" leaves "Windows XP" as it is.
TEST(OsName, VersionTable)
{
    struct {
        DWORD platform, major, minor;
        const char *servicePack;
        const char *name;
        int code;
    } cases[] = {
        {0, 3, 10, "", "Windows 3.1", OS_WIN31},
        {1, 4, 0, "", "Windows 95", OS_WIN95},
        {1, 4, 0, "C", "Windows 95 OSR2", OS_WIN95},
        {1, 4, 10, "A", "Windows 98 SE", OS_WIN98},
        {1, 4, 90, "", "Windows Me", OS_WINME},
        {2, 3, 51, "", "Windows NT 3.51", OS_NT351},
        {2, 4, 0, "Service Pack 6", "Windows 4.0", OS_NT40},
        {2, 5, 0, "", "Windows 2000", OS_WIN2000},
        {2, 5, 1, "Service Pack 3", "Windows XP", OS_WINXP},
        {2, 6, 0, "", "Windows Vista", OS_VISTA},
        {2, 6, 1, "Service Pack 1", "Windows 7", OS_WIN7},
        {2, 6, 2, "", "Windows 8", OS_WIN8},
        // Versions without a name keep the code the library had.
        {2, 5, 2, "", "Windows", -7},
        {2, 6, 3, "", "Windows", -7},
        {2, 10, 0, "", "Windows", -7},
    };
    for (const auto &c : cases) {
        char name[64];
        // Set afresh for each row, so a code that BuildOsName leaves alone shows up as -7.
        int code = -7;
        BuildOsName(name, sizeof(name), c.platform, c.major, c.minor, c.servicePack, &code);
        EXPECT_STREQ(name, c.name) << c.platform << " " << c.major << "." << c.minor;
        EXPECT_EQ(code, c.code) << c.name;
    }
}

// Returns what follows the colon on the first line that begins with the field, or an empty string
// if there is none. Group 1 ties the match to a line start, group 2 holds the value up to the line
// end. The field goes into the pattern unescaped, so it must not contain regex characters.
std::string CpuinfoField(const std::string &cpuinfo, const char *field)
{
    std::smatch match;
    std::regex line(std::string("(^|\n)") + field + "\\s*:\\s*([^\n]*)");
    return std::regex_search(cpuinfo, match, line) ? match[2].str() : "";
}

// Gives each test loaded libraries and a prepared log file, so the report's first line can be
// expected at index 0 of the log.
class SystemReport : public testing::Test {
protected:
    void SetUp() override
    {
        LoadSystemApis();
        SetLogFolder(CurrentDirectory().c_str());
        PrepareLogFile();
    }
    void TearDown() override
    {
        // The timer period is ended while the winmm entries are still loaded; after the release
        // they are zero.
        EndFineTimerPeriod();
        ReleaseSystemApis();
    }
};

TEST_F(SystemReport, AgreesWithTheMachine)
{
    std::string cpuinfo = ReadFileBytes("Z:\\proc\\cpuinfo");
    ASSERT_FALSE(cpuinfo.empty());
    int processors = 0;
    // Counts the "processor" lines that follow a line break; at++ steps past each hit so that the
    // same one is not found again.
    for (size_t at = 0; (at = cpuinfo.find("\nprocessor", at)) != std::string::npos; at++) processors++;
    // The file's first line has no line break before it and was missed above. With two processors
    // the loop finds one and this adds the other.
    if (cpuinfo.rfind("processor", 0) == 0) processors++;

    // Sets the HighResolutionCounter fact that is checked below, so it runs before the report.
    QueryPerformanceCounterFrequency();
    ASSERT_EQ(WriteSystemReport(), 0);
    EXPECT_EQ(SystemFacts.ProcessorCount, processors);
    EXPECT_STREQ(SystemFacts.ProcessorVendor, CpuinfoField(cpuinfo, "vendor_id").c_str());
    EXPECT_EQ(SystemFacts.ProcessorLevel, CPU_SSE2);
    EXPECT_EQ(SystemFacts.Sse2, 1);
    EXPECT_EQ(SystemFacts.OsVersionCode, OS_WIN7);    // what Wine reports
    EXPECT_GT(SystemFacts.ProcessorMhz, 0u);
    EXPECT_EQ(SystemFacts.HighResolutionCounter, 1);

    std::vector<std::string> lines = ReadLogLines();
    // Must stop the test when it fails, because entries 0 to 8 are indexed next.
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(LogLineText(lines[0]), u8"システムの情報を出力します");
    EXPECT_EQ(LogLineText(lines[1]), u8"ＱＶライブラリ Ver" QV_VERSION_TEXT);
    EXPECT_EQ(LogLineText(lines[2]), u8"論理プロセッサの数 : " + std::to_string(processors));
    EXPECT_TRUE(std::regex_match(LogLineText(lines[3]), std::regex(u8"ＯＳ  Windows 7 \\( Build [0-9]+ .*\\)")))
        << LogLineText(lines[3]);
    EXPECT_TRUE(std::regex_match(LogLineText(lines[4]), std::regex(u8"ＣＰＵ動作速度：大体[0-9]+\\.[0-9]{2}GHz")))
        << LogLineText(lines[4]);
    EXPECT_EQ(LogLineText(lines[5]), u8"ＭＭＸ命令を使用します");
    EXPECT_EQ(LogLineText(lines[6]), u8"ＳＳＥ命令が使用可能です");
    EXPECT_EQ(LogLineText(lines[7]), u8"ＳＳＥ２命令が使用可能です");
    EXPECT_EQ(LogLineText(lines[8]), u8"ＣＰＵベンダ：" + CpuinfoField(cpuinfo, "vendor_id"));
    // In each line after the first, the first colon has to be the one followed by a tab. A line
    // without a colon passes too, as both searches then give npos.
    for (size_t i = 1; i < lines.size(); i++) EXPECT_EQ(lines[i].find(":\t"), lines[i].find(':')) << i;
}

TEST_F(SystemReport, WithoutWinmmDoesNotWaitForTheClock)
{
    // Takes away what the fixture loaded; the second release in TearDown then meets an empty
    // table, which is allowed.
    ReleaseSystemApis();
    ASSERT_EQ(WriteSystemReport(), 0);    // the speed measurement must not wait for a clock that never runs
    // Turning the fine counter off leaves only the winmm clock, which is not loaded; all bits set
    // is the answer when there is no clock.
    SystemFacts.HighResolutionCounter = 0;
    EXPECT_EQ(GetMicrosecondCount(), ~0ull);
    // The flag is shared by the whole process, so it is worked out again for the tests that
    // follow.
    QueryPerformanceCounterFrequency();
}

// The result wraps instead of saturating: 2^63 at frequency 1 gives 2^63 x 10^6, a multiple of
// 2^64, so 0. For 18465190817783709 at 18446744073710 the whole seconds are 1000 and the rest is
// 18446744073709, which adds 999999 microseconds, giving 1000999999.
TEST(Microseconds, ConvertAnyCounterExactly)
{
    // Expected values from Python's integers: counter * 1000000 // frequency, low 64 bits.
    struct {
        unsigned long long counter, frequency, microseconds;
    } cases[] = {
        {9223372036854775807ull, 10000000ull, 922337203685477580ull},
        {9223372036854763463ull, 3579545ull, 2576688388288110210ull},
        {1, 1, 1000000},
        {999999, 1000000, 999999},
        {18446744073709551615ull, 18446744073709551615ull, 1000000},
        {123456789012345ull, 2400000000ull, 51440328755ull},
        {9223372036854775808ull, 1, 0},
        // Counters near their end at the frequencies of real counters.
        {18446744073709551615ull, 10000000ull, 1844674407370955161ull},
        {18446744073709551615ull, 3579545ull, 5153376776576227317ull},
        {18446744073709551615ull, 2400000000ull, 7686143364045646ull},
        {18446744073709551615ull, 1000000000ull, 18446744073709551ull},
        {9223372036854788153ull, 14318180ull, 644172097072029276ull},
        {6148914691236517205ull, 1, 6148914691236183872ull},
        {10000000000000ull, 3, 3333333333333333333ull},
        // Either side of the highest frequency whose largest rest x 10^6 still fits in 64 bits.
        {18465190817783709ull, 18446744073710ull, 1000999999ull},
        {18446744073709ull, 18446744073710ull, 999999},
        {18446744073709551615ull, 18446744073710ull, 999999999999ull},
        {18446744073709551615ull, 18446744073711ull, 999999999999ull},
        {18465190817784710ull, 18446744073711ull, 1000999999ull},
        {18446744073709551615ull, 18446744073708ull, 1000000000000ull},
        {18446744073709551614ull, 18446744073709551615ull, 999999},
        {12345, 0, 0},    // no frequency: nothing to divide by
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CounterToMicroseconds(c.counter, c.frequency), c.microseconds) << c.counter << " / " << c.frequency;
    }
}

TEST(Microseconds, AgreeWithTheLongDivisionOfTheWholeProduct)
{
    // The conversion takes seconds and the rest apart; the bit-by-bit division of the 128-bit
    // product (checked against 128-bit integers in the portable tests) never does.
    std::mt19937_64 random(20240601);
    // Common counter rates next to the two values on either side of the 64-bit limit for the rest.
    const unsigned long long frequencies[] = {1, 1000, 1193182, 3579545, 10000000, 14318180, 2400000000ull,
                                              18446744073710ull, 18446744073711ull};
    for (int i = 0; i < 200000; i++) {
        // Odd rounds walk through the nine fixed frequencies. Even rounds shift a random number
        // right by 0 to 63 bits, so that small and large values both come up often.
        unsigned long long frequency = i % 2 ? frequencies[i / 2 % 9] : random() >> (random() % 64);
        // The shift can leave 0, which the long division could not take.
        if (frequency == 0) frequency = 1;
        unsigned long long counter = random() >> (random() % 64);
        // Every seventh counter is moved to within 65535 of the largest 64-bit value, where an
        // overflow would show.
        if (i % 7 == 0) counter = ~0ull - (counter & 0xFFFF);
        // Four 32-bit words hold the full 128-bit product, so nothing is lost before the division.
        uint32_t product[4];
        uint64_t expected;
        Mul64To128(counter, 1000000, product);
        ASSERT_EQ(Div128By64(product, frequency, &expected), 0);
        ASSERT_EQ(CounterToMicroseconds(counter, frequency), expected) << counter << " / " << frequency;
    }
}

TEST(Microseconds, FineClockNeverGoesBack)
{
    LoadSystemApis();
    QueryPerformanceCounterFrequency();
    unsigned long long last = GetMicrosecondCount();
    for (int i = 0; i < 10000; i++) {
        unsigned long long now = GetMicrosecondCount();
        // Equal readings are allowed, since two calls may fall into the same microsecond.
        ASSERT_GE(now, last);
        last = now;
    }
    Sleep(20);
    // Only half of the 20 ms is demanded, which leaves room for a coarse sleep.
    EXPECT_GE(GetMicrosecondCount() - last, 10000u);

    // With the multimedia timer as the fine clock, microseconds advance in whole milliseconds.
    SystemFacts.HighResolutionCounter = 0;
    EXPECT_EQ(GetMicrosecondCount() % 1000, 0u);
    // Puts the shared flag back before the libraries go.
    QueryPerformanceCounterFrequency();
    ReleaseSystemApis();
}

TEST(Dates, FileTimeToLocalDate)
{
    // 2014-01-11 09:05:03 UTC; the tests run with TZ=UTC.
    DATE_RECORD date;
    // The value counts 100 ns steps since 1601: divided by 10^7 it is 13033904703 seconds, and
    // less the 11644473600 seconds up to 1970 it is 1389431103, the time given above.
    ASSERT_EQ(GetLocalFileDate(130339047030000000ull, &date), 0);
    EXPECT_EQ(date.Year, 2014);
    EXPECT_EQ(date.Month, 1);
    EXPECT_EQ(date.Day, 11);
    EXPECT_EQ(date.Hour, 9);
    EXPECT_EQ(date.Minute, 5);
    EXPECT_EQ(date.Second, 3);

    SYSTEMTIME now;
    GetLocalTime(&now);
    GetLocalDateTime(&date);
    // Only the year is compared, as the two clock readings are taken one after the other and finer
    // fields may differ.
    EXPECT_EQ(date.Year, now.wYear);
}

}  // namespace
