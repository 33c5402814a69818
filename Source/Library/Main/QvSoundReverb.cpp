// QvSoundReverb: the reverb presets of positioned sounds, in the layouts of both XAudio2 versions.
//
// The presets are the published I3DL2 environments (wet-dry mix 100 first); the conversion is the
// published I3DL2-to-native rule of the XAudio2 reverb: room levels become decibels, the high-
// frequency decay ratio picks the equaliser gains, delays become milliseconds within the effect's
// limits.
#include "QvSoundReverb.h"

#include <cmath>
#include <cstring>

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

static const REVERB_I3DL2_PARAMETERS ReverbPresets[REVERB_PRESET_COUNT] = {
    {100, -10000, 0, 0.0f, 1.00f, 0.50f, -10000, 0.020f, -10000, 0.040f, 100.0f, 100.0f, 5000.0f},  // default
    {100, -1000, -100, 0.0f, 1.49f, 0.83f, -2602, 0.007f, 200, 0.011f, 100.0f, 100.0f, 5000.0f},    // generic
    {100, -1000, -6000, 0.0f, 0.17f, 0.10f, -1204, 0.001f, 207, 0.002f, 100.0f, 100.0f, 5000.0f},   // padded cell
    {100, -1000, -454, 0.0f, 0.40f, 0.83f, -1646, 0.002f, 53, 0.003f, 100.0f, 100.0f, 5000.0f},     // room
    {100, -1000, -1200, 0.0f, 1.49f, 0.54f, -370, 0.007f, 1030, 0.011f, 100.0f, 60.0f, 5000.0f},    // bathroom
    {100, -1000, -6000, 0.0f, 0.50f, 0.10f, -1376, 0.003f, -1104, 0.004f, 100.0f, 100.0f, 5000.0f}, // living room
    {100, -1000, -300, 0.0f, 2.31f, 0.64f, -711, 0.012f, 83, 0.017f, 100.0f, 100.0f, 5000.0f},      // stone room
    {100, -1000, -476, 0.0f, 4.32f, 0.59f, -789, 0.020f, -289, 0.030f, 100.0f, 100.0f, 5000.0f},    // auditorium
    {100, -1000, -500, 0.0f, 3.92f, 0.70f, -1230, 0.020f, -2, 0.029f, 100.0f, 100.0f, 5000.0f},     // concert hall
    {100, -1000, 0, 0.0f, 2.91f, 1.30f, -602, 0.015f, -302, 0.022f, 100.0f, 100.0f, 5000.0f},       // cave
    {100, -1000, -698, 0.0f, 7.24f, 0.33f, -1166, 0.020f, 16, 0.030f, 100.0f, 100.0f, 5000.0f},     // arena
    {100, -1000, -1000, 0.0f, 10.05f, 0.23f, -602, 0.020f, 198, 0.030f, 100.0f, 100.0f, 5000.0f},   // hangar
    {100, -1000, -4000, 0.0f, 0.30f, 0.10f, -1831, 0.002f, -1630, 0.030f, 100.0f, 100.0f, 5000.0f}, // carpeted hallway
    {100, -1000, -300, 0.0f, 1.49f, 0.59f, -1219, 0.007f, 441, 0.011f, 100.0f, 100.0f, 5000.0f},    // hallway
    {100, -1000, -237, 0.0f, 2.70f, 0.79f, -1214, 0.013f, 395, 0.020f, 100.0f, 100.0f, 5000.0f},    // stone corridor
    {100, -1000, -270, 0.0f, 1.49f, 0.86f, -1204, 0.007f, -4, 0.011f, 100.0f, 100.0f, 5000.0f},     // alley
    {100, -1000, -3300, 0.0f, 1.49f, 0.54f, -2560, 0.162f, -613, 0.088f, 79.0f, 100.0f, 5000.0f},   // forest
    {100, -1000, -800, 0.0f, 1.49f, 0.67f, -2273, 0.007f, -2217, 0.011f, 50.0f, 100.0f, 5000.0f},   // city
    {100, -1000, -2500, 0.0f, 1.49f, 0.21f, -2780, 0.300f, -2014, 0.100f, 27.0f, 100.0f, 5000.0f},  // mountains
    {100, -1000, -1000, 0.0f, 1.49f, 0.83f, -10000, 0.061f, 500, 0.025f, 100.0f, 100.0f, 5000.0f},  // quarry
    {100, -1000, -2000, 0.0f, 1.49f, 0.50f, -2466, 0.179f, -2514, 0.100f, 21.0f, 100.0f, 5000.0f},  // plain
    {100, -1000, 0, 0.0f, 1.65f, 1.50f, -1363, 0.008f, -1153, 0.012f, 100.0f, 100.0f, 5000.0f},     // parking lot
    {100, -1000, -1000, 0.0f, 2.81f, 0.14f, 429, 0.014f, 648, 0.021f, 80.0f, 60.0f, 5000.0f},       // sewer pipe
    {100, -1000, -4000, 0.0f, 1.49f, 0.10f, -449, 0.007f, 1700, 0.011f, 100.0f, 100.0f, 5000.0f},   // underwater
    {100, -1000, -600, 0.0f, 1.10f, 0.83f, -400, 0.005f, 500, 0.010f, 100.0f, 100.0f, 5000.0f},     // small room
    {100, -1000, -600, 0.0f, 1.30f, 0.83f, -1000, 0.010f, -200, 0.020f, 100.0f, 100.0f, 5000.0f},   // medium room
    {100, -1000, -600, 0.0f, 1.50f, 0.83f, -1600, 0.020f, -1000, 0.040f, 100.0f, 100.0f, 5000.0f},  // large room
    {100, -1000, -600, 0.0f, 1.80f, 0.70f, -1300, 0.015f, -800, 0.030f, 100.0f, 100.0f, 5000.0f},   // medium hall
    {100, -1000, -600, 0.0f, 1.80f, 0.70f, -2000, 0.030f, -1400, 0.060f, 100.0f, 100.0f, 5000.0f},  // large hall
    {100, -1000, -200, 0.0f, 1.30f, 0.90f, 0, 0.002f, 0, 0.010f, 100.0f, 75.0f, 5000.0f},           // plate
};

// The effect's fixed values and limits.
enum {
    REVERB_REAR_DELAY_7POINT1 = 20,
    REVERB_DEFAULT_POSITION = 6,
    REVERB_DEFAULT_POSITION_MATRIX = 27,
    REVERB_LOW_EQ_CUTOFF = 4,
    REVERB_HIGH_EQ_CUTOFF = 6,
    // Both delay limits are exclusive: ConvertDelays delivers at most one millisecond less, 299
    // here and 84 for the reverb delay.
    REVERB_MAX_REFLECTIONS_DELAY = 300,
    REVERB_MAX_REVERB_DELAY = 85,
};
static const float REVERB_ROOM_SIZE = 100.0f;

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

// The equaliser gain (0-8, 8 flat) that a decay ratio's quarter-decades step to.
static uint8_t EqualiserGainOfRatio(double quarterDecades)
{
    // The cast drops the fraction towards zero, so a step counts only once it is complete: a ratio
    // of 0.50 gives about -1.2 quarter-decades, index -1 and gain 7, while 0.83 gives about -0.3,
    // index 0 and the flat gain 8.
    int index = (int)quarterDecades;
    // Eight steps, a ratio of one hundredth, reach gain 0; the floor keeps smaller ratios from
    // wrapping round in the unsigned result.
    if (index < -8) index = -8;
    return (uint8_t)(index < 0 ? index + 8 : 8);
}

// The decay ratio compares the high-frequency decay time with DecayTime. The native time is set to
// the longer of the two, and the equaliser gain of the band that dies away sooner is lowered, the
// other staying flat at 8.
static void ConvertDecay(const REVERB_I3DL2_PARAMETERS *source, REVERB_NATIVE_PARAMETERS_27 *native)
{
    if (source->DecayHFRatio >= 1.0f) {
        // The minus sign makes the argument zero or negative, as EqualiserGainOfRatio expects: a
        // ratio of 2 gives about -1.2 and a low gain of 7.
        native->LowEQGain = EqualiserGainOfRatio(-4.0 * std::log10((double)source->DecayHFRatio));
        native->HighEQGain = 8;
        // Here the high frequencies last longer, so their time becomes the base: the cave preset's
        // 2.91 s at ratio 1.30 gives about 3.78 s.
        native->DecayTime = source->DecayTime * source->DecayHFRatio;
    } else {
        native->LowEQGain = 8;
        // The logarithm of a ratio below 1 is already negative, so no sign change is needed: 0.23
        // gives about -2.6 and a high gain of 6.
        native->HighEQGain = EqualiserGainOfRatio(4.0 * std::log10((double)source->DecayHFRatio));
        native->DecayTime = source->DecayTime;
    }
}

static void ConvertDelays(const REVERB_I3DL2_PARAMETERS *source, REVERB_NATIVE_PARAMETERS_27 *native)
{
    // Seconds become milliseconds, limited while still floating point so that the integer casts
    // below only see values in range. The result lies between 1 and 299; the mountains preset's
    // 0.300 s hits the upper limit and becomes 299.
    float reflections = source->ReflectionsDelay * 1000.0f;
    if (reflections >= REVERB_MAX_REFLECTIONS_DELAY) reflections = (float)(REVERB_MAX_REFLECTIONS_DELAY - 1);
    else if (reflections <= 1) reflections = 1;
    native->ReflectionsDelay = (uint32_t)reflections;
    float reverb = source->ReverbDelay * 1000.0f;
    // The native field is a single byte, so the limit has to come before the cast. The forest
    // preset's 0.088 s and the plain preset's 0.100 s both end up as 84. Unlike the reflections
    // delay, this one may be 0.
    if (reverb >= REVERB_MAX_REVERB_DELAY) reverb = (float)(REVERB_MAX_REVERB_DELAY - 1);
    if (reverb < 0) reverb = 0;
    native->ReverbDelay = (uint8_t)reverb;
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

const REVERB_I3DL2_PARAMETERS *GetReverbPreset(int index)
{
    // An index outside the table gives null, so callers have to check before converting. Otherwise
    // the pointer leads into the constant table: it stays valid for the whole run and is not to be
    // freed.
    if (index < 0 || index >= REVERB_PRESET_COUNT) return nullptr;
    return &ReverbPresets[index];
}

void ConvertI3DL2ToNative(const REVERB_I3DL2_PARAMETERS *source, REVERB_NATIVE_PARAMETERS_27 *native)
{
    // The whole record is cleared first, so nothing the caller had in it survives; this has to
    // stay ahead of the assignments.
    memset(native, 0, sizeof(*native));
    // The room roll-off factor has no native counterpart; these have no I3DL2 one.
    native->RearDelay = REVERB_REAR_DELAY_7POINT1;
    // Left and right get the same position values, so the conversion itself favours neither side.
    native->PositionLeft = REVERB_DEFAULT_POSITION;
    native->PositionRight = REVERB_DEFAULT_POSITION;
    native->PositionMatrixLeft = REVERB_DEFAULT_POSITION_MATRIX;
    native->PositionMatrixRight = REVERB_DEFAULT_POSITION_MATRIX;
    native->RoomSize = REVERB_ROOM_SIZE;
    native->LowEQCutoff = REVERB_LOW_EQ_CUTOFF;
    native->HighEQCutoff = REVERB_HIGH_EQ_CUTOFF;

    // Levels come as hundredths of a decibel in integers. Casting before the division keeps the
    // fraction: the generic preset's Reflections of -2602 become -26.02 dB, where an integer
    // division would give -26.
    native->RoomFilterMain = (float)source->Room / 100.0f;
    native->RoomFilterHF = (float)source->RoomHF / 100.0f;
    ConvertDecay(source, native);
    ConvertDelays(source, native);
    native->ReflectionsGain = (float)source->Reflections / 100.0f;
    native->ReverbGain = (float)source->Reverb / 100.0f;
    // Scales a percentage to the native 0-15 steps and drops the fraction: 100 gives 15, 79 gives
    // 11 (from 11.85) and 50 gives 7.
    native->EarlyDiffusion = (uint8_t)(15.0f * source->Diffusion / 100.0f);
    // The source has a single diffusion value, so it serves both the early reflections and the
    // late reverberation.
    native->LateDiffusion = native->EarlyDiffusion;
    // Density, reference frequency and wet-dry mix use the same units on both sides and are passed
    // on unscaled.
    native->Density = source->Density;
    native->RoomFilterFreq = source->HFReference;
    native->WetDryMix = source->WetDryMix;
}

void ConvertI3DL2ToNative28(const REVERB_I3DL2_PARAMETERS *source, REVERB_NATIVE_PARAMETERS_28 *native)
{
    // The newer layout holds the older one as its Common part, so one conversion serves both and a
    // change to it reaches both versions.
    ConvertI3DL2ToNative(source, &native->Common);
    // The clearing inside ConvertI3DL2ToNative covers Common alone, so this field needs its own
    // assignment or it would keep whatever the caller's memory held. Zero leaves the late
    // reverberation on.
    native->DisableLateField = 0;
}
