// The arithmetic of play buffers: channel levels on both back ends against decibel sums, ranges
// split at a buffer's end, the pieces a voice is fed, mono samples copied into two channels, time
// over a wrapping counter, and the reverb presets in both native layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "QvSoundLevel.h"
#include "QvSoundReverb.h"

namespace {

double Decibels(float gain) { return 20.0 * std::log10((double)gain); }

// The level a DirectSound channel gets from a volume and pan, in decibels: pan lowers the other
// side.
void DirectSoundChannelLevels(int volume, int pan, double *left, double *right)
{
    *left = (volume - (pan > 0 ? pan : 0)) / 100.0;
    *right = (volume + (pan < 0 ? pan : 0)) / 100.0;
}

TEST(SoundLevels, BothBackEndsGiveEachChannelTheSameLevel)
{
    struct Case {
        int Left, Right, Pan;
        double LeftDb, RightDb;
    };
    // The last rows mix volume and pan, where a linear-scale reading of the levels goes wrong.
    const Case cases[] = {
        {0, 0, 0, 0, 0},           {0, 0, -5000, 0, -50},       {0, 0, 3000, -30, 0},
        {-300, -900, 400, -7, -9}, {-1200, -200, -300, -12, -5}, {-2000, -1000, -1500, -20, -25},
        {-500, -500, 0, -5, -5},   {0, -2110, 0, 0, -21.1},     {-4000, -3000, -2000, -40, -50},
    };
    for (const Case &c : cases) {
        int volumes[SOUND_LEVEL_CHANNELS] = {c.Left, c.Right};
        float gains[SOUND_LEVEL_CHANNELS];
        ComputeChannelGains(volumes, c.Pan, 2, gains);
        EXPECT_NEAR(Decibels(gains[0]), c.LeftDb, 1e-3) << c.Left << " " << c.Right << " " << c.Pan;
        EXPECT_NEAR(Decibels(gains[1]), c.RightDb, 1e-3) << c.Left << " " << c.Right << " " << c.Pan;
        int volume, pan;
        ComputeDirectSoundLevels(c.Left, c.Right, c.Pan, &volume, &pan);
        double left, right;
        DirectSoundChannelLevels(volume, pan, &left, &right);
        EXPECT_NEAR(left, c.LeftDb, 0.01) << c.Left << " " << c.Right << " " << c.Pan;
        EXPECT_NEAR(right, c.RightDb, 0.01) << c.Left << " " << c.Right << " " << c.Pan;
    }
}

TEST(SoundLevels, DirectSoundValuesStayInTheDevicesRange)
{
    int volume, pan;
    ComputeDirectSoundLevels(-10000, -10000, 0, &volume, &pan);
    EXPECT_EQ(volume, -10000);
    EXPECT_EQ(pan, 0);
    ComputeDirectSoundLevels(0, 0, -5000, &volume, &pan);
    EXPECT_EQ(volume, 0);
    EXPECT_EQ(pan, -5000);
    // Beyond silence on one side: the pan saturates, the louder side keeps its level.
    ComputeDirectSoundLevels(0, -8000, -8000, &volume, &pan);
    EXPECT_EQ(volume, 0);
    EXPECT_EQ(pan, -10000);
    ComputeDirectSoundLevels(-9000, -9000, 9000, &volume, &pan);
    EXPECT_EQ(volume, -9000);
    EXPECT_EQ(pan, 9000);
    ComputeDirectSoundLevels(500, 20000, 30000, &volume, &pan);    // out of range in: clamped
    EXPECT_EQ(volume, 0);
    EXPECT_EQ(pan, 10000);
}

TEST(SoundLevels, PanActsOnlyOnVoicesOfUpToTwoChannels)
{
    int volumes[SOUND_LEVEL_CHANNELS] = {0, 0, -600, 0, 0, 0, 0, -20000};
    float gains[SOUND_LEVEL_CHANNELS];
    ComputeChannelGains(volumes, 10000, 6, gains);
    EXPECT_FLOAT_EQ(gains[0], 1.0f);
    EXPECT_NEAR(Decibels(gains[2]), -6.0, 1e-3);
    EXPECT_EQ(gains[7], 0.0f);    // -10000 and below: silent
    ComputeChannelGains(volumes, 10000, 1, gains);
    EXPECT_EQ(gains[0], 0.0f);
    volumes[0] = -9999;
    ComputeChannelGains(volumes, 0, 1, gains);
    EXPECT_NEAR(Decibels(gains[0]), -99.99, 1e-3);
}

TEST(BufferRanges, ARangeOverTheEndComesInTwoParts)
{
    struct Case {
        uint32_t Offset, Bytes, Size;
        int Result;
        uint32_t First, Second;
    };
    const Case cases[] = {
        {0, 100, 100, 0, 100, 0}, {40, 60, 100, 0, 60, 0},  {90, 20, 100, 0, 10, 10}, {99, 100, 100, 0, 1, 99},
        {100, 1, 100, -1, 0, 0},  {0, 101, 100, -1, 0, 0},  {10, 0, 100, -1, 0, 0},   {0xFFFFFFF0u, 32, 100, -1, 0, 0},
    };
    for (const Case &c : cases) {
        uint32_t first = 0, second = 0;
        EXPECT_EQ(SplitBufferRange(c.Offset, c.Bytes, c.Size, &first, &second), c.Result) << c.Offset << " " << c.Bytes;
        if (c.Result == 0) {
            EXPECT_EQ(first, c.First);
            EXPECT_EQ(second, c.Second);
        }
    }
}

// The pieces of a whole play, as the voice asks for them in passes of the given size.
std::vector<int> Pieces(int length, int loop, int maxFrames, int perPass, int passes, int *lastSeen)
{
    std::vector<int> starts;
    int submit = 0;
    *lastSeen = 0;
    for (int pass = 0; pass < passes; pass++) {
        int needed = perPass, start, frames, last;
        while (needed > 0 && PlanVoicePiece(submit, length, loop, maxFrames, needed, &start, &frames, &last) == 0) {
            EXPECT_LE(frames, maxFrames);
            EXPECT_LE(frames, needed);
            EXPECT_EQ(start, submit == length ? 0 : submit);
            starts.push_back(start);
            starts.push_back(frames);
            submit = start + frames;
            needed -= frames;
            if (last) {
                *lastSeen += 1;
                EXPECT_EQ(submit, length);
                break;
            }
        }
    }
    return starts;
}

TEST(VoicePieces, AOneShotSoundIsQueuedWholeOnceAndALoopGoesOnFromFrameZero)
{
    int last;
    std::vector<int> once = Pieces(1000, 0, 735, 441, 10, &last);
    EXPECT_EQ(last, 1);
    long total = 0;
    for (size_t i = 1; i < once.size(); i += 2) total += once[i];
    EXPECT_EQ(total, 1000);
    std::vector<int> loop = Pieces(1000, 1, 735, 441, 10, &last);
    EXPECT_EQ(last, 0);
    total = 0;
    for (size_t i = 1; i < loop.size(); i += 2) total += loop[i];
    EXPECT_EQ(total, 4410);
    int start, frames, flag;
    EXPECT_EQ(PlanVoicePiece(0, 1000, 0, 735, 0, &start, &frames, &flag), -1);
    EXPECT_EQ(PlanVoicePiece(1000, 1000, 0, 735, 10, &start, &frames, &flag), -1);
    EXPECT_EQ(PlanVoicePiece(0, 0, 1, 735, 10, &start, &frames, &flag), -1);
    EXPECT_EQ(FramesForBytes(7, 4), 2);
    EXPECT_EQ(FramesForBytes(8, 4), 2);
    EXPECT_EQ(FramesForBytes(0, 4), 0);
}

TEST(MonoSamples, EverySampleSizeIsCopiedIntoBothChannels)
{
    for (int size = 1; size <= 4; size++) {
        std::vector<unsigned char> mono(size * 5 + size - 1);
        for (size_t i = 0; i < mono.size(); i++) mono[i] = (unsigned char)(i * 37 + 1);
        std::vector<unsigned char> stereo(mono.size() * 2 + 2, 0xEE);
        DuplicateMonoSamples(mono.data(), stereo.data(), mono.size(), size);
        for (int sample = 0; sample < 5; sample++) {
            EXPECT_EQ(memcmp(&stereo[2 * sample * size], &mono[sample * size], size), 0) << size;
            EXPECT_EQ(memcmp(&stereo[(2 * sample + 1) * size], &mono[sample * size], size), 0) << size;
        }
        // A partial sample at the end is left alone.
        EXPECT_EQ(stereo[10 * size], 0xEE);
    }
}

TEST(WrappingCounter, ElapsedTimeCrossesTheWrap)
{
    EXPECT_EQ(ElapsedOnWrappingCounter(3000, 0, 31), 3000u);
    EXPECT_EQ(ElapsedOnWrappingCounter(100, 0x7FFFFF00u, 31), 0x164u);
    EXPECT_EQ(ElapsedOnWrappingCounter(100, 0xFFFFFF00u, 32), 0x164u);
    EXPECT_EQ(ElapsedOnWrappingCounter(5, 5, 31), 0u);
}

TEST(ReverbPresets, ConvertToTheNativeLayoutOfEachVersion)
{
    ASSERT_EQ(GetReverbPreset(-1), nullptr);
    ASSERT_EQ(GetReverbPreset(REVERB_PRESET_COUNT), nullptr);
    // The generic environment by the published rule: decay ratio 0.83 < 1 gives the high
    // equaliser gain 8 + trunc(4 log10 0.83) = 8, delays 7 and 11 ms.
    REVERB_NATIVE_PARAMETERS_28 generic;
    ConvertI3DL2ToNative28(GetReverbPreset(1), &generic);
    EXPECT_FLOAT_EQ(generic.Common.WetDryMix, 100.0f);
    EXPECT_EQ(generic.Common.ReflectionsDelay, 7u);
    EXPECT_EQ(generic.Common.ReverbDelay, 11);
    EXPECT_EQ(generic.Common.RearDelay, 20);
    EXPECT_EQ(generic.Common.LowEQGain, 8);
    EXPECT_EQ(generic.Common.HighEQGain, 8);
    EXPECT_FLOAT_EQ(generic.Common.RoomFilterMain, -10.0f);
    EXPECT_FLOAT_EQ(generic.Common.RoomFilterHF, -1.0f);
    EXPECT_FLOAT_EQ(generic.Common.ReflectionsGain, -26.02f);
    EXPECT_FLOAT_EQ(generic.Common.ReverbGain, 2.0f);
    EXPECT_FLOAT_EQ(generic.Common.DecayTime, 1.49f);
    EXPECT_EQ(generic.Common.EarlyDiffusion, 15);
    EXPECT_EQ(generic.DisableLateField, 0);
    // Padded cell: ratio 0.1 (as a float, a little above 0.1) steps the high gain down by three,
    // not four; reflections at 1 ms, the floor.
    REVERB_NATIVE_PARAMETERS_27 cell;
    ConvertI3DL2ToNative(GetReverbPreset(2), &cell);
    EXPECT_EQ(cell.HighEQGain, 5);
    EXPECT_EQ(cell.ReflectionsDelay, 1u);
    // Cave: ratio 1.3 lowers the low gain and lengthens the decay.
    ConvertI3DL2ToNative(GetReverbPreset(9), &cell);
    EXPECT_EQ(cell.LowEQGain, 8);
    EXPECT_EQ(cell.HighEQGain, 8);
    EXPECT_NEAR(cell.DecayTime, 2.91f * 1.3f, 1e-5);
    // Mountains: the 300 ms reflections delay is above the limit.
    ConvertI3DL2ToNative(GetReverbPreset(18), &cell);
    EXPECT_EQ(cell.ReflectionsDelay, 299u);
    // The 2.8 layout is the 2.7 one and one more field.
    REVERB_NATIVE_PARAMETERS_27 common;
    ConvertI3DL2ToNative(GetReverbPreset(1), &common);
    EXPECT_EQ(memcmp(&common, &generic.Common, sizeof(common)), 0);
}

}  // namespace
