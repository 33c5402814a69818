// QvSoundLevel: the arithmetic of play buffers that needs no device.
//
// Volumes and pans are hundredths of a decibel on both back ends, so levels combine by adding;
// the arithmetic is done in floating point and only the device's own values are rounded.
#include "QvSoundLevel.h"

#include <cmath>
#include <cstring>

//------------------------------------------------------------------------------------------------
// Levels
//------------------------------------------------------------------------------------------------

int ClampSoundVolume(int volume)
{
    if (volume < SOUND_VOLUME_SILENT) return SOUND_VOLUME_SILENT;
    return volume > 0 ? 0 : volume;
}

int ClampSoundPan(int pan)
{
    if (pan < SOUND_PAN_LEFT) return SOUND_PAN_LEFT;
    return pan > SOUND_PAN_RIGHT ? SOUND_PAN_RIGHT : pan;
}

// A level of -10000 or below is silence, as on DirectSound, not the -100 dB that would still
// leave the last bit of loud samples.
static float GainOfHundredths(int hundredths)
{
    // Hundredths of a decibel over 2000 is the exponent of an amplitude ratio (20 dB per factor of
    // ten): -2000 gives 0.1, -600 about 0.5 and 0 exactly 1.
    if (hundredths <= SOUND_VOLUME_SILENT) return 0.0f;
    return (float)std::pow(10.0, hundredths / 2000.0);
}

void ComputeChannelGains(const int volumes[SOUND_LEVEL_CHANNELS], int pan, int channelCount,
                         float gains[SOUND_LEVEL_CHANNELS])
{
    int levels[SOUND_LEVEL_CHANNELS];
    // Clamping before the pan is applied stops a volume above 0 from hiding part of the pan's
    // attenuation.
    for (int i = 0; i < SOUND_LEVEL_CHANNELS; i++) levels[i] = ClampSoundVolume(volumes[i]);
    if (channelCount <= 2) {
        pan = ClampSoundPan(pan);
        // Only the far channel is lowered, the near one is never boosted. The sum may reach
        // -20000, which GainOfHundredths still turns into 0.
        if (pan < 0) levels[1] += pan;
        if (pan > 0) levels[0] -= pan;
    }
    for (int i = 0; i < SOUND_LEVEL_CHANNELS; i++) gains[i] = GainOfHundredths(levels[i]);
}

// With left -1000, right 0 and pan 500, left drops to -1500, so the volume is 0 and the pan 1500.
// The difference is taken from the unclamped levels, before the louder one is limited.
void ComputeDirectSoundLevels(int leftVolume, int rightVolume, int pan, int *volumeOut, int *panOut)
{
    pan = ClampSoundPan(pan);
    double left = ClampSoundVolume(leftVolume) - (pan > 0 ? pan : 0);
    double right = ClampSoundVolume(rightVolume) + (pan < 0 ? pan : 0);
    double louder = left > right ? left : right;
    double difference = right - left;
    if (louder < SOUND_VOLUME_SILENT) louder = SOUND_VOLUME_SILENT;
    if (difference < SOUND_PAN_LEFT) difference = SOUND_PAN_LEFT;
    if (difference > SOUND_PAN_RIGHT) difference = SOUND_PAN_RIGHT;
    *volumeOut = (int)std::lround(louder);
    *panOut = (int)std::lround(difference);
}

//------------------------------------------------------------------------------------------------
// Ranges and pieces
//------------------------------------------------------------------------------------------------

int SplitBufferRange(uint32_t offset, uint32_t bytes, uint32_t size, uint32_t *firstSize,
                     uint32_t *secondSize)
{
    // Past this check size - offset is at least 1 and cannot wrap below zero. On -1 both outputs
    // are left untouched.
    if (offset >= size || bytes == 0 || bytes > size) return -1;
    // For size 1000, offset 900 and 300 bytes, the first part is 100 bytes and the second 200,
    // from byte 0.
    uint32_t toEnd = size - offset;
    *firstSize = bytes < toEnd ? bytes : toEnd;
    *secondSize = bytes - *firstSize;
    return 0;
}

int PlanVoicePiece(int submit, int length, int loop, int maxFrames, int framesNeeded, int *start,
                   int *frames, int *last)
{
    if (length <= 0 || framesNeeded <= 0 || maxFrames <= 0) return -1;
    // A position outside the sound restarts it at frame 0, while one exactly at its end is handled
    // next as finished or looping.
    if (submit < 0 || submit > length) submit = 0;
    if (submit == length) {
        if (!loop) return -1;
        submit = 0;
    }
    // A piece never crosses the sound's end, even when looping: at frame 900 of 1000 with 250
    // needed it is 100 frames, and the following call starts at 0.
    int count = length - submit;
    if (count > maxFrames) count = maxFrames;
    if (count > framesNeeded) count = framesNeeded;
    *start = submit;
    *frames = count;
    *last = !loop && submit + count == length;
    return 0;
}

int FramesForBytes(uint32_t bytes, int blockAlign)
{
    if (blockAlign <= 0) return 0;
    // Rounds up, so 10 bytes at 4 per frame give 3 frames; the 64-bit sum cannot overflow near the
    // top of the 32-bit range.
    uint64_t frames = ((uint64_t)bytes + (uint64_t)blockAlign - 1) / (uint64_t)blockAlign;
    return frames > 0x7FFFFFFF ? 0x7FFFFFFF : (int)frames;
}

void DuplicateMonoSamples(const unsigned char *mono, unsigned char *stereo, size_t bytes,
                          int bytesPerSample)
{
    if (bytesPerSample < 1 || bytesPerSample > 4) return;
    size_t step = (size_t)bytesPerSample;
    // Output runs at twice the input offset, so the two buffers must not overlap.
    for (size_t at = 0; at + step <= bytes; at += step) {
        memcpy(stereo + 2 * at, mono + at, step);
        memcpy(stereo + 2 * at + step, mono + at, step);
    }
}

//------------------------------------------------------------------------------------------------
// Time
//------------------------------------------------------------------------------------------------

uint32_t ElapsedOnWrappingCounter(uint32_t now, uint32_t then, int bits)
{
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for the full mask.
    uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (bits <= 0 ? 0u : (1u << bits) - 1u);
    // Unsigned subtraction carries across a wrap: with 8 bits, then 250 and now 5 give 11. Whole
    // extra turns of the counter are lost.
    return (now - then) & mask;
}
