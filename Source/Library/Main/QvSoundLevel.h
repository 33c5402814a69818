// QvSoundLevel: the arithmetic of play buffers that needs no device.
//
// Owns the mapping of channel volumes and pan (hundredths of a decibel) to XAudio2 channel gains
// and to DirectSound's volume and pan, the split of a byte range of a buffer at its end, the
// pieces an XAudio2 voice is fed in, the copy of mono samples into two channels, and the elapsed
// time over a wrapping millisecond counter. Uses nothing but the C library.
#ifndef QV_SOUND_LEVEL_H
#define QV_SOUND_LEVEL_H

#include <cstddef>
#include <cstdint>

//------------------------------------------------------------------------------------------------
// Levels
//------------------------------------------------------------------------------------------------

enum {
    SOUND_VOLUME_SILENT = -10000,   // hundredths of a decibel
    SOUND_PAN_LEFT = -10000,
    SOUND_PAN_RIGHT = 10000,
    SOUND_LEVEL_CHANNELS = 8,
};

int ClampSoundVolume(int volume);
int ClampSoundPan(int pan);

// Amplitude factors of the eight channel volumes; for at most two channels a pan to the left
// lowers the right channel by -pan hundredths of a decibel, a pan to the right the left one. A
// channel at -10000 or below is silent (factor 0).
void ComputeChannelGains(const int volumes[SOUND_LEVEL_CHANNELS], int pan, int channelCount,
                         float gains[SOUND_LEVEL_CHANNELS]);

// DirectSound's volume and pan that give its two channels the attenuations ComputeChannelGains
// gives them: volume is the louder channel's level, pan the difference, both clamped to the
// device's range.
void ComputeDirectSoundLevels(int leftVolume, int rightVolume, int pan, int *volumeOut, int *panOut);

//------------------------------------------------------------------------------------------------
// Ranges and pieces
//------------------------------------------------------------------------------------------------

// A range of bytes from offset in a buffer of size bytes, wrapping to the start: the first part's
// size and the second's (from byte 0). -1 when offset is not inside the buffer or bytes is 0 or
// more than the buffer holds.
int SplitBufferRange(uint32_t offset, uint32_t bytes, uint32_t size, uint32_t *firstSize,
                     uint32_t *secondSize);

// The next piece to queue on a voice that has queued data up to frame submit of length frames:
// *start and *frames, and *last when it is the final piece of a sound that does not loop. A
// looping sound continues at frame 0. The piece is at most maxFrames long and no longer than
// framesNeeded. 0, or -1 when nothing is to be queued (nothing needed, or the sound's end queued).
int PlanVoicePiece(int submit, int length, int loop, int maxFrames, int framesNeeded, int *start,
                   int *frames, int *last);

// Frames a voice asks for when it reports bytes needed, in whole frames of blockAlign bytes.
int FramesForBytes(uint32_t bytes, int blockAlign);

// Copies whole mono samples of bytesPerSample bytes (1, 2, 3 or 4) into left-right pairs: bytes of
// mono input give 2 x bytes of output. A partial sample at the end is left out.
void DuplicateMonoSamples(const unsigned char *mono, unsigned char *stereo, size_t bytes,
                          int bytesPerSample);

//------------------------------------------------------------------------------------------------
// Time
//------------------------------------------------------------------------------------------------

// Milliseconds from then to now on a counter that wraps at 2^bits (1-32).
uint32_t ElapsedOnWrappingCounter(uint32_t now, uint32_t then, int bits);

#endif
