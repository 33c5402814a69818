// Sound handles under Wine, heard through ALSA's file sink: the test's HOME points ALSA's default
// device at OUT.wav, so every sample the library plays is recorded there. One process per output
// (DirectSound, XAudio2: the sink opens once per process); the output decides the test sounds'
// rate, at which Wine passes PCM through unchanged. The sink is not paced, so tests wait for
// recorded bytes and counters, never for wall-clock time.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QvLib.h"
#include "QvTestSupport.h"
#include "Windows/QvSound.h"
#include "QvaWriter.h"

namespace {

typedef std::vector<unsigned char> Bytes;

int OutputRate = 48000;

//------------------------------------------------------------------------------------------------
// Sounds made by the test
//------------------------------------------------------------------------------------------------

// Stereo 16-bit frames of noise whose every frame is non-zero on the left channel, so that the
// first frame of a sound is found in the recording and silence never hides inside one.
std::vector<int16_t> Noise(int frames, unsigned seed, int channels = 2)
{
    std::mt19937 random(seed);
    std::vector<int16_t> samples((size_t)frames * channels);
    for (size_t i = 0; i < samples.size(); i++) {
        int value = (int)(random() % 12000) + 500;
        if (random() & 1) value = -value;
        samples[i] = (int16_t)value;
    }
    return samples;
}

void Put16(Bytes &out, int value)
{
    out.push_back((unsigned char)(value & 0xFF));
    out.push_back((unsigned char)((value >> 8) & 0xFF));
}
void Put32(Bytes &out, uint32_t value)
{
    Put16(out, (int)(value & 0xFFFF));
    Put16(out, (int)(value >> 16));
}

// A PCM WAVE file; the fields of "fmt " may be given wrong on purpose.
struct WaveFields {
    int Tag = 1, Channels = 2, Rate = 48000, AvgBytes = -1, BlockAlign = -1, Bits = 16;
};
Bytes WaveFile(const std::vector<int16_t> &samples, WaveFields f = WaveFields())
{
    const int block = f.BlockAlign >= 0 ? f.BlockAlign : f.Channels * f.Bits / 8;
    const uint32_t avg = f.AvgBytes >= 0 ? (uint32_t)f.AvgBytes : (uint32_t)(f.Rate * block);
    const uint32_t dataSize = (uint32_t)(samples.size() * 2);
    Bytes out;
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    Put32(out, 36 + dataSize);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(out, 16);
    Put16(out, f.Tag);
    Put16(out, f.Channels);
    Put32(out, (uint32_t)f.Rate);
    Put32(out, avg);
    Put16(out, block);
    Put16(out, f.Bits);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    Put32(out, dataSize);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(samples.data());
    out.insert(out.end(), bytes, bytes + dataSize);
    return out;
}

Bytes SoundWave(const std::vector<int16_t> &samples) { WaveFields f; f.Rate = OutputRate; return WaveFile(samples, f); }

void WriteBytes(const std::string &path, const Bytes &bytes)
{
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

//------------------------------------------------------------------------------------------------
// The recording
//------------------------------------------------------------------------------------------------

const size_t WaveHeader = 44;

size_t RecordedBytes(void)
{
    const std::string all = ReadFileBytes("OUT.wav");
    return all.size() > WaveHeader ? all.size() - WaveHeader : 0;
}

// Serves the library until the recording has grown by bytes (or the loop gives up).
void PumpUntilRecorded(size_t from, size_t bytes)
{
    for (int i = 0; i < 20000 && RecordedBytes() < from + bytes; i++) {
        ProcessWindowMessages();
        Sleep(1);
    }
}

// Stereo frames recorded from byte offset from (after the header) on.
std::vector<int16_t> RecordedSince(size_t from)
{
    const std::string all = ReadFileBytes("OUT.wav");
    std::vector<int16_t> samples;
    if (all.size() <= WaveHeader + from) return samples;
    size_t size = (all.size() - WaveHeader - from) / 4 * 4;
    samples.resize(size / 2);
    memcpy(samples.data(), all.data() + WaveHeader + from, size);
    return samples;
}

// The recorded frames from the first one that is not silent.
std::vector<int16_t> FromFirstSound(const std::vector<int16_t> &recorded)
{
    size_t first = 0;
    while (first + 1 < recorded.size() && recorded[first] == 0 && recorded[first + 1] == 0) first += 2;
    return std::vector<int16_t>(recorded.begin() + (long)first, recorded.end());
}

// Plays until the handle stops, then lets the device record a quarter second more.
void PlayToEnd(int handle, int playType, size_t *mark)
{
    *mark = RecordedBytes();
    ASSERT_EQ(PlaySoundHandle(handle, playType, 1), 0);
    for (int i = 0; i < 100000 && IsSoundPlaying(handle) == 1; i++) {
        ProcessWindowMessages();
        Sleep(1);
    }
    ASSERT_EQ(IsSoundPlaying(handle), 0);
    PumpUntilRecorded(RecordedBytes(), (size_t)OutputRate);
}

std::vector<int16_t> Repeat(const std::vector<int16_t> &samples, int times)
{
    std::vector<int16_t> all;
    for (int i = 0; i < times; i++) all.insert(all.end(), samples.begin(), samples.end());
    return all;
}

// The frames match, and only silence follows them.
void ExpectSoundThenSilence(const std::vector<int16_t> &recorded, const std::vector<int16_t> &expected)
{
    const std::vector<int16_t> heard = FromFirstSound(recorded);
    ASSERT_GE(heard.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        ASSERT_EQ(heard[i], expected[i]) << "sample " << i << " of " << expected.size();
    }
    for (size_t i = expected.size(); i < heard.size(); i++) ASSERT_EQ(heard[i], 0) << "sample " << i;
}

// text: a literal of this file (code page 932 bytes, as the library's own).
bool LogHas(const std::string &text)
{
    const std::string wanted = Cp932ToUtf8(text);
    for (const std::string &line : ReadLogLines()) {
        if (LogLineText(line).find(wanted) != std::string::npos) return true;
    }
    return false;
}

//------------------------------------------------------------------------------------------------
// The library, started once with its output forced by QV_SOUND_OUTPUT
//------------------------------------------------------------------------------------------------

class SoundEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        // ALSA's default device becomes the file OUT.wav in this test's directory.
        std::string unixDirectory = CurrentDirectory();
        if (unixDirectory.size() > 2 && unixDirectory[1] == ':') unixDirectory = unixDirectory.substr(2);
        for (char &c : unixDirectory) c = c == '\\' ? '/' : c;
        CreateDirectoryA(".home", nullptr);
        const std::string config = "pcm.rec { type file; slave.pcm \"null\"; file \"" + unixDirectory +
                                   "/OUT.wav\"; format \"wav\" }\n"
                                   "pcm.!default { type plug; slave { pcm \"rec\"; format S16_LE } }\n";
        WriteBytes(".home\\.asoundrc", Bytes(config.begin(), config.end()));
        DeleteFileA("OUT.wav");
        const char *output = getenv("QV_SOUND_OUTPUT");
        const bool directSound = output != nullptr && strcmp(output, "directsound") == 0;
        if (directSound) SetSoundOutputMode(QV_SOUND_OUTPUT_DIRECTSOUND);
        ChangeWindowMode(TRUE);
        SetWindowClassName("QvSoundTests");
        SetKeepRunningWhileInactive(1);
        ASSERT_EQ(InitializeLibrary(), 0);
        ASSERT_EQ(GetSoundOutputMode(), directSound ? QV_SOUND_OUTPUT_DIRECTSOUND : QV_SOUND_OUTPUT_XAUDIO2);
        // Wine mixes DirectSound at 48 kHz and XAudio2 at 44.1 kHz: sounds at those rates pass unchanged.
        OutputRate = directSound ? 48000 : 44100;
        // The device writes from its start on.
        PumpUntilRecorded(0, 4096);
    }
    void TearDown() override { TerminateLibrary(); }
};
const testing::Environment *const Environment = testing::AddGlobalTestEnvironment(new SoundEnvironment);

class Sound : public testing::Test {
protected:
    // What the device mixed before an earlier test stopped its sounds is recorded before this
    // test marks where its own sound begins.
    void SetUp() override { PumpUntilRecorded(RecordedBytes(), (size_t)OutputRate * 4 / 2); }
    void TearDown() override
    {
        DeleteAllSoundHandles();
        SetSoundDataType(SOUND_LOAD_DECODED);
        SetAsyncSoundLoading(0);
    }
};

//------------------------------------------------------------------------------------------------
// Tests
//------------------------------------------------------------------------------------------------

TEST_F(Sound, ANormalSoundPlaysOnceExactly)
{
    const std::vector<int16_t> noise = Noise(OutputRate / 3, 1);
    const Bytes wave = SoundWave(noise);
    const int handle = LoadSoundMemory(wave.data(), (int)wave.size(), 1);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(SoundLengthSamples(handle), OutputRate / 3);
    EXPECT_EQ(SoundLengthTime(handle), 333);
    size_t mark = 0;
    PlayToEnd(handle, PLAYKIND_BACKGROUND, &mark);
    ExpectSoundThenSilence(RecordedSince(mark), noise);
}

TEST_F(Sound, StreamsPlayTheirPiecesWithTheirLoopCountsThenStop)
{
    // Two and three pieces, from memory and held each way; each piece's loop count honoured at
    // its seams, nothing after the last.
    struct Case {
        const char *Name;
        int DataType;
        std::vector<std::pair<int, int>> Pieces;    // loop count, frames
    } cases[] = {
        {"one piece three times, decoded first", SOUND_LOAD_DECODED, {{2, 20000}}},
        {"two pieces, encoded in memory", SOUND_LOAD_ENCODED, {{0, 30011}, {1, 7000}}},
        {"three pieces, decoded first", SOUND_LOAD_DECODED, {{1, 5000}, {0, 70001}, {2, 999}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        SetSoundDataType(c.DataType);
        const int handle = MakeStreamSound();
        ASSERT_GE(handle, 0);
        std::vector<int16_t> expected;
        unsigned seed = 10;
        for (const auto &piece : c.Pieces) {
            const std::vector<int16_t> noise = Noise(piece.second, seed++);
            const Bytes wave = SoundWave(noise);
            ASSERT_EQ(AddStreamSoundMemory(handle, wave.data(), (int)wave.size(), piece.first), 0);
            const std::vector<int16_t> plays = Repeat(noise, piece.first + 1);
            expected.insert(expected.end(), plays.begin(), plays.end());
        }
        size_t mark = 0;
        PlayToEnd(handle, PLAYKIND_BACKGROUND, &mark);
        ExpectSoundThenSilence(RecordedSince(mark), expected);
        DeleteSoundHandle(handle);
    }
}

TEST_F(Sound, ALoopingPlayRepeatsWithoutAGapOrARepeatAtTheSeam)
{
    for (int stream : {0, 1}) {
        SCOPED_TRACE(stream ? "stream" : "normal sound");
        const std::vector<int16_t> noise = Noise(OutputRate / 5 + 7, 3);
        const Bytes wave = SoundWave(noise);
        SetSoundDataType(stream ? SOUND_LOAD_ENCODED : SOUND_LOAD_DECODED);
        const int handle = LoadSoundMemory(wave.data(), (int)wave.size(), 1);
        ASSERT_GE(handle, 0);
        const size_t mark = RecordedBytes();
        ASSERT_EQ(PlaySoundHandle(handle, PLAYKIND_LOOP, 1), 0);
        PumpUntilRecorded(mark, noise.size() * 2 * 6);
        ASSERT_EQ(IsSoundPlaying(handle), 1);
        ASSERT_EQ(StopSoundHandle(handle), 0);
        PumpUntilRecorded(RecordedBytes(), (size_t)OutputRate * 4 / 2);
        std::vector<int16_t> heard = FromFirstSound(RecordedSince(mark));
        while (heard.size() >= 2 && heard[heard.size() - 1] == 0 && heard[heard.size() - 2] == 0) heard.resize(heard.size() - 2);
        const size_t copies = heard.size() / noise.size();
        ASSERT_GE(copies, 4u);
        const std::vector<int16_t> expected = Repeat(noise, (int)copies - 1);
        for (size_t i = 0; i < expected.size(); i++) ASSERT_EQ(heard[i], expected[i]) << "sample " << i;
        DeleteSoundHandle(handle);
    }
}

TEST_F(Sound, StoppingAndPlayingOnWithoutFromTopResumesWhereItStopped)
{
    // Whatever the device mixed before the stop, the frames heard, silence taken out, are the
    // sound once: nothing lost, nothing twice.
    for (int stream : {0, 1}) {
        SCOPED_TRACE(stream ? "stream" : "normal sound");
        const std::vector<int16_t> noise = Noise(OutputRate * 3, 4);
        const Bytes wave = SoundWave(noise);
        SetSoundDataType(stream ? SOUND_LOAD_ENCODED : SOUND_LOAD_DECODED);
        const int handle = LoadSoundMemory(wave.data(), (int)wave.size(), 1);
        ASSERT_GE(handle, 0);
        const size_t mark = RecordedBytes();
        ASSERT_EQ(PlaySoundHandle(handle, PLAYKIND_BACKGROUND, 1), 0);
        PumpUntilRecorded(mark, (size_t)OutputRate * 4);
        ASSERT_EQ(StopSoundHandle(handle), 0);
        ASSERT_EQ(IsSoundPlaying(handle), 0);
        const int stoppedAt = SoundPlayTime(handle);
        EXPECT_GT(stoppedAt, 0);
        PumpUntilRecorded(RecordedBytes(), (size_t)OutputRate);
        ASSERT_EQ(PlaySoundHandle(handle, PLAYKIND_BACKGROUND, 0), 0);
        for (int i = 0; i < 100000 && IsSoundPlaying(handle) == 1; i++) {
            ProcessWindowMessages();
            Sleep(1);
        }
        PumpUntilRecorded(RecordedBytes(), (size_t)OutputRate);
        std::vector<int16_t> recorded = RecordedSince(mark), heard;
        for (size_t i = 0; i + 1 < recorded.size(); i += 2) {
            if (recorded[i] != 0 || recorded[i + 1] != 0) heard.insert(heard.end(), {recorded[i], recorded[i + 1]});
        }
        // Heard up to the stop, then on from there: the device may have mixed a little past the
        // stop before it took effect, which sounds again (at most a tenth of a second), but
        // nothing is left out and the rest comes once.
        size_t stop = 0;
        while (stop < heard.size() && stop < noise.size() && heard[stop] == noise[stop]) stop++;
        ASSERT_GT(stop, 0u);
        size_t resume = stop;
        while (resume > 0 && stop - resume <= (size_t)OutputRate / 5 &&
               !std::equal(noise.begin() + (long)resume, noise.begin() + (long)resume + 64, heard.begin() + (long)stop)) {
            resume -= 2;
        }
        ASSERT_LE(stop - resume, (size_t)OutputRate / 5) << "the play did not go on where it stopped";
        ASSERT_GE(heard.size(), stop);
        ASSERT_EQ(heard.size() - stop, noise.size() - resume);
        for (size_t i = resume; i < noise.size(); i++) ASSERT_EQ(heard[stop + i - resume], noise[i]) << "sample " << i;
        DeleteSoundHandle(handle);
    }
}

TEST_F(Sound, ANormalSoundPlayedAgainOnItsNextBufferStartsThatBufferAtTheBeginning)
{
    // Two buffers: the second play, without from the top, must not start where the first one
    // is (the two would sound in unison) but at the sound's beginning.
    const std::vector<int16_t> noise = Noise(OutputRate * 2, 5);
    const Bytes wave = SoundWave(noise);
    const int handle = LoadSoundMemory(wave.data(), (int)wave.size(), 2);
    ASSERT_GE(handle, 0);
    const size_t mark = RecordedBytes();
    ASSERT_EQ(PlaySoundHandle(handle, PLAYKIND_BACKGROUND, 0), 0);
    PumpUntilRecorded(mark, (size_t)OutputRate * 4 / 2);
    SOUNDRECORD *record = GetSoundRecord(handle);
    ASSERT_NE(record, nullptr);
    DWORD write = 0, first = 0, second = 0;
    ASSERT_EQ(PlayBufferGetPosition(&record->Buffers[0], &write, &first), 0);
    ASSERT_GT(first, 0u);
    ASSERT_EQ(PlaySoundHandle(handle, PLAYKIND_BACKGROUND, 0), 0);
    ASSERT_EQ(PlayBufferGetPosition(&record->Buffers[1], &write, &second), 0);
    EXPECT_LT(second, first);
    EXPECT_LT(second, (DWORD)OutputRate * 4 / 10);
    // Both buffers play; a third play leaves the first one alone (it still plays) and returns 0.
    ASSERT_EQ(IsSoundPlaying(handle), 1);
    EXPECT_EQ(PlaySoundHandle(handle, PLAYKIND_BACKGROUND, 0), 0);
    StopSoundHandle(handle);
}

TEST_F(Sound, APlayingStreamRefusesAPlayWithoutFromTopAndOneBufferIsNotRestarted)
{
    const std::vector<int16_t> noise = Noise(OutputRate * 2, 6);
    const Bytes wave = SoundWave(noise);
    const int normal = LoadSoundMemory(wave.data(), (int)wave.size(), 1);
    SetSoundDataType(SOUND_LOAD_ENCODED);
    const int stream = LoadSoundMemory(wave.data(), (int)wave.size(), 1);
    ASSERT_GE(normal, 0);
    ASSERT_GE(stream, 0);
    ASSERT_EQ(PlaySoundHandle(normal, PLAYKIND_BACKGROUND, 1), 0);
    ASSERT_EQ(PlaySoundHandle(stream, PLAYKIND_BACKGROUND, 1), 0);
    PumpUntilRecorded(RecordedBytes(), (size_t)OutputRate * 4 / 2);
    const int before = SoundPlayTime(normal);
    EXPECT_EQ(PlaySoundHandle(normal, PLAYKIND_BACKGROUND, 0), 0);
    EXPECT_GE(SoundPlayTime(normal), before);
    EXPECT_EQ(PlaySoundHandle(stream, PLAYKIND_BACKGROUND, 0), -1);
    EXPECT_EQ(IsSoundPlaying(stream), 1);
    EXPECT_EQ(PlaySoundHandle(stream, PLAYKIND_BACKGROUND, 1), 0);
}

TEST_F(Sound, VolumeAndPanApplyToEveryBufferAndChannel)
{
    // A mono sound: both output channels carry all of it until pan or a channel's volume takes
    // one away.
    const std::vector<int16_t> noise = Noise(OutputRate / 4, 7, 1);
    WaveFields mono;
    mono.Channels = 1;
    mono.Rate = OutputRate;
    const Bytes wave = WaveFile(noise, mono);
    struct Case {
        const char *Name;
        int Pan, Left, Right;
        bool LeftSilent, RightSilent;
    } cases[] = {
        {"pan full right", 10000, 0, 0, true, false},
        {"pan full left", -10000, 0, 0, false, true},
        {"left channel silenced", 0, -10000, 0, true, false},
        {"right channel silenced", 0, 0, -10000, false, true},
    };
    for (int stream : {0, 1}) {
        SetSoundDataType(stream ? SOUND_LOAD_ENCODED : SOUND_LOAD_DECODED);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (stream ? ", stream" : ", normal sound"));
            const int handle = LoadSoundMemory(wave.data(), (int)wave.size(), stream ? 1 : 3);
            ASSERT_GE(handle, 0);
            ASSERT_EQ(SetSoundPan(handle, c.Pan), 0);
            ASSERT_EQ(SetSoundChannelVolume(handle, 0, c.Left), 0);
            ASSERT_EQ(SetSoundChannelVolume(handle, 1, c.Right), 0);
            // Every buffer: the last play of three goes out of the third buffer.
            for (int play = 0; play < (stream ? 1 : 3); play++) {
                size_t mark = 0;
                PlayToEnd(handle, PLAYKIND_BACKGROUND, &mark);
                const std::vector<int16_t> recorded = RecordedSince(mark);
                double left = 0, right = 0, sourceLeft = 0;
                for (size_t i = 0; i + 1 < recorded.size(); i += 2) {
                    left += std::abs((double)recorded[i]);
                    right += std::abs((double)recorded[i + 1]);
                }
                for (size_t i = 0; i < noise.size(); i++) sourceLeft += std::abs((double)noise[i]);
                SCOPED_TRACE("play " + std::to_string(play) + " left " + std::to_string(left) + " right " +
                             std::to_string(right) + " of " + std::to_string(sourceLeft));
                // Silenced: 100 dB down leaves at most a rounding of one step here and there.
                if (c.LeftSilent) {
                    EXPECT_LT(left, sourceLeft * 0.001);
                } else {
                    EXPECT_GT(left, sourceLeft * 0.9);
                }
                if (c.RightSilent) {
                    EXPECT_LT(right, sourceLeft * 0.001);
                } else {
                    EXPECT_GT(right, sourceLeft * 0.9);
                }
            }
            DeleteSoundHandle(handle);
        }
    }
    // A level between: -600 (6 dB down) halves the amplitude.
    const int handle = LoadSoundMemory(wave.data(), (int)wave.size(), 1);
    ASSERT_EQ(SetSoundVolume(handle, -600), 0);
    size_t mark = 0;
    PlayToEnd(handle, PLAYKIND_BACKGROUND, &mark);
    const std::vector<int16_t> recorded = RecordedSince(mark);
    double heard = 0, source = 0;
    for (int16_t s : recorded) heard += std::abs((double)s);
    for (int16_t s : noise) source += 2 * std::abs((double)s);
    EXPECT_NEAR(heard / source, 0.501, 0.02);
    EXPECT_EQ(SetSoundVolume(handle, 1), -1);
    EXPECT_EQ(SetSoundFrequency(handle, 50), -1);
    EXPECT_EQ(SetSoundChannelVolume(handle, 8, 0), -1);
}

TEST_F(Sound, AFileFromDiskFromMemoryAndFromAnArchiveGivesTheSameSamples)
{
    const std::vector<int16_t> noise = Noise(12345, 8);
    const Bytes wave = SoundWave(noise);
    WriteBytes("plain.wav", wave);
    QvaWriteEntry entry;
    entry.Path = "SND\\inside.wav";
    entry.Data = wave;
    QvaWriteOptions options;
    options.CompressMinSize = 0;
    Bytes archive;
    std::string error;
    ASSERT_TRUE(WriteQvaArchive({entry}, options, &archive, &error)) << error;
    WriteBytes("PACK.QVA", archive);
    const Bytes expected(reinterpret_cast<const unsigned char *>(noise.data()),
                         reinterpret_cast<const unsigned char *>(noise.data()) + noise.size() * 2);
    for (int dataType : {SOUND_LOAD_DECODED, SOUND_LOAD_ENCODED, SOUND_LOAD_FROM_FILE}) {
        SetSoundDataType(dataType);
        for (int async : {0, 1}) {
            SetAsyncSoundLoading(async);
            for (const char *path : {"plain.wav", "PACK\\SND\\inside.wav", "memory"}) {
                SCOPED_TRACE(std::string(path) + " type " + std::to_string(dataType) + " async " + std::to_string(async));
                const int handle = strcmp(path, "memory") == 0 ? LoadSoundMemory(wave.data(), (int)wave.size(), 1)
                                                                : LoadSoundFile(path, 1);
                ASSERT_GE(handle, 0);
                for (int i = 0; i < 10000 && CheckSoundLoading(handle) == 1; i++) {
                    ProcessWindowMessages();
                    Sleep(1);
                }
                ASSERT_EQ(CheckSoundLoading(handle), 0);
                SOUNDRECORD *record = GetSoundRecord(handle);
                ASSERT_NE(record, nullptr);
                EXPECT_EQ(SoundLengthSamples(handle), 12345);
                if (record->Kind == SOUND_KIND_NORMAL) {
                    ASSERT_EQ(record->PcmSize, expected.size());
                    EXPECT_EQ(memcmp(record->Pcm, expected.data(), expected.size()), 0);
                } else {
                    // The stream's converter delivers the same bytes.
                    SOUNDCONV *conv = &record->Items[0].Conv;
                    ASSERT_EQ(SeekSoundConv(conv, 0), 0);
                    Bytes got(expected.size() + 16);
                    ASSERT_EQ(ReadSoundConv(conv, got.data(), (int)got.size()), (int)expected.size());
                    EXPECT_EQ(memcmp(got.data(), expected.data(), expected.size()), 0);
                    RewindSoundStream(&record->Ring);
                }
                DeleteSoundHandle(handle);
            }
        }
    }
}

TEST_F(Sound, MalformedDataFailsWithALogLineAndLeavesNothingBehind)
{
    const std::vector<int16_t> noise = Noise(2000, 9);
    WaveFields zeroRate, zeroBlock, zeroAvg, zeroChannels, badBits;
    zeroRate.Rate = 0;
    zeroBlock.BlockAlign = 0;
    zeroAvg.AvgBytes = 0;
    zeroChannels.Channels = 0;
    badBits.Bits = 13;
    Bytes truncated = WaveFile(noise);
    truncated.resize(30);
    Bytes hugeData = WaveFile(noise);
    hugeData[40] = hugeData[41] = hugeData[42] = 0xFF;
    hugeData[43] = 0x7F;
    Bytes garbage(5000);
    std::mt19937 random(1);
    for (unsigned char &b : garbage) b = (unsigned char)random();
    const Bytes cases[] = {
        WaveFile(noise, zeroRate), WaveFile(noise, zeroBlock), WaveFile(noise, zeroAvg),
        WaveFile(noise, zeroChannels), WaveFile(noise, badBits), truncated, garbage, Bytes(8, 0),
    };
    int index = 0;
    for (const Bytes &data : cases) {
        SCOPED_TRACE(index++);
        for (int dataType : {SOUND_LOAD_DECODED, SOUND_LOAD_ENCODED}) {
            SetSoundDataType(dataType);
            EXPECT_EQ(LoadSoundMemory(data.data(), (int)data.size(), 1), -1);
            const int handle = MakeStreamSound();
            ASSERT_GE(handle, 0);
            EXPECT_EQ(AddStreamSoundMemory(handle, data.data(), (int)data.size(), 0), -1);
            EXPECT_EQ(PlaySoundHandle(handle, PLAYKIND_BACKGROUND, 1), -1);
            DeleteSoundHandle(handle);
        }
    }
    EXPECT_TRUE(LogHas("メモリ上の音声データのロードに失敗しました"));
    EXPECT_TRUE(LogHas("ＷＡＶファイルのストリームイメージのセットアップに失敗しました"));
    // A data chunk that claims more than the file has plays what is there.
    SetSoundDataType(SOUND_LOAD_DECODED);
    const int handle = LoadSoundMemory(hugeData.data(), (int)hugeData.size(), 1);
    if (handle >= 0) {
        EXPECT_EQ(SoundLengthSamples(handle), 2000);
    }
    // Missing files and arguments out of range.
    EXPECT_EQ(LoadSoundFile("no such file.wav", 1), -1);
    EXPECT_TRUE(LogHas("右記のファイルのオープンに失敗しました"));
    const Bytes wave = SoundWave(noise);
    EXPECT_EQ(LoadSoundMemory(wave.data(), (int)wave.size(), 0), -1);
    EXPECT_EQ(LoadSoundMemory(wave.data(), (int)wave.size(), 11), -1);
    EXPECT_EQ(LoadSoundMemory(nullptr, 10, 1), -1);
    const int stream = MakeStreamSound();
    EXPECT_EQ(AddStreamSoundMemory(stream, wave.data(), (int)wave.size(), 128), -1);
    EXPECT_EQ(AddStreamSoundMemory(stream, wave.data(), (int)wave.size(), -2), -1);
    for (int i = 0; i < 3; i++) EXPECT_EQ(AddStreamSoundMemory(stream, wave.data(), (int)wave.size(), 0), 0);
    EXPECT_EQ(AddStreamSoundMemory(stream, wave.data(), (int)wave.size(), 0), -1);
    EXPECT_TRUE(LogHas("ストリーム風サウンドの制御データ領域がいっぱいです"));
    // Another format after the first piece.
    const int other = MakeStreamSound();
    WaveFields mono;
    mono.Channels = 1;
    mono.Rate = OutputRate;
    const Bytes monoWave = WaveFile(noise, mono);
    ASSERT_EQ(AddStreamSoundMemory(other, wave.data(), (int)wave.size(), 0), 0);
    EXPECT_EQ(AddStreamSoundMemory(other, monoWave.data(), (int)monoWave.size(), 0), -1);
    EXPECT_TRUE(LogHas("フォーマットの違う音声データは同時に使うことは出来ません"));
    // Handles of another type, deleted handles and -1.
    const int normal = LoadSoundMemory(wave.data(), (int)wave.size(), 1);
    EXPECT_EQ(AddStreamSoundMemory(normal, wave.data(), (int)wave.size(), 0), -1);
    DeleteSoundHandle(normal);
    for (int bad : {-1, normal, 0x04010000, 0x0C010001}) {
        EXPECT_EQ(PlaySoundHandle(bad, PLAYKIND_BACKGROUND, 1), -1);
        EXPECT_EQ(StopSoundHandle(bad), -1);
        EXPECT_EQ(IsSoundPlaying(bad), -1);
        EXPECT_EQ(SoundPlayTime(bad), -1);
        EXPECT_EQ(SoundLengthTime(bad), -1);
        EXPECT_EQ(SoundLengthSamples(bad), -1);
        EXPECT_EQ(SetSoundVolume(bad, 0), -1);
        EXPECT_EQ(DeleteSoundHandle(bad), -1);
    }
    EXPECT_EQ(PlaySoundHandle(stream, 2, 1), -1);
}

TEST_F(Sound, PlayingToTheEndInWaitModeReturnsAfterTheSound)
{
    const std::vector<int16_t> noise = Noise(OutputRate / 10, 11);
    const Bytes wave = SoundWave(noise);
    for (int dataType : {SOUND_LOAD_DECODED, SOUND_LOAD_ENCODED}) {
        SetSoundDataType(dataType);
        const int handle = LoadSoundMemory(wave.data(), (int)wave.size(), 1);
        ASSERT_GE(handle, 0);
        ASSERT_EQ(PlaySoundHandle(handle, PLAYKIND_WAIT, 1), 0);
        EXPECT_EQ(IsSoundPlaying(handle), 0);
        DeleteSoundHandle(handle);
    }
}

TEST_F(Sound, ASoundLongerThanThreeMinutesStreamsInsteadOfBeingDecodedWhole)
{
    // 200 seconds of mono 8 kHz: decoded whole it would be a normal sound of 3.2 MB.
    const int frames = 8000 * 200;
    std::vector<int16_t> samples((size_t)frames);
    for (int i = 0; i < frames; i++) samples[(size_t)i] = (int16_t)((i * 37) % 20000 - 10000);
    WaveFields f;
    f.Channels = 1;
    f.Rate = 8000;
    const Bytes wave = WaveFile(samples, f);
    const int handle = LoadSoundMemory(wave.data(), (int)wave.size(), 3);
    ASSERT_GE(handle, 0);
    SOUNDRECORD *record = GetSoundRecord(handle);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Kind, SOUND_KIND_STREAM);
    EXPECT_EQ(record->BufferCount, 1);
    EXPECT_EQ(SoundLengthSamples(handle), frames);
    EXPECT_EQ(SoundLengthTime(handle), 200000);
    // 180 seconds and a frame less stays a normal sound.
    f.Rate = 8000;
    std::vector<int16_t> shorter(samples.begin(), samples.begin() + 8000 * 180);
    const Bytes shortWave = WaveFile(shorter, f);
    const int normal = LoadSoundMemory(shortWave.data(), (int)shortWave.size(), 2);
    ASSERT_GE(normal, 0);
    EXPECT_EQ(GetSoundRecord(normal)->Kind, SOUND_KIND_NORMAL);
    EXPECT_EQ(GetSoundRecord(normal)->BufferCount, 2);
}

TEST_F(Sound, PausingForAnInactiveWindowKeepsTheSoundsPlayingStateAndResumesThem)
{
    const std::vector<int16_t> noise = Noise(OutputRate * 3, 12);
    const Bytes wave = SoundWave(noise);
    const int normal = LoadSoundMemory(wave.data(), (int)wave.size(), 2);
    SetSoundDataType(SOUND_LOAD_ENCODED);
    const int stream = LoadSoundMemory(wave.data(), (int)wave.size(), 1);
    const int idle = LoadSoundMemory(wave.data(), (int)wave.size(), 1);
    ASSERT_GE(normal, 0);
    ASSERT_GE(stream, 0);
    ASSERT_GE(idle, 0);
    ASSERT_EQ(PlaySoundHandle(normal, PLAYKIND_LOOP, 1), 0);
    ASSERT_EQ(PlaySoundHandle(stream, PLAYKIND_LOOP, 1), 0);
    ASSERT_EQ(PauseAllSounds(1), 0);
    SOUNDRECORD *record = GetSoundRecord(normal);
    int playing = 1;
    ASSERT_EQ(PlayBufferIsPlaying(&record->Buffers[0], &playing), 0);
    EXPECT_EQ(playing, 0);
    // Paused, they still count as playing; the idle one does not.
    EXPECT_EQ(IsSoundPlaying(normal), 1);
    EXPECT_EQ(IsSoundPlaying(stream), 1);
    EXPECT_EQ(IsSoundPlaying(idle), 0);
    ASSERT_EQ(PauseAllSounds(0), 0);
    ASSERT_EQ(PlayBufferIsPlaying(&record->Buffers[0], &playing), 0);
    EXPECT_EQ(playing, 1);
    EXPECT_EQ(IsSoundPlaying(stream), 1);
    EXPECT_EQ(IsSoundPlaying(idle), 0);
    // A sound stopped while paused stays stopped when the window comes back.
    ASSERT_EQ(PauseAllSounds(1), 0);
    ASSERT_EQ(StopSoundHandle(normal), 0);
    ASSERT_EQ(PauseAllSounds(0), 0);
    EXPECT_EQ(IsSoundPlaying(normal), 0);
    EXPECT_EQ(IsSoundPlaying(stream), 1);
}

// Sounds made and deleted on another thread (as a load thread does) while the window's activation
// pauses and resumes every sound: making and deleting take the handle table's lock and then
// SoundLock, the pause SoundLock alone, so neither waits for the other for ever, and the kept sound
// comes back playing.
TEST_F(Sound, PausingAllSoundsWhileAnotherThreadMakesAndDeletesSounds)
{
    const Bytes wave = SoundWave(Noise(OutputRate / 20, 5));
    const int kept = LoadSoundMemory(wave.data(), (int)wave.size(), 1);
    ASSERT_GE(kept, 0);
    ASSERT_EQ(PlaySoundHandle(kept, PLAYKIND_LOOP, 1), 0);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 400; i++) {
            const int handle = LoadSoundMemory(wave.data(), (int)wave.size(), 1 + i % 3);
            EXPECT_GE(handle, 0);
            EXPECT_EQ(DeleteSoundHandle(handle), 0);
        }
        done = true;
    });
    for (int pause = 1; !done; pause = !pause) EXPECT_EQ(PauseAllSounds(pause), 0);
    worker.join();
    ASSERT_EQ(PauseAllSounds(0), 0);
    EXPECT_EQ(IsSoundPlaying(kept), 1);
}

TEST_F(Sound, TheLogNamesTheOutputInUse)
{
    const char *output = getenv("QV_SOUND_OUTPUT");
    if (output != nullptr && strcmp(output, "directsound") == 0) {
        EXPECT_TRUE(LogHas("DirectSound の初期化は正常に終了しました"));
    } else {
        EXPECT_TRUE(LogHas("XAudio2 の初期化は正常に終了しました"));
    }
}

} // namespace
