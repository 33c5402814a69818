// Sound conversion under Wine: every converter against ffmpeg's decode of the same file, block
// reads and seeks against whole conversion, files against memory and archives, and files whose
// format fields would make the compression manager divide by zero or crash its codecs.
//
// The files and the PCM they must give are made by tests/sound_convert_fixtures.py in "sounds"
// of the working directory.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "QvArchiveAccess.h"
#include "QvFile.h"
#include "QvLog.h"
#include "QvMemory.h"
#include "QvSoundConvert.h"
#include "QvTestSupport.h"
#include "QvaWriter.h"
#include "Windows/QvFileWin.h"
#include "Windows/QvSystemApi.h"

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes ReadSound(const std::string &name)
{
    std::string bytes = ReadFileBytes("sounds\\" + name);
    return Bytes(bytes.begin(), bytes.end());
}

struct CONVERTED {
    int Result = -1;
    int Type = -1;
    WAVEFORMATEX Format = {};
    Bytes Pcm;
};

// Set-up, whole conversion and closing over one source.
CONVERTED ConvertSource(STREAM_SOURCE *source, int excludeFlags = 0, int vorbisBytes = 2, int alternative = 0)
{
    CONVERTED out;
    SOUNDCONV conv;
    if (SetupSoundConv(&conv, source, excludeFlags, vorbisBytes, alternative) != 0) return out;
    out.Type = conv.Type;
    void *data = nullptr;
    uint32_t size = 0;
    out.Result = ConvertSoundAll(&conv, &out.Format, &data, &size);
    if (out.Result == 0) {
        out.Pcm.assign((unsigned char *)data, (unsigned char *)data + size);
        MemFree(data);
    }
    EXPECT_EQ(CloseSoundConv(&conv), 0);
    return out;
}

CONVERTED ConvertMemory(const Bytes &file, int excludeFlags = 0, int vorbisBytes = 2, int alternative = 0)
{
    STREAM_SOURCE source;
    if (OpenMemorySource(&source, file.data(), (uint32_t)file.size()) != 0) return CONVERTED();
    CONVERTED out = ConvertSource(&source, excludeFlags, vorbisBytes, alternative);
    CloseSource(&source);
    return out;
}

CONVERTED ConvertFile(const std::string &path)
{
    STREAM_SOURCE source;
    if (OpenFileSource(&source, path.c_str()) != 0) return CONVERTED();
    CONVERTED out = ConvertSource(&source);
    CloseSource(&source);
    return out;
}

// How a converter's PCM must match ffmpeg's.
enum MATCH { EXACT, SNR };

struct SOUND_CASE {
    const char *File;
    int Type;          // the converter that must take it
    int Channels, Rate, Bits;
    MATCH Match;
    double FloorDb;    // SNR: the least signal-to-noise ratio after aligning the two
    int LengthSlack;   // SNR: frames the lengths may differ by
};

const SOUND_CASE SoundCases[] = {
    {"pcm16_stereo.wav", SOUNDCONV_WAVE, 2, 44100, 16, EXACT, 0, 0},
    {"pcm8_mono.wav", SOUNDCONV_WAVE, 1, 22050, 8, EXACT, 0, 0},
    {"pcm24_stereo.wav", SOUNDCONV_WAVE, 2, 48000, 16, EXACT, 0, 0},
    {"pcm32_mono.wav", SOUNDCONV_WAVE, 1, 32000, 16, EXACT, 0, 0},
    {"ext_pcm16_6ch.wav", SOUNDCONV_WAVE, 6, 48000, 16, EXACT, 0, 0},
    {"fmt16.wav", SOUNDCONV_WAVE, 2, 22050, 16, EXACT, 0, 0},
    {"odd_chunks.wav", SOUNDCONV_WAVE, 1, 16000, 16, EXACT, 0, 0},
    {"data_past_end.wav", SOUNDCONV_WAVE, 2, 8000, 16, EXACT, 0, 0},
    {"float32_loud.wav", SOUNDCONV_WAVE, 2, 44100, 16, EXACT, 0, 0},
    {"float64_stereo.wav", SOUNDCONV_WAVE, 2, 44100, 16, EXACT, 0, 0},
    {"ext_float_6ch.wav", SOUNDCONV_WAVE, 6, 44100, 16, EXACT, 0, 0},
    {"float32_edges.wav", SOUNDCONV_WAVE, 2, 8000, 16, EXACT, 0, 0},
    {"float64_edges.wav", SOUNDCONV_WAVE, 2, 8000, 16, EXACT, 0, 0},
    {"adpcm_ms_stereo.wav", SOUNDCONV_ACM, 2, 44100, 16, EXACT, 0, 0},
    {"adpcm_ms_4096.wav", SOUNDCONV_ACM, 2, 44100, 16, EXACT, 0, 0},
    {"adpcm_ms_8k_4096.wav", SOUNDCONV_ACM, 1, 8000, 16, EXACT, 0, 0},
    {"alaw_mono.wav", SOUNDCONV_ACM, 1, 8000, 16, EXACT, 0, 0},
    {"gsm_mono.wav", SOUNDCONV_ACM, 1, 8000, 16, EXACT, 0, 0},
    {"mulaw_stereo.wav", SOUNDCONV_ACM, 2, 22050, 16, EXACT, 0, 0},
    {"adpcm_ima_stereo.wav", SOUNDCONV_ACM, 2, 22050, 16, SNR, 50, 0},
    {"mp3_stereo.mp3", SOUNDCONV_ACM, 2, 44100, 16, SNR, 60, 2400},
    {"mp3_mono22k.mp3", SOUNDCONV_ACM, 1, 22050, 16, SNR, 60, 2400},
    {"mp3_vbr.mp3", SOUNDCONV_ACM, 2, 44100, 16, SNR, 60, 3000},
    {"mp3_in_wave.wav", SOUNDCONV_ACM, 2, 44100, 16, SNR, 60, 2400},
    {"mp3_in_wave_vbr.wav", SOUNDCONV_ACM, 2, 44100, 16, SNR, 60, 2400},
    {"vorbis_stereo.ogg", SOUNDCONV_OGG, 2, 44100, 16, SNR, 90, 0},
    {"theora_vorbis.ogg", SOUNDCONV_OGG, 2, 44100, 16, SNR, 90, 0},
};

std::vector<double> Samples(const Bytes &pcm, int bits)
{
    std::vector<double> out;
    if (bits == 8) {
        for (unsigned char b : pcm) out.push_back((b - 128) * 256.0);
    } else {
        for (size_t i = 0; i + 1 < pcm.size(); i += 2) out.push_back((int16_t)(pcm[i] | pcm[i + 1] << 8));
    }
    return out;
}

// The lag (in frames, of got against want) with the least difference over the first second, and
// the signal-to-noise ratio over everything the two share at that lag.
double AlignedSnr(const std::vector<double> &got, const std::vector<double> &want, int channels, int maxLag,
                  int *bestLag)
{
    int64_t frames = (int64_t)std::min(got.size(), want.size()) / channels;
    int64_t probe = std::min<int64_t>(frames - maxLag, 44100);
    double best = -1;
    *bestLag = 0;
    for (int lag = -maxLag; lag <= maxLag; lag++) {
        double error = 0;
        for (int64_t f = maxLag; f < probe; f++) {
            int64_t g = f + lag;
            if (g < 0 || g >= (int64_t)got.size() / channels) continue;
            double d = got[g * channels] - want[f * channels];
            error += d * d;
        }
        if (best < 0 || error < best) {
            best = error;
            *bestLag = lag;
        }
    }
    double signal = 0, noise = 0;
    for (int64_t f = 0; f < frames; f++) {
        int64_t g = f + *bestLag;
        if (g < 0 || g >= (int64_t)got.size() / channels) continue;
        for (int c = 0; c < channels; c++) {
            double w = want[f * channels + c], d = got[g * channels + c] - w;
            signal += w * w;
            noise += d * d;
        }
    }
    return noise == 0 ? 200.0 : 10 * log10(signal / noise);
}

void ExpectMatches(const SOUND_CASE &sound, const CONVERTED &converted)
{
    std::string name = sound.File;
    Bytes want = ReadSound(name.substr(0, name.size() - 4) + ".pcm");
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(converted.Result, 0);
    EXPECT_EQ(converted.Type, sound.Type);
    EXPECT_EQ(converted.Format.wFormatTag, 1);
    EXPECT_EQ(converted.Format.nChannels, sound.Channels);
    EXPECT_EQ((int)converted.Format.nSamplesPerSec, sound.Rate);
    EXPECT_EQ(converted.Format.wBitsPerSample, sound.Bits);
    EXPECT_EQ(converted.Format.nBlockAlign, sound.Channels * sound.Bits / 8);
    EXPECT_EQ(converted.Format.nAvgBytesPerSec, converted.Format.nBlockAlign * converted.Format.nSamplesPerSec);
    if (sound.Match == EXACT) {
        ASSERT_EQ(converted.Pcm.size(), want.size());
        size_t differ = 0;
        while (differ < want.size() && converted.Pcm[differ] == want[differ]) differ++;
        EXPECT_EQ(differ, want.size()) << "first difference at byte " << differ;
        return;
    }
    int align = converted.Format.nBlockAlign;
    int64_t gotFrames = (int64_t)converted.Pcm.size() / align, wantFrames = (int64_t)want.size() / align;
    EXPECT_LE(std::llabs(gotFrames - wantFrames), sound.LengthSlack) << gotFrames << " against " << wantFrames;
    int lag = 0;
    double snr = AlignedSnr(Samples(converted.Pcm, sound.Bits), Samples(want, sound.Bits), sound.Channels,
                            sound.LengthSlack > 0 ? sound.LengthSlack : 4, &lag);
    EXPECT_GE(snr, sound.FloorDb) << "lag " << lag;
    printf("%s: %.1f dB at lag %d, %lld against %lld frames\n", sound.File, snr, lag, (long long)gotFrames,
           (long long)wantFrames);
}

class SoundConvertWin : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        LoadSystemApis();
        SetPlainFileAccessTable(GetWin32FileAccessTable());
        SetNoArchiveFlag(1);
        ChangeFileAccessTable(nullptr);
        AcmStarted = StartSoundConvSystem();
    }
    static void TearDownTestSuite()
    {
        StopSoundConvSystem();
        ReleaseSystemApis();
    }
    void SetUp() override
    {
        ASSERT_EQ(AcmStarted, 0) << "msacm32.dll is not there";
        ASSERT_EQ(SetLogFolder(CurrentDirectory().c_str()), 0);
        PrepareLogFile();
    }
    static int AcmStarted;
};
int SoundConvertWin::AcmStarted = -1;

// Every converter, read from memory: the PCM ffmpeg decodes from the same file (exactly, where the
// platform's codec and ffmpeg agree; above a signal-to-noise floor where their rounding differs).
TEST_F(SoundConvertWin, EveryConverterMatchesTheReferenceDecode)
{
    for (const SOUND_CASE &sound : SoundCases) {
        SCOPED_TRACE(sound.File);
        ExpectMatches(sound, ConvertMemory(ReadSound(sound.File)));
    }
}

// Files on disk and files in an archive give what memory gives.
TEST_F(SoundConvertWin, FilesAndArchivesGiveWhatMemoryGives)
{
    const char *names[] = {"pcm16_stereo.wav", "float64_stereo.wav", "adpcm_ms_4096.wav", "mp3_stereo.mp3",
                           "vorbis_stereo.ogg"};
    std::vector<QvaWriteEntry> entries;
    for (const char *name : names) {
        QvaWriteEntry entry;
        entry.Path = name;
        entry.Data = ReadSound(name);
        entries.push_back(entry);
    }
    QvaWriteOptions options;
    options.CompressMinSize = 1000;
    Bytes archive;
    std::string error;
    ASSERT_TRUE(WriteQvaArchive(entries, options, &archive, &error)) << error;
    std::string archivePath = CurrentDirectory() + "\\PACKED.QVA";
    std::string text(archive.begin(), archive.end());
    HANDLE file = CreateFileA(archivePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, archive.data(), (DWORD)archive.size(), &written, nullptr);
    CloseHandle(file);

    for (const char *name : names) {
        SCOPED_TRACE(name);
        CONVERTED memory = ConvertMemory(ReadSound(name));
        ASSERT_EQ(memory.Result, 0);
        CONVERTED disk = ConvertFile(CurrentDirectory() + "\\sounds\\" + name);
        EXPECT_EQ(disk.Result, 0);
        EXPECT_TRUE(disk.Pcm == memory.Pcm);
        EXPECT_EQ(memcmp(&disk.Format, &memory.Format, sizeof(WAVEFORMATEX)), 0);
    }

    SetNoArchiveFlag(0);
    ASSERT_EQ(InitializeArchives(), 0);
    ASSERT_EQ(ChangeFileAccessTable(nullptr), 0);
    for (const char *name : names) {
        SCOPED_TRACE(name);
        CONVERTED memory = ConvertMemory(ReadSound(name));
        CONVERTED packed = ConvertFile(CurrentDirectory() + "\\PACKED\\" + name);
        EXPECT_EQ(packed.Result, 0);
        EXPECT_TRUE(packed.Pcm == memory.Pcm);
    }
    EXPECT_EQ(TerminateArchives(), 0);
    SetNoArchiveFlag(1);
    ChangeFileAccessTable(nullptr);
}

// Reads in pieces of any size give the whole conversion's bytes, and after any seek (back, forward,
// into the current block, past the end) the bytes from that frame on.
TEST_F(SoundConvertWin, BlockReadsAndSeeksGiveTheWholeConversion)
{
    const char *names[] = {"pcm16_stereo.wav", "float32_loud.wav", "pcm24_stereo.wav", "adpcm_ms_4096.wav",
                           "adpcm_ms_8k_4096.wav", "adpcm_ima_stereo.wav", "mulaw_stereo.wav", "mp3_stereo.mp3", "mp3_vbr.mp3",
                           "mp3_in_wave.wav", "vorbis_stereo.ogg"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        Bytes file = ReadSound(name);
        CONVERTED whole = ConvertMemory(file);
        ASSERT_EQ(whole.Result, 0);
        STREAM_SOURCE source;
        ASSERT_EQ(OpenMemorySource(&source, file.data(), (uint32_t)file.size()), 0);
        SOUNDCONV conv;
        ASSERT_EQ(SetupSoundConv(&conv, &source, 0, 2, 0), 0);

        Bytes pieces;
        const int sizes[] = {1, 7, 4096, 333, 65536, 2};
        for (int i = 0;; i++) {
            Bytes piece(sizes[i % 6]);
            int got = ReadSoundConv(&conv, piece.data(), (int)piece.size());
            ASSERT_GE(got, 0);
            if (got == 0) break;
            pieces.insert(pieces.end(), piece.begin(), piece.begin() + got);
        }
        EXPECT_TRUE(pieces == whole.Pcm) << pieces.size() << " against " << whole.Pcm.size();
        EXPECT_EQ(ReadSoundConv(&conv, pieces.data(), 10), 0);

        int align = whole.Format.nBlockAlign;
        int64_t frames = (int64_t)whole.Pcm.size() / align;
        const int64_t seeks[] = {frames / 2, 0, frames / 3, frames / 3 + 1, frames / 3, frames - 10, frames + 100, 5,
                                 INT64_MAX, frames / 4, INT64_MAX / 5, 1};
        for (int64_t frame : seeks) {
            SCOPED_TRACE(frame);
            ASSERT_EQ(SeekSoundConv(&conv, frame), 0);
            Bytes piece(3000);
            int got = ReadSoundConv(&conv, piece.data(), (int)piece.size());
            int64_t start = std::min<int64_t>(frame, frames) * align;
            int64_t want = std::min<int64_t>(3000, (int64_t)whole.Pcm.size() - start);
            ASSERT_EQ(got, want);
            EXPECT_EQ(memcmp(piece.data(), whole.Pcm.data() + start, (size_t)got), 0);
        }
        EXPECT_EQ(CloseSoundConv(&conv), 0);
        EXPECT_EQ(ReadSoundConv(&conv, nullptr, 10), -1);
        CloseSource(&source);
    }
}

bool LogHas(const char *utf8)
{
    for (const std::string &line : ReadLogLines()) {
        if (LogLineText(line).find(utf8) != std::string::npos) return true;
    }
    return false;
}

// Fields the compression manager or the sound layer would divide by, and samples per block that
// crash the platform's ADPCM codec: the set-up fails with a log line naming the field.
TEST_F(SoundConvertWin, BrokenFormatFieldsFailWithALogLine)
{
    struct BROKEN {
        const char *File;
        const char *Field;
    } broken[] = {
        {"bad_avg_bytes.wav", "average bytes per second"}, {"bad_block_align.wav", "block align"},
        {"bad_channels.wav", "channels"},                  {"bad_rate.wav", "samples per second"},
        {"bad_samples_per_block0.wav", "samples per block"}, {"bad_samples_per_block.wav", "samples per block"},
        {"bad_pcm_avg_bytes.wav", "average bytes per second"}, {"mp3_in_wave_vbr.wav", "average bytes per second"},
    };
    for (const BROKEN &file : broken) {
        SCOPED_TRACE(file.File);
        PrepareLogFile();
        CONVERTED converted = ConvertMemory(ReadSound(file.File), SOUNDCONV_EXCLUDE_ACM_MP3 | SOUNDCONV_EXCLUDE_GRAPH_MP3);
        EXPECT_EQ(converted.Result, -1);
        EXPECT_TRUE(LogHas((std::string(u8"フォーマットの ") + file.Field + u8" が不正です").c_str()));
    }
    // Chunks past the end, an extra size past its chunk, no format, MS ADPCM of six channels in
    // 6144-byte blocks (the platform's codec decodes one or two channels only) and GSM (which it
    // does not decode): no converter takes them, and nothing is left behind.
    for (const char *name : {"chunk_past_end.wav", "cbsize_over.wav", "no_fmt.wav", "adpcm_ms_6ch.wav"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ConvertMemory(ReadSound(name), SOUNDCONV_EXCLUDE_GRAPH_MP3).Result, -1);
    }
    // Without the filter graph, which needs the movie player's classes, its log line says so.
    PrepareLogFile();
    EXPECT_EQ(ConvertMemory(ReadSound("no_fmt.wav")).Result, -1);
    EXPECT_TRUE(LogHas(u8"MP3変換用 Q_CMemStream の作成に失敗しました"));
}

// Exclusion flags keep converters out: an Ogg Vorbis file is not recognised without its
// converter, an MP3 file not without the compression manager's.
TEST_F(SoundConvertWin, ExclusionFlagsKeepConvertersOut)
{
    Bytes ogg = ReadSound("vorbis_stereo.ogg");
    EXPECT_EQ(ConvertMemory(ogg, SOUNDCONV_EXCLUDE_OGG | SOUNDCONV_EXCLUDE_GRAPH_MP3).Result, -1);
    EXPECT_EQ(ConvertMemory(ogg, SOUNDCONV_EXCLUDE_WAVE | SOUNDCONV_EXCLUDE_ACM_WAVE).Result, 0);
    Bytes mp3 = ReadSound("mp3_stereo.mp3");
    EXPECT_EQ(ConvertMemory(mp3, SOUNDCONV_EXCLUDE_ACM_MP3 | SOUNDCONV_EXCLUDE_GRAPH_MP3).Result, -1);
    Bytes wave = ReadSound("adpcm_ms_stereo.wav");
    EXPECT_EQ(ConvertMemory(wave, SOUNDCONV_EXCLUDE_ACM_WAVE | SOUNDCONV_EXCLUDE_ACM_MP3 | SOUNDCONV_EXCLUDE_GRAPH_MP3).Result, -1);
    // Plain PCM is the WAVE converter's alone.
    Bytes pcm = ReadSound("pcm16_stereo.wav");
    EXPECT_EQ(ConvertMemory(pcm, SOUNDCONV_EXCLUDE_WAVE | SOUNDCONV_EXCLUDE_ACM_MP3 | SOUNDCONV_EXCLUDE_GRAPH_MP3).Result, -1);
}

// 8-bit Vorbis output: unsigned samples, near ffmpeg's own 8-bit decode.
TEST_F(SoundConvertWin, VorbisGivesEightBitSamplesWhenAsked)
{
    CONVERTED converted = ConvertMemory(ReadSound("vorbis_stereo.ogg"), 0, 1);
    ASSERT_EQ(converted.Result, 0);
    EXPECT_EQ(converted.Format.wBitsPerSample, 8);
    EXPECT_EQ(converted.Format.nBlockAlign, 2);
    Bytes want = ReadSound("vorbis_stereo8.pcm");
    ASSERT_EQ(converted.Pcm.size(), want.size());
    int worst = 0;
    for (size_t i = 0; i < want.size(); i++) worst = std::max(worst, abs(converted.Pcm[i] - want[i]));
    EXPECT_LE(worst, 1);
    // The Vorbis stream of a file with video beside it, with the alternative reader too.
    CONVERTED movie = ConvertMemory(ReadSound("theora_vorbis.ogg"), 0, 2, 1);
    ASSERT_EQ(movie.Result, 0);
    EXPECT_TRUE(movie.Pcm == ConvertMemory(ReadSound("theora_vorbis.ogg")).Pcm);
}

// Damaged Vorbis pages: what comes before the damage matches the undamaged file, the holes are
// passed over, and the conversion ends (no endless loop, no garbage past the sound).
TEST_F(SoundConvertWin, DamagedVorbisPagesEndOrSkipCleanly)
{
    CONVERTED good = ConvertMemory(ReadSound("vorbis_stereo.ogg"));
    ASSERT_EQ(good.Result, 0);
    for (const char *name : {"vorbis_damaged.ogg", "vorbis_holes.ogg"}) {
        SCOPED_TRACE(name);
        Bytes file = ReadSound(name);
        STREAM_SOURCE source;
        ASSERT_EQ(OpenMemorySource(&source, file.data(), (uint32_t)file.size()), 0);
        SOUNDCONV conv;
        if (SetupSoundConv(&conv, &source, SOUNDCONV_EXCLUDE_ACM_MP3 | SOUNDCONV_EXCLUDE_GRAPH_MP3, 2, 0) == 0) {
            Bytes pcm;
            Bytes piece(4096);
            for (int reads = 0; reads < 100000; reads++) {
                int got = ReadSoundConv(&conv, piece.data(), (int)piece.size());
                ASSERT_GE(got, 0);
                if (got == 0) break;
                pcm.insert(pcm.end(), piece.begin(), piece.begin() + got);
            }
            EXPECT_EQ(ReadSoundConv(&conv, piece.data(), (int)piece.size()), 0);
            EXPECT_LE(pcm.size(), good.Pcm.size() + 8192);
            EXPECT_EQ(pcm.size() % 4, 0u);
            size_t same = 0;
            while (same < pcm.size() && same < good.Pcm.size() && pcm[same] == good.Pcm[same]) same++;
            EXPECT_GT(same, 4096u);
            // The damaged pages are passed over: the sound goes on after them.
            EXPECT_GT(pcm.size(), same + 100000);
            printf("%s: %zu bytes, the first %zu as undamaged\n", name, pcm.size(), same);
            EXPECT_EQ(CloseSoundConv(&conv), 0);
        }
        CloseSource(&source);
    }
}

// Counts what a converter asks of its source.
struct COUNTING_SOURCE {
    static int Calls;
    static STREAM_OPS Inner;
    static int64_t Tell(uintptr_t d) { Calls++; return Inner.Tell(d); }
    static int Seek(uintptr_t d, int64_t o, int w) { Calls++; return Inner.Seek(d, o, w); }
    static size_t Read(void *b, size_t s, size_t c, uintptr_t d) { Calls++; return Inner.Read(b, s, c, d); }
};
int COUNTING_SOURCE::Calls = 0;
STREAM_OPS COUNTING_SOURCE::Inner;

// Seeking to the frame where the converter stands does not touch the source.
TEST_F(SoundConvertWin, SeekingToTheCurrentFrameLeavesTheSourceAlone)
{
    for (const char *name : {"pcm16_stereo.wav", "adpcm_ms_stereo.wav", "vorbis_stereo.ogg"}) {
        SCOPED_TRACE(name);
        Bytes file = ReadSound(name);
        STREAM_SOURCE source;
        ASSERT_EQ(OpenMemorySource(&source, file.data(), (uint32_t)file.size()), 0);
        COUNTING_SOURCE::Inner = source.Ops;
        STREAM_SOURCE counted = source;
        counted.Ops.Tell = COUNTING_SOURCE::Tell;
        counted.Ops.Seek = COUNTING_SOURCE::Seek;
        counted.Ops.Read = COUNTING_SOURCE::Read;
        SOUNDCONV conv;
        ASSERT_EQ(SetupSoundConv(&conv, &counted, 0, 2, 0), 0);
        Bytes piece(400 * conv.OutFormat.nBlockAlign);
        ASSERT_EQ(ReadSoundConv(&conv, piece.data(), (int)piece.size()), (int)piece.size());
        COUNTING_SOURCE::Calls = 0;
        EXPECT_EQ(SeekSoundConv(&conv, 400), 0);
        EXPECT_EQ(COUNTING_SOURCE::Calls, 0);
        // A read of part of a frame leaves the converter between frames: a seek to the frame
        // before must really go back.
        Bytes one(1), again(2 * conv.OutFormat.nBlockAlign), want(2 * conv.OutFormat.nBlockAlign);
        ASSERT_EQ(ReadSoundConv(&conv, one.data(), 1), 1);
        ASSERT_EQ(SeekSoundConv(&conv, 400), 0);
        ASSERT_EQ(ReadSoundConv(&conv, again.data(), (int)again.size()), (int)again.size());
        ASSERT_EQ(SeekSoundConv(&conv, 400), 0);
        ASSERT_EQ(ReadSoundConv(&conv, want.data(), (int)want.size()), (int)want.size());
        EXPECT_TRUE(again == want);
        EXPECT_EQ(again[0], one[0]);
        EXPECT_EQ(CloseSoundConv(&conv), 0);
        CloseSource(&source);
    }
}

} // namespace
