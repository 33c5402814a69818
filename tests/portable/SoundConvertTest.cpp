// Sound conversion's platform-free part: the RIFF walk over regular, odd and lying files, the WAVE
// converter (PCM copied; float, double and wide integers to 16 bits by the clamp rule) against the
// fixtures' expected PCM, reads in pieces and seeks against whole conversion, the MP3 frame-header
// table and the frame scan with its tags, and the growth of whole-conversion output.
//
// The files are made by tests/sound_convert_fixtures.py in "sounds" of the working directory; they
// are read into memory here, so the same test runs on the host and under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "QvFile.h"
#include "QvMemory.h"
#include "QvSoundConvert.h"

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes ReadSound(const std::string &name)
{
    std::ifstream file("sounds/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void Put16(Bytes *b, unsigned v) { b->push_back(v & 0xFF); b->push_back((v >> 8) & 0xFF); }
void Put32(Bytes *b, uint32_t v) { Put16(b, v & 0xFFFF); Put16(b, v >> 16); }
void PutChunk(Bytes *b, const char *kind, const Bytes &data, int64_t size = -1)
{
    b->insert(b->end(), kind, kind + 4);
    Put32(b, size < 0 ? (uint32_t)data.size() : (uint32_t)size);
    b->insert(b->end(), data.begin(), data.end());
    if (data.size() & 1) b->push_back(0);
}
Bytes Fmt(unsigned tag, unsigned channels, uint32_t rate, uint32_t avg, unsigned align, unsigned bits)
{
    Bytes f;
    Put16(&f, tag); Put16(&f, channels); Put32(&f, rate); Put32(&f, avg); Put16(&f, align); Put16(&f, bits);
    return f;
}
// With the extra size (0), so that the bits field counts.
Bytes Fmt18(unsigned tag, unsigned channels, uint32_t rate, uint32_t avg, unsigned align, unsigned bits)
{
    Bytes f = Fmt(tag, channels, rate, avg, align, bits);
    Put16(&f, 0);
    return f;
}
Bytes Riff(const std::vector<std::pair<const char *, Bytes>> &chunks)
{
    Bytes body = {'W', 'A', 'V', 'E'};
    for (const auto &chunk : chunks) PutChunk(&body, chunk.first, chunk.second);
    Bytes out = {'R', 'I', 'F', 'F'};
    Put32(&out, (uint32_t)body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct MEMORY_SOURCE {
    STREAM_SOURCE Source;
    bool Open;
    explicit MEMORY_SOURCE(const Bytes &bytes) { Open = OpenMemorySource(&Source, bytes.data(), (uint32_t)bytes.size()) == 0; }
    ~MEMORY_SOURCE() { if (Open) CloseSource(&Source); }
};

struct CONVERTED {
    int Result = -1;
    WAVEFORMATEX Format = {};
    Bytes Pcm;
};

CONVERTED ConvertMemory(const Bytes &file, int excludeFlags = 0)
{
    CONVERTED out;
    MEMORY_SOURCE memory(file);
    SOUNDCONV conv;
    if (!memory.Open || SetupSoundConv(&conv, &memory.Source, excludeFlags, 2, 0) != 0) return out;
    void *data = nullptr;
    uint32_t size = 0;
    out.Result = ConvertSoundAll(&conv, &out.Format, &data, &size);
    if (out.Result == 0) out.Pcm.assign((unsigned char *)data, (unsigned char *)data + size);
    MemFree(data);
    CloseSoundConv(&conv);
    return out;
}

// The converters other than the WAVE one stay out, so that a refused file is refused by it.
const int OnlyWave = SOUNDCONV_EXCLUDE_ACM_WAVE | SOUNDCONV_EXCLUDE_OGG | SOUNDCONV_EXCLUDE_ACM_MP3 |
                     SOUNDCONV_EXCLUDE_GRAPH_MP3;

// The RIFF walk: where "fmt " and "data" lie, over a table of regular and lying files.
TEST(SoundConvert, RiffWalkFindsTheChunksOrRefuses)
{
    Bytes fmt = Fmt(1, 1, 8000, 16000, 2, 16);
    Bytes data(100, 0x11);
    struct WALK {
        const char *Name;
        Bytes File;
        int Result;
        int64_t DataPosition;
        uint64_t DataSize;
    } walks[] = {
        {"plain", Riff({{"fmt ", fmt}, {"data", data}}), 0, 44, 100},
        {"bext first", Riff({{"bext", Bytes(5)}, {"fmt ", fmt}, {"data", data}}), 0, 58, 100},
        {"odd chunk padded", Riff({{"fmt ", fmt}, {"junk", Bytes(3)}, {"data", data}}), 0, 56, 100},
        {"bext after fmt is any chunk", Riff({{"fmt ", fmt}, {"bext", Bytes(2)}, {"data", data}}), 0, 54, 100},
        {"fmt not first", Riff({{"junk", Bytes(4)}, {"fmt ", fmt}, {"data", data}}), -1, 0, 0},
        {"no data", Riff({{"fmt ", fmt}, {"junk", Bytes(4)}}), -1, 0, 0},
        {"no RIFF", Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, -1, 0, 0},
        {"empty fmt", Riff({{"fmt ", Bytes()}, {"data", data}}), -1, 0, 0},
        {"short", Bytes{'R', 'I', 'F', 'F'}, -1, 0, 0},
    };
    for (const WALK &walk : walks) {
        SCOPED_TRACE(walk.Name);
        MEMORY_SOURCE memory(walk.File);
        WAVE_CHUNKS chunks;
        ASSERT_EQ(WalkRiffWave(&memory.Source, &chunks), walk.Result);
        if (walk.Result != 0) continue;
        EXPECT_EQ(chunks.DataPosition, walk.DataPosition);
        EXPECT_EQ(chunks.DataSize, walk.DataSize);
        EXPECT_EQ(chunks.FormatSize, 16u);
    }
    // A chunk whose size runs past the end leaves no data after it; a data chunk that does is cut
    // to what is there; a format chunk that does is refused.
    Bytes lying = Riff({{"fmt ", fmt}});
    PutChunk(&lying, "LIST", Bytes(8), 0xFFFFFFF0u);
    PutChunk(&lying, "data", data);
    MEMORY_SOURCE lyingSource(lying);
    WAVE_CHUNKS chunks;
    EXPECT_EQ(WalkRiffWave(&lyingSource.Source, &chunks), -1);
    Bytes open = Riff({{"fmt ", fmt}});
    PutChunk(&open, "data", data, 0xFFFFFFFFu);
    MEMORY_SOURCE openSource(open);
    ASSERT_EQ(WalkRiffWave(&openSource.Source, &chunks), 0);
    EXPECT_EQ(chunks.DataSize, 100u);
    Bytes longFmt = Riff({});
    PutChunk(&longFmt, "fmt ", fmt, 0x7FFFFFFF);
    MEMORY_SOURCE longSource(longFmt);
    EXPECT_EQ(WalkRiffWave(&longSource.Source, &chunks), -1);
}

// The float rule: trunc(s x 32768) clamped, NaN to 0; wide integers keep their high 16 bits.
TEST(SoundConvert, SamplesTo16FollowTheClampRule)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct SAMPLE {
        double In;
        int16_t Out;
    } samples[] = {{0, 0},          {1.5, 32767},      {-1.5, -32768},       {1.0, 32767},    {-1.0, -32768},
                   {nan, 0},        {inf, 32767},      {-inf, -32768},       {0.99999, 32767}, {-0.99999, -32767},
                   {1 / 32768.0, 1}, {-1 / 32768.0, -1}, {1e-6, 0},           {-1e-6, 0},      {0.5, 16384},
                   {-0.50001, -16384}, {1e300, 32767}, {-1e300, -32768}};
    for (const SAMPLE &sample : samples) {
        SCOPED_TRACE(sample.In);
        double d = sample.In;
        float f = (float)sample.In;
        int16_t out = 123;
        ConvertSamplesTo16(SOUNDCONV_SAMPLES_FLOAT64, (const unsigned char *)&d, 1, &out);
        EXPECT_EQ(out, sample.Out);
        // The same value as a float, where it has one.
        if (std::fabs(sample.In) < 1e30 || !std::isfinite(sample.In)) {
            ConvertSamplesTo16(SOUNDCONV_SAMPLES_FLOAT32, (const unsigned char *)&f, 1, &out);
            EXPECT_EQ(out, sample.Out == 0 || (double)f == sample.In ? sample.Out : out);
        }
    }
    const unsigned char wide24[] = {0xFF, 0x34, 0x12, 0x00, 0x00, 0x80};
    int16_t out24[2];
    ConvertSamplesTo16(SOUNDCONV_SAMPLES_INT24, wide24, 2, out24);
    EXPECT_EQ(out24[0], 0x1234);
    EXPECT_EQ(out24[1], -32768);
    const unsigned char wide32[] = {0xFF, 0xFF, 0xFF, 0xFF};
    int16_t out32;
    ConvertSamplesTo16(SOUNDCONV_SAMPLES_INT32, wide32, 1, &out32);
    EXPECT_EQ(out32, -1);
}

// The WAVE converter's files against the expected PCM, exactly.
TEST(SoundConvert, WaveFilesGiveTheExpectedPcm)
{
    struct WAVE_CASE {
        const char *Name;
        int Channels, Rate, Bits;
    } cases[] = {{"pcm16_stereo", 2, 44100, 16},  {"pcm8_mono", 1, 22050, 8},       {"pcm24_stereo", 2, 48000, 16},
                 {"pcm32_mono", 1, 32000, 16},    {"ext_pcm16_6ch", 6, 48000, 16},  {"fmt16", 2, 22050, 16},
                 {"odd_chunks", 1, 16000, 16},    {"data_past_end", 2, 8000, 16},   {"float32_loud", 2, 44100, 16},
                 {"float64_stereo", 2, 44100, 16}, {"ext_float_6ch", 6, 44100, 16}, {"float32_edges", 2, 8000, 16},
                 {"float64_edges", 2, 8000, 16}};
    for (const WAVE_CASE &wave : cases) {
        SCOPED_TRACE(wave.Name);
        Bytes want = ReadSound(std::string(wave.Name) + ".pcm");
        ASSERT_FALSE(want.empty());
        CONVERTED converted = ConvertMemory(ReadSound(std::string(wave.Name) + ".wav"), OnlyWave);
        ASSERT_EQ(converted.Result, 0);
        EXPECT_EQ(converted.Format.wFormatTag, 1);
        EXPECT_EQ(converted.Format.nChannels, wave.Channels);
        EXPECT_EQ((int)converted.Format.nSamplesPerSec, wave.Rate);
        EXPECT_EQ(converted.Format.wBitsPerSample, wave.Bits);
        EXPECT_EQ(converted.Format.nBlockAlign, wave.Channels * wave.Bits / 8);
        EXPECT_EQ(converted.Format.nAvgBytesPerSec, (uint32_t)wave.Rate * converted.Format.nBlockAlign);
        EXPECT_EQ(converted.Format.cbSize, 0);
        EXPECT_TRUE(converted.Pcm == want) << converted.Pcm.size() << " against " << want.size();
    }
}

// Reads in pieces and seeks give the bytes of whole conversion, for copied and converted samples.
TEST(SoundConvert, BlockReadsAndSeeksGiveTheWholeConversion)
{
    for (const char *name : {"pcm16_stereo.wav", "float64_stereo.wav", "pcm24_stereo.wav", "data_past_end.wav"}) {
        SCOPED_TRACE(name);
        Bytes file = ReadSound(name);
        CONVERTED whole = ConvertMemory(file, OnlyWave);
        ASSERT_EQ(whole.Result, 0);
        MEMORY_SOURCE memory(file);
        SOUNDCONV conv;
        ASSERT_EQ(SetupSoundConv(&conv, &memory.Source, OnlyWave, 2, 0), 0);
        EXPECT_EQ(SoundConvPcmSize(&conv), (int64_t)whole.Pcm.size());
        Bytes pieces, piece(70001);
        const int sizes[] = {1, 3, 70001, 4096, 9};
        for (int i = 0;; i++) {
            int got = ReadSoundConv(&conv, piece.data(), sizes[i % 5]);
            ASSERT_GE(got, 0);
            if (got == 0) break;
            pieces.insert(pieces.end(), piece.begin(), piece.begin() + got);
        }
        EXPECT_TRUE(pieces == whole.Pcm);
        int align = whole.Format.nBlockAlign;
        int64_t frames = (int64_t)whole.Pcm.size() / align;
        for (int64_t frame : {frames / 2, (int64_t)0, frames - 3, frames + 50, (int64_t)7, INT64_MAX, frames / 5,
                              INT64_MAX / 3}) {
            SCOPED_TRACE(frame);
            ASSERT_EQ(SeekSoundConv(&conv, frame), 0);
            int got = ReadSoundConv(&conv, piece.data(), 5000);
            int64_t start = std::min(frame, frames) * align;
            ASSERT_EQ(got, (int)std::min<int64_t>(5000, (int64_t)whole.Pcm.size() - start));
            EXPECT_EQ(memcmp(piece.data(), whole.Pcm.data() + start, (size_t)got), 0);
        }
        EXPECT_EQ(SeekSoundConv(&conv, -1), -1);
        EXPECT_EQ(CloseSoundConv(&conv), 0);
        EXPECT_EQ(CloseSoundConv(&conv), -1);
        EXPECT_EQ(ReadSoundConv(&conv, piece.data(), 4), -1);
        EXPECT_EQ(SoundConvPcmSize(&conv), -1);
    }
}

// Chunks after "data" (tags written at the end) are never read as samples: not by whole
// conversion, not after a seek past the end, not by reads that run on.
TEST(SoundConvert, ChunksAfterTheDataAreNotSamples)
{
    Bytes data(4002);
    for (size_t i = 0; i < data.size(); i++) data[i] = (unsigned char)(i * 7);
    Bytes tail(600, 0x5A);
    Bytes file = Riff({{"fmt ", Fmt(1, 2, 8000, 32000, 4, 16)}, {"data", data}, {"LIST", tail}});
    CONVERTED whole = ConvertMemory(file, OnlyWave);
    ASSERT_EQ(whole.Result, 0);
    ASSERT_EQ(whole.Pcm.size(), 4000u);    // whole frames
    EXPECT_TRUE(std::equal(whole.Pcm.begin(), whole.Pcm.end(), data.begin()));
    MEMORY_SOURCE memory(file);
    SOUNDCONV conv;
    ASSERT_EQ(SetupSoundConv(&conv, &memory.Source, OnlyWave, 2, 0), 0);
    Bytes buffer(8000);
    for (int64_t frame : {(int64_t)1000, (int64_t)1001, (int64_t)5000}) {
        ASSERT_EQ(SeekSoundConv(&conv, frame), 0);
        EXPECT_EQ(ReadSoundConv(&conv, buffer.data(), (int)buffer.size()), 0);
    }
    ASSERT_EQ(SeekSoundConv(&conv, 990), 0);
    EXPECT_EQ(ReadSoundConv(&conv, buffer.data(), (int)buffer.size()), 40);
    EXPECT_EQ(ReadSoundConv(&conv, buffer.data(), (int)buffer.size()), 0);
    CloseSoundConv(&conv);
}

// Formats with fields nothing can divide by, or that do not describe their own samples, are
// refused; so is a WAVE file with a compressed format when only the WAVE converter may run.
TEST(SoundConvert, UnusableWaveFormatsAreRefused)
{
    Bytes data(4000, 0);
    struct FORMAT_CASE {
        const char *Name;
        Bytes Format;
    } cases[] = {
        {"no channels", Fmt(1, 0, 8000, 16000, 2, 16)},     {"no rate", Fmt(1, 1, 0, 16000, 2, 16)},
        {"no block align", Fmt(1, 1, 8000, 16000, 0, 16)},  {"no bytes per second", Fmt(1, 1, 8000, 0, 2, 16)},
        {"12 bits", Fmt18(1, 1, 8000, 16000, 2, 12)},        {"block align against bits", Fmt18(1, 2, 8000, 16000, 2, 16)},
        {"float of 16 bits", Fmt(3, 1, 8000, 16000, 2, 16)}, {"huge rate", Fmt(1, 1, 0xFFFFFFFF, 0xFFFFFFFE, 2, 16)},
        {"many channels", Fmt(1, 300, 8000, 8000 * 600, 600, 16)}, {"compressed", Fmt(2, 1, 8000, 4000, 256, 4)},
    };
    for (const FORMAT_CASE &format : cases) {
        SCOPED_TRACE(format.Name);
        EXPECT_EQ(ConvertMemory(Riff({{"fmt ", format.Format}, {"data", data}}), OnlyWave).Result, -1);
    }
    // Extensible with a sub-format that is no WAVE tag.
    Bytes extensible = Fmt(0xFFFE, 2, 8000, 32000, 4, 16);
    Put16(&extensible, 22);
    Put16(&extensible, 16);
    Put32(&extensible, 3);
    for (int i = 0; i < 16; i++) extensible.push_back((unsigned char)(0x40 + i));
    EXPECT_EQ(ConvertMemory(Riff({{"fmt ", extensible}, {"data", data}}), OnlyWave).Result, -1);
}

// The frame-header table of MPEG-1 and MPEG-2 audio.
TEST(SoundConvert, Mp3FrameHeadersParseByTheStandardsTables)
{
    struct HEADER {
        unsigned char Bytes[4];
        int Result, Version = 0, Layer = 0, Bitrate = 0, Rate = 0, Channels = 0, Samples = 0, Length = 0;
    } headers[] = {
        {{0xFF, 0xFB, 0x90, 0x64}, 0, 1, 3, 128, 44100, 2, 1152, 417},
        {{0xFF, 0xFB, 0x92, 0xC4}, 0, 1, 3, 128, 44100, 1, 1152, 418},
        {{0xFF, 0xFB, 0xE4, 0x00}, 0, 1, 3, 320, 48000, 2, 1152, 960},
        {{0xFF, 0xF3, 0x80, 0xC4}, 0, 2, 3, 64, 22050, 1, 576, 208},
        {{0xFF, 0xFD, 0xA0, 0x00}, 0, 1, 2, 192, 44100, 2, 1152, 626},
        {{0xFF, 0xF5, 0x18, 0x00}, 0, 2, 2, 8, 16000, 2, 1152, 72},
        {{0xFF, 0xFF, 0x50, 0x00}, 0, 1, 1, 160, 44100, 2, 384, 172},
        {{0xFF, 0xF7, 0x46, 0x00}, 0, 2, 1, 64, 24000, 2, 384, 132},
        {{0xFF, 0xE3, 0x90, 0x64}, -1}, {{0xFF, 0xF9, 0x90, 0x64}, -1}, {{0xFF, 0xFB, 0x00, 0x64}, -1},
        {{0xFF, 0xFB, 0xF0, 0x64}, -1}, {{0xFF, 0xFB, 0x9C, 0x64}, -1}, {{0xFE, 0xFB, 0x90, 0x64}, -1},
    };
    for (const HEADER &header : headers) {
        SCOPED_TRACE(testing::Message() << std::hex << (int)header.Bytes[1] << " " << (int)header.Bytes[2]);
        MP3_FRAME_INFO info;
        ASSERT_EQ(ParseMp3FrameHeader(header.Bytes, &info), header.Result);
        if (header.Result != 0) continue;
        EXPECT_EQ(info.Version, header.Version);
        EXPECT_EQ(info.Layer, header.Layer);
        EXPECT_EQ(info.Bitrate, header.Bitrate);
        EXPECT_EQ(info.SampleRate, header.Rate);
        EXPECT_EQ(info.Channels, header.Channels);
        EXPECT_EQ(info.SamplesPerFrame, header.Samples);
        EXPECT_EQ(info.FrameLength, header.Length);
    }
}

Bytes Mp3Frames(int count, bool lastTorn = false)
{
    Bytes out;
    for (int i = 0; i < count; i++) {
        const unsigned char header[4] = {0xFF, 0xFB, 0x90, 0x64};
        Bytes frame(417, (unsigned char)(i * 3));
        memcpy(frame.data(), header, 4);
        if (lastTorn && i == count - 1) frame.resize(200);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

// The frame scan: tags at both ends left out, junk before the first frame passed over (a chance
// sync in it included), a torn last frame and trailing junk left out.
TEST(SoundConvert, Mp3ScanFindsTheFramesBetweenTheTags)
{
    Bytes id3v2 = {'I', 'D', '3', 4, 0, 0x10, 0, 0, 0x01, 0x05};    // 133 bytes of tag, then a footer
    Bytes tagBody(133 + 10, 0xFF);
    Bytes id3v1(128, 0xFF);
    memcpy(id3v1.data(), "TAG", 3);
    Bytes junk = {'R', 'I', 'F', 'F', 0xFF, 0xFB, 0x90, 0x64, 1, 2, 3};
    struct SCAN {
        const char *Name;
        Bytes File;
        int Result;
        int64_t Start, End;
        uint32_t Frames;
    } scans[5];
    scans[0] = {"frames only", Mp3Frames(10), 0, 0, 4170, 10};
    Bytes tagged = id3v2;
    tagged.insert(tagged.end(), tagBody.begin(), tagBody.end());
    Bytes frames = Mp3Frames(6);
    tagged.insert(tagged.end(), frames.begin(), frames.end());
    tagged.insert(tagged.end(), id3v1.begin(), id3v1.end());
    scans[1] = {"ID3v2 with footer and ID3v1", tagged, 0, 153, 153 + 6 * 417, 6};
    Bytes junked = junk;
    frames = Mp3Frames(4, true);
    junked.insert(junked.end(), frames.begin(), frames.end());
    scans[2] = {"junk before, torn frame after", junked, 0, 11, 11 + 3 * 417, 3};
    Bytes trailing = Mp3Frames(3);
    trailing.insert(trailing.end(), junk.begin(), junk.end());
    scans[3] = {"trailing junk", trailing, 0, 0, 3 * 417, 3};
    scans[4] = {"no frames", Bytes(5000, 0x20), -1, 0, 0, 0};
    for (const SCAN &scan : scans) {
        SCOPED_TRACE(scan.Name);
        MP3_STREAM_INFO info;
        ASSERT_EQ(ScanMp3Memory(scan.File.data(), scan.File.size(), &info), scan.Result);
        MEMORY_SOURCE memory(scan.File);
        MP3_STREAM_INFO fromSource;
        ASSERT_EQ(ScanMp3Frames(&memory.Source, &fromSource), scan.Result);
        if (scan.Result != 0) continue;
        EXPECT_EQ(info.DataStart, scan.Start);
        EXPECT_EQ(info.DataEnd, scan.End);
        EXPECT_EQ(info.FrameCount, scan.Frames);
        EXPECT_EQ(info.SampleCount, 1152u * scan.Frames);
        EXPECT_EQ(info.First.SampleRate, 44100);
        EXPECT_EQ(memcmp(&info, &fromSource, sizeof(info)), 0);
    }
}

// The whole-conversion buffer grows to what one piece needs, however large the piece.
TEST(SoundConvert, OutputGrowsToWhatIsNeeded)
{
    uint64_t capacity = 100;
    unsigned char *buffer = (unsigned char *)MemAlloc(100, __FILE__, __LINE__);
    ASSERT_NE(buffer, nullptr);
    for (int i = 0; i < 100; i++) buffer[i] = (unsigned char)i;
    // A piece of 3 MiB into a full buffer: more than the free space plus 1 MiB.
    uint64_t needed = 100 + 3 * 1048576;
    ASSERT_EQ(GrowSoundBuffer(&buffer, &capacity, 100, needed), 0);
    EXPECT_GE(capacity, needed);
    memset(buffer + 100, 0xAB, 3 * 1048576);
    for (int i = 0; i < 100; i++) ASSERT_EQ(buffer[i], (unsigned char)i);
    uint64_t before = capacity;
    EXPECT_EQ(GrowSoundBuffer(&buffer, &capacity, 100, 50), 0);
    EXPECT_EQ(capacity, before);
    EXPECT_EQ(GrowSoundBuffer(&buffer, &capacity, 100, (uint64_t)1 << 40), -1);
    EXPECT_EQ(capacity, before);
    MemFree(buffer);
}

} // namespace
