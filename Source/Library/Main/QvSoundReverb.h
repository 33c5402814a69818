// QvSoundReverb: the reverb presets of positioned sounds, in the layouts of both XAudio2 versions.
//
// Owns the 30 standard I3DL2 environment presets, their conversion to the native parameters of
// the XAudio2 reverb effect, and the two native layouts (52 bytes for version 2.7, 56 bytes for
// 2.8, which adds DisableLateField). Uses nothing but the C library.
#ifndef QV_SOUND_REVERB_H
#define QV_SOUND_REVERB_H

#include <cstdint>

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

enum { REVERB_PRESET_COUNT = 30 };

#pragma pack(push, 1)
// An I3DL2 environment: levels in hundredths of a decibel, times in seconds.
struct REVERB_I3DL2_PARAMETERS {
    float WetDryMix;
    int32_t Room;
    int32_t RoomHF;
    float RoomRolloffFactor;
    float DecayTime;
    float DecayHFRatio;
    int32_t Reflections;
    float ReflectionsDelay;
    int32_t Reverb;
    float ReverbDelay;
    float Diffusion;
    float Density;
    float HFReference;
};

// The reverb effect's own parameters as version 2.7 takes them.
struct REVERB_NATIVE_PARAMETERS_27 {
    float WetDryMix;
    uint32_t ReflectionsDelay;
    uint8_t ReverbDelay;
    uint8_t RearDelay;
    uint8_t PositionLeft;
    uint8_t PositionRight;
    uint8_t PositionMatrixLeft;
    uint8_t PositionMatrixRight;
    uint8_t EarlyDiffusion;
    uint8_t LateDiffusion;
    uint8_t LowEQGain;
    uint8_t LowEQCutoff;
    uint8_t HighEQGain;
    uint8_t HighEQCutoff;
    float RoomFilterFreq;
    float RoomFilterMain;
    float RoomFilterHF;
    float ReflectionsGain;
    float ReverbGain;
    float DecayTime;
    float Density;
    float RoomSize;
};

// Version 2.8: the same, then DisableLateField.
struct REVERB_NATIVE_PARAMETERS_28 {
    REVERB_NATIVE_PARAMETERS_27 Common;
    int32_t DisableLateField;
};
#pragma pack(pop)

static_assert(sizeof(REVERB_I3DL2_PARAMETERS) == 52, "I3DL2 parameters are 13 values of 4 bytes");
static_assert(sizeof(REVERB_NATIVE_PARAMETERS_27) == 52, "the 2.7 reverb layout is 52 bytes");
static_assert(sizeof(REVERB_NATIVE_PARAMETERS_28) == 56, "the 2.8 reverb layout is 56 bytes");

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

// The preset of this index (0 the default environment ... 29 plate), or null outside 0-29.
const REVERB_I3DL2_PARAMETERS *GetReverbPreset(int index);

// The native parameters of an I3DL2 environment, for a 7.1 reverb (rear delay 20 ms).
void ConvertI3DL2ToNative(const REVERB_I3DL2_PARAMETERS *source, REVERB_NATIVE_PARAMETERS_27 *native);
void ConvertI3DL2ToNative28(const REVERB_I3DL2_PARAMETERS *source, REVERB_NATIVE_PARAMETERS_28 *native);

#endif
