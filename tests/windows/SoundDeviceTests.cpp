// The sound output device under Wine, on whichever back end the process was given (the DLL
// overrides of tests/sound_capture.py choose it): play buffers played once, looping, stopped and
// resumed, with volumes and pans, mono data of every sample format, and played again after their
// natural end. What each case played is listed in "played.txt"; sound_capture.py finds it in the
// recording that ALSA's file sink made of the whole process and checks it with numpy.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "QvLog.h"
#include "QvTestSupport.h"
#include "Windows/QvSoundDevice.h"
#include "Windows/QvSystemApi.h"
#include "Windows/QvSystemInfo.h"

namespace {

// The device of the whole process: one device per process, since the file sink starts its
// recording afresh each time a device opens.
class SoundOutput : public testing::Environment {
public:
    void SetUp() override
    {
        LoadSystemApis();
        SetLogFolder(".");
        PrepareLogFile();
        StartComLayer();
        ASSERT_EQ(StartSoundSystem(), 0);
        remove("played.txt");
    }
    void TearDown() override
    {
        EXPECT_EQ(StopSoundSystem(), 0);
        StopComLayer();
        ReleaseSystemApis();
    }
};
const testing::Environment *const Output = testing::AddGlobalTestEnvironment(new SoundOutput);

// The signal generator sound_capture.py repeats: nonzero 16-bit values 1000-19999 in size, each
// also exact in 8 bits (multiples of 256) when coarse is set.
std::vector<int> Signal(unsigned seed, int count, int coarse)
{
    std::vector<int> values((size_t)count);
    unsigned state = seed;
    for (int i = 0; i < count; i++) {
        state = state * 1103515245u + 12345u;
        unsigned r = (state >> 8) & 0xFFFF;
        int magnitude = coarse ? 256 * (4 + (int)(r % 120)) : 1000 + (int)(r % 19000);
        values[(size_t)i] = (r & 1) ? magnitude : -magnitude;
    }
    return values;
}

enum SampleKind { PCM8, PCM16, PCM24, PCM32, FLOAT32 };

struct SoundData {
    WAVEFORMATEX Format;
    std::vector<unsigned char> Bytes;
};

SoundData Encode(const std::vector<int> &values, int channels, SampleKind kind, int rate)
{
    static const int Bits[] = {8, 16, 24, 32, 32};
    SoundData data = {};
    data.Format.wFormatTag = kind == FLOAT32 ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
    data.Format.nChannels = (WORD)channels;
    data.Format.nSamplesPerSec = (DWORD)rate;
    data.Format.wBitsPerSample = (WORD)Bits[kind];
    data.Format.nBlockAlign = (WORD)(channels * Bits[kind] / 8);
    data.Format.nAvgBytesPerSec = data.Format.nBlockAlign * (DWORD)rate;
    for (int value : values) {
        unsigned char bytes[4];
        int size = Bits[kind] / 8;
        if (kind == PCM8) bytes[0] = (unsigned char)(value / 256 + 128);
        if (kind == PCM16) memcpy(bytes, &value, 2);
        if (kind == PCM24) {
            int wide = value * 256;
            memcpy(bytes, &wide, 3);
        }
        if (kind == PCM32) {
            int wide = value * 65536;
            memcpy(bytes, &wide, 4);
        }
        if (kind == FLOAT32) {
            float real = (float)value / 32768.0f;
            memcpy(bytes, &real, 4);
        }
        data.Bytes.insert(data.Bytes.end(), bytes, bytes + size);
    }
    return data;
}

// The output rate each back end passes through unchanged.
int ExactRate(void) { return SoundDevice.Backend == SOUND_BACKEND_DIRECTSOUND ? 48000 : 44100; }

DSBUFFERDESC Description(SoundData *data)
{
    DSBUFFERDESC description = {};
    description.dwSize = sizeof(description);
    description.dwFlags = DSBCAPS_GLOBALFOCUS | DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPAN | DSBCAPS_CTRLFREQUENCY |
                          DSBCAPS_STATIC;
    description.dwBufferBytes = (DWORD)data->Bytes.size();
    description.lpwfxFormat = &data->Format;
    return description;
}

// A buffer holding the data, copied in through a lock of the whole size.
void Fill(PLAYBUFFER *buffer, SoundData *data)
{
    void *part1 = nullptr, *part2 = nullptr;
    DWORD size1 = 0, size2 = 0;
    ASSERT_EQ(PlayBufferLock(0, buffer, (DWORD)data->Bytes.size(), &part1, &size1, &part2, &size2), 0);
    ASSERT_EQ(size1, data->Bytes.size());
    memcpy(part1, data->Bytes.data(), size1);
    ASSERT_EQ(PlayBufferUnlock(size2, part1, size1, buffer, part2), 0);
}

void Create(PLAYBUFFER *buffer, SoundData *data)
{
    DSBUFFERDESC description = Description(data);
    ASSERT_EQ(PlayBufferCreate(buffer, &description, nullptr, 0), 0);
    Fill(buffer, data);
}

int IsPlaying(PLAYBUFFER *buffer)
{
    int flag = -1;
    EXPECT_EQ(PlayBufferIsPlaying(buffer, &flag), 0);
    return flag;
}

// Output is not paced: waits are for states, bounded only against a hang.
bool WaitUntilStopped(PLAYBUFFER *buffer)
{
    for (int i = 0; i < 20000 && IsPlaying(buffer) == 1; i++) Sleep(1);
    return IsPlaying(buffer) == 0;
}

DWORD PlayPosition(PLAYBUFFER *buffer)
{
    DWORD write = 0, play = 0;
    EXPECT_EQ(PlayBufferGetPosition(buffer, &write, &play), 0);
    return play;
}

// Silence between cases, so that each stands apart in the recording.
void Pause(void) { Sleep(60); }

// One line of played.txt: the case, what the recording must show, the signal and the levels.
void Expect(const char *name, const char *shape, unsigned seed, int frames, int channels, int coarse,
            double leftDb = 0, double rightDb = 0)
{
    FILE *file = fopen("played.txt", "a");
    ASSERT_NE(file, nullptr);
    fprintf(file, "%s %s %u %d %d %d %d %.3f %.3f\n", name, shape, seed, frames, channels, coarse, ExactRate(),
            leftDb, rightDb);
    fclose(file);
}

void PlayOnce(PLAYBUFFER *buffer)
{
    ASSERT_EQ(PlayBufferPlay(0, buffer), 0);
    ASSERT_TRUE(WaitUntilStopped(buffer));
    Pause();
}

//------------------------------------------------------------------------------------------------
// Playback recorded
//------------------------------------------------------------------------------------------------

TEST(Playback, APlayedBufferSoundsEverySampleOnceAndEndsAtPositionZero)
{
    const int frames = 9000;
    SoundData data = Encode(Signal(11, frames * 2, 0), 2, PCM16, ExactRate());
    PLAYBUFFER buffer;
    Create(&buffer, &data);
    EXPECT_EQ(buffer.Length, frames);
    Pause();
    Expect("once", "exact", 11, frames, 2, 0);
    PlayOnce(&buffer);
    // Played to its end, it reads 0, so "where it stopped" is its start and it plays whole again.
    DWORD position = PlayPosition(&buffer);
    EXPECT_EQ(position, 0u);
    ASSERT_EQ(PlayBufferSetPosition(position, &buffer), 0);
    Expect("again", "exact", 11, frames, 2, 0);
    PlayOnce(&buffer);
    EXPECT_EQ(PlayBufferRelease(&buffer), 0);
    EXPECT_EQ(buffer.Valid, 0);
}

TEST(Playback, ALoopRepeatsTheDataWithoutGapOrRepeatUntilStopped)
{
    const int frames = 3000;
    SoundData data = Encode(Signal(23, frames * 2, 0), 2, PCM16, ExactRate());
    PLAYBUFFER buffer;
    Create(&buffer, &data);
    Expect("loop", "loop", 23, frames, 2, 0);
    ASSERT_EQ(PlayBufferPlay(1, &buffer), 0);
    // Three wraps of the play position: at least two whole rounds have sounded.
    DWORD last = 0;
    int wraps = 0;
    for (int i = 0; i < 20000 && wraps < 3; i++) {
        DWORD now = PlayPosition(&buffer);
        if (now < last) wraps++;
        last = now;
        Sleep(1);
    }
    EXPECT_EQ(wraps, 3);
    EXPECT_EQ(IsPlaying(&buffer), 1);
    EXPECT_EQ(PlayBufferStop(&buffer, 1), 0);
    EXPECT_EQ(IsPlaying(&buffer), 0);
    Pause();
    PlayBufferRelease(&buffer);
}

TEST(Playback, AStoppedBufferResumesWhereItStopped)
{
    const int frames = 12000;
    SoundData data = Encode(Signal(37, frames * 2, 0), 2, PCM16, ExactRate());
    PLAYBUFFER buffer;
    Create(&buffer, &data);
    Expect("resume", "split", 37, frames, 2, 0);
    ASSERT_EQ(PlayBufferPlay(0, &buffer), 0);
    DWORD third = (DWORD)data.Bytes.size() / 3;
    for (int i = 0; i < 20000 && PlayPosition(&buffer) < third && IsPlaying(&buffer) == 1; i++) Sleep(1);
    ASSERT_EQ(PlayBufferStop(&buffer, 1), 0);
    EXPECT_EQ(IsPlaying(&buffer), 0);
    Pause();
    ASSERT_EQ(PlayBufferPlay(0, &buffer), 0);
    ASSERT_TRUE(WaitUntilStopped(&buffer));
    Pause();
    PlayBufferRelease(&buffer);
}

// Levels in hundredths of a decibel: left = V0 - max(pan, 0), right = V1 + min(pan, 0).
TEST(Playback, VolumesAndPanGiveEachChannelItsLevel)
{
    struct Case {
        int Left, Right, Pan;
    };
    const Case cases[] = {{0, 0, -600}, {0, 0, 450}, {-300, -900, 400}, {-1200, -200, -300}, {-500, -500, 0}};
    const int frames = 8000;
    unsigned seed = 41;
    for (const Case &c : cases) {
        SoundData data = Encode(Signal(seed, frames * 2, 0), 2, PCM16, ExactRate());
        PLAYBUFFER buffer;
        Create(&buffer, &data);
        ASSERT_EQ(PlayBufferSetChannelVolume(&buffer, c.Left, 0), 0);
        ASSERT_EQ(PlayBufferSetChannelVolume(&buffer, c.Right, 1), 0);
        ASSERT_EQ(PlayBufferSetPan(&buffer, c.Pan), 0);
        ASSERT_EQ(PlayBufferApplyVolume(&buffer), 0);
        double left = (c.Left - (c.Pan > 0 ? c.Pan : 0)) / 100.0;
        double right = (c.Right + (c.Pan < 0 ? c.Pan : 0)) / 100.0;
        Expect("level", "level", seed, frames, 2, 0, left, right);
        PlayOnce(&buffer);
        PlayBufferRelease(&buffer);
        seed++;
    }
}

// A mono buffer keeps its length on both back ends and sounds on both channels, in every format.
TEST(Playback, MonoDataOfEverySampleFormatPlaysOnBothChannels)
{
    const SampleKind kinds[] = {PCM8, PCM16, PCM24, PCM32, FLOAT32};
    const int frames = 6000;
    unsigned seed = 61;
    for (SampleKind kind : kinds) {
        SoundData data = Encode(Signal(seed, frames, 1), 1, kind, ExactRate());
        PLAYBUFFER buffer;
        Create(&buffer, &data);
        EXPECT_EQ(buffer.Length, frames) << "format " << kind;
        EXPECT_EQ(buffer.Format.nChannels, 1);
        // XAudio2 may round wide integers to the next lower 16-bit value.
        int wide = kind == PCM24 || kind == PCM32;
        Expect("mono", wide && SoundDevice.Backend == SOUND_BACKEND_XAUDIO2 ? "near" : "exact", seed, frames, 1, 1);
        PlayOnce(&buffer);
        PlayBufferRelease(&buffer);
        seed++;
    }
}

TEST(Playback, AMonoBufferPannedRightSilencesTheLeftChannel)
{
    const int frames = 6000;
    SoundData data = Encode(Signal(71, frames, 1), 1, PCM16, ExactRate());
    PLAYBUFFER buffer;
    Create(&buffer, &data);
    PlayBufferSetPan(&buffer, 10000);
    PlayBufferApplyVolume(&buffer);
    Expect("panned", "level", 71, frames, 1, 1, -100, 0);
    PlayOnce(&buffer);
    PlayBufferRelease(&buffer);
}

// A duplicate shares the data and takes the source's levels.
TEST(Playback, ADuplicatePlaysTheSourcesDataAtItsLevels)
{
    const int frames = 6000;
    SoundData data = Encode(Signal(81, frames * 2, 0), 2, PCM16, ExactRate());
    PLAYBUFFER source, copy;
    Create(&source, &data);
    PlayBufferSetChannelVolume(&source, -600, 1);
    DSBUFFERDESC description = Description(&data);
    ASSERT_EQ(PlayBufferCreate(&copy, &description, &source, 0), 0);
    if (SoundDevice.Backend == SOUND_BACKEND_DIRECTSOUND) Fill(&copy, &data);
    EXPECT_EQ(copy.ChannelVolumes[1], -600);
    EXPECT_EQ(copy.Length, frames);
    ASSERT_EQ(PlayBufferRelease(&source), 0);
    Expect("copy", "level", 81, frames, 2, 0, 0, -6);
    PlayOnce(&copy);
    PlayBufferRelease(&copy);
}

// A rate set on the buffer plays the same data faster or slower; the data's own rate comes back.
TEST(Playback, AFrequencyChangesTheLengthOfWhatSounds)
{
    const int frames = 6000;
    SoundData data = Encode(Signal(91, frames * 2, 0), 2, PCM16, ExactRate());
    PLAYBUFFER buffer;
    Create(&buffer, &data);
    ASSERT_EQ(PlayBufferSetFrequency(&buffer, ExactRate() / 2), 0);
    EXPECT_EQ(buffer.Frequency, ExactRate() / 2);
    Expect("slower", "stretched", 91, frames * 2, 2, 0);
    PlayOnce(&buffer);
    ASSERT_EQ(PlayBufferSetFrequency(&buffer, 0), 0);
    EXPECT_EQ(buffer.Frequency, -1);
    Expect("own-rate", "exact", 91, frames, 2, 0);
    PlayOnce(&buffer);
    PlayBufferRelease(&buffer);
}

// A positioned buffer carries a reverb on XAudio2 (preset 0 in the layout of the version in use),
// on while it plays and off once its tail has sounded; on DirectSound it is a plain buffer.
TEST(PlayBuffers, APositionedBufferTurnsItsReverbOffAfterItsTail)
{
    SoundData data = Encode(Signal(9, 2000, 0), 2, PCM16, ExactRate());
    DSBUFFERDESC description = Description(&data);
    PLAYBUFFER buffer;
    ASSERT_EQ(PlayBufferCreate(&buffer, &description, nullptr, 1), 0);
    Fill(&buffer, &data);
    EXPECT_EQ(buffer.Positioned, 1);
    PlayBufferSetChannelVolume(&buffer, -10000, 0);
    PlayBufferSetChannelVolume(&buffer, -10000, 1);
    PlayBufferApplyVolume(&buffer);
    if (SoundDevice.Backend == SOUND_BACKEND_DIRECTSOUND) {
        EXPECT_EQ(buffer.ReverbVoice, nullptr);
        EXPECT_EQ(PlayBufferReverbTail(&buffer), -1);
        PlayBufferRelease(&buffer);
        return;
    }
    ASSERT_NE(buffer.ReverbVoice, nullptr);
    EXPECT_EQ(buffer.ReverbParameters[0], 0);    // wet-dry mix 100.0f: 0x42C80000, low byte first
    EXPECT_EQ(buffer.ReverbParameters[3], 0x42);
    ASSERT_EQ(PlayBufferPlay(0, &buffer), 0);
    EXPECT_EQ(buffer.ReverbTailState, 1);
    EXPECT_EQ(PlayBufferReverbTail(&buffer), 0);
    EXPECT_EQ(buffer.ReverbTailState, 1);    // nothing happens while it plays
    ASSERT_TRUE(WaitUntilStopped(&buffer));
    EXPECT_EQ(PlayBufferReverbTail(&buffer), 0);
    EXPECT_EQ(buffer.ReverbTailState, 2);
    EXPECT_EQ(PlayBufferReverbTail(&buffer), 0);
    EXPECT_EQ(buffer.ReverbTailState, 2);
    buffer.ReverbStopTime -= 3000;    // as if the tail had sounded for 3 s
    EXPECT_EQ(PlayBufferReverbTail(&buffer), 0);
    EXPECT_EQ(buffer.ReverbTailState, 0);
    EXPECT_EQ(PlayBufferRelease(&buffer), 0);
    Pause();
}

//------------------------------------------------------------------------------------------------
// Operations refused
//------------------------------------------------------------------------------------------------

TEST(PlayBuffers, RefuseChannelsLockRangesAndPositionsOutsideTheBuffer)
{
    SoundData data = Encode(Signal(5, 400, 0), 2, PCM16, ExactRate());
    PLAYBUFFER buffer;
    Create(&buffer, &data);
    DWORD size = (DWORD)data.Bytes.size();
    EXPECT_EQ(PlayBufferSetChannelVolume(&buffer, 0, 8), -1);
    EXPECT_EQ(PlayBufferSetChannelVolume(&buffer, 0, -1), -1);
    void *part1, *part2;
    DWORD size1, size2;
    EXPECT_EQ(PlayBufferLock(0, &buffer, size + 4, &part1, &size1, &part2, &size2), -1);
    EXPECT_EQ(PlayBufferLock(size, &buffer, 4, &part1, &size1, &part2, &size2), -1);
    // A range over the end comes in two parts.
    ASSERT_EQ(PlayBufferLock(size - 8, &buffer, 20, &part1, &size1, &part2, &size2), 0);
    EXPECT_EQ(size1, 8u);
    EXPECT_EQ(size2, 12u);
    EXPECT_EQ(PlayBufferUnlock(size2, part1, size1, &buffer, part2), 0);
    if (SoundDevice.Backend == SOUND_BACKEND_XAUDIO2) {
        EXPECT_EQ(PlayBufferUnlock(0, (char *)part1 + 16, 8, &buffer, nullptr), -1);
    }
    EXPECT_EQ(PlayBufferSetPosition(size, &buffer), -1);
    EXPECT_EQ(PlayBufferSetFrequency(&buffer, -5), -1);
    int flag;
    EXPECT_EQ(PlayBufferIsPlaying(&buffer, nullptr), -1);
    PlayBufferRelease(&buffer);
    EXPECT_EQ(PlayBufferPlay(0, &buffer), -1);
    EXPECT_EQ(PlayBufferIsPlaying(&buffer, &flag), -1);
    EXPECT_EQ(PlayBufferRelease(&buffer), -1);

    // A mono buffer and a duplicate of it with another positioned flag would read different
    // layouts of the same data on XAudio2.
    SoundData mono = Encode(Signal(6, 400, 1), 1, PCM16, ExactRate());
    DSBUFFERDESC monoDescription = Description(&mono);
    PLAYBUFFER positioned, copy;
    ASSERT_EQ(PlayBufferCreate(&positioned, &monoDescription, nullptr, 1), 0);
    int refused = SoundDevice.Backend == SOUND_BACKEND_XAUDIO2 ? -1 : 0;
    EXPECT_EQ(PlayBufferCreate(&copy, &monoDescription, &positioned, 0), refused);
    if (refused == 0) PlayBufferRelease(&copy);
    EXPECT_EQ(PlayBufferCreate(&copy, &monoDescription, &positioned, 1), 0);
    PlayBufferRelease(&copy);
    PlayBufferRelease(&positioned);

    DSBUFFERDESC description = Description(&data);
    description.dwBufferBytes = 0;
    EXPECT_EQ(PlayBufferCreate(&buffer, &description, nullptr, 0), -1);
    description = Description(&data);
    description.lpwfxFormat = nullptr;
    EXPECT_EQ(PlayBufferCreate(&buffer, &description, nullptr, 0), -1);
}

// Pausing stops only what plays and resumes only that, with its loop flag.
TEST(PlayBuffers, PauseAndResumeKeepWhatPlayed)
{
    static PLAYBUFFER buffers[2];
    static int paused[2], wasPlaying[2];
    SoundData data = Encode(Signal(7, 4000, 0), 2, PCM16, ExactRate());
    Create(&buffers[0], &data);
    Create(&buffers[1], &data);
    // Silent, so that the recording holds only what played.txt lists.
    for (PLAYBUFFER &buffer : buffers) {
        PlayBufferSetChannelVolume(&buffer, -10000, 0);
        PlayBufferSetChannelVolume(&buffer, -10000, 1);
        PlayBufferApplyVolume(&buffer);
    }
    ASSERT_EQ(PlayBufferPlay(1, &buffers[0]), 0);
    SoundHandleHooks.ForEachBuffer = [](PLAYBUFFER_VISIT visit, int pause) {
        for (int i = 0; i < 2; i++) visit(&buffers[i], &paused[i], &wasPlaying[i], pause);
    };
    ASSERT_EQ(PauseAllSounds(1), 0);
    EXPECT_EQ(IsPlaying(&buffers[0]), 0);
    EXPECT_EQ(paused[0], 1);
    EXPECT_EQ(wasPlaying[0], 1);
    EXPECT_EQ(wasPlaying[1], 0);
    ASSERT_EQ(PauseAllSounds(0), 0);
    EXPECT_EQ(IsPlaying(&buffers[0]), 1);
    EXPECT_EQ(IsPlaying(&buffers[1]), 0);
    EXPECT_EQ(paused[0], 0);
    SoundHandleHooks.ForEachBuffer = nullptr;
    PlayBufferStop(&buffers[0], 1);
    PlayBufferRelease(&buffers[0]);
    PlayBufferRelease(&buffers[1]);
    Pause();
}

}  // namespace
