// QvSound: sound handles and their playback.
//
// Owns the sound handle type (3) with its records, and the idle soft-sound (4) and music (5)
// types: normal sounds decoded whole into one to ten play buffers, streaming sounds fed through a
// one-second ring (QvSoundStream) by converters (QvSoundConvert) from a decoded image, an encoded
// image or an open file, their loading (also on the load threads, QvASyncLoad), playing, stopping,
// times, volumes, pan and frequency, and their deletion. Plugs into the output device
// (QvSoundDevice) through its handle hooks: the types are set up at the device's start and torn
// down at its stop, the service thread refills the streams, activation changes pause the buffers.
// Uses the handle manager, the file layer, the tracked heap and the log.
#ifndef QV_SOUND_H
#define QV_SOUND_H

#include "QvSoundDevice.h"

#include "../QvHandle.h"
#include "../QvSoundConvert.h"
#include "../QvSoundStream.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

enum {
    SOUND_MAX_BUFFERS = 10,
    SOUND_MAX_STREAM_ITEMS = SOUNDSTREAM_MAX_ITEMS,
    // A normal sound longer than this is streamed instead of decoded whole.
    SOUND_MAX_DECODED_SECONDS = 180,
    SOUND_KIND_NORMAL = 0,
    SOUND_KIND_STREAM = 1,
};

// How stream data is held (PLAYKIND_ and SOUND_LOAD_ values are public: QvLib.h).
// SOUND_LOAD_DECODED: converted to PCM first, kept as a WAVE image in memory; SOUND_LOAD_ENCODED:
// the encoded file in memory, decoded while playing; SOUND_LOAD_FROM_FILE: decoded while playing
// from the open file.

// The load settings, copied from the library's settings at each load.
struct SOUNDLOADSETTINGS {
    int Positioned;              // 0
    int DataType;                // SOUND_LOAD_*; 0
    int ExcludeFlags;            // SOUNDCONV_EXCLUDE_*; 0 = try every converter
    int VorbisBytesPerSample;    // 2
    int AlternativeVorbis;       // 0 (the movie player's sound tracks: 1)
};

// One piece of stream data and what reads it.
struct STREAMITEM {
    int LoopCount;               // plays = LoopCount + 1; -1 for ever
    int DataType;                // SOUND_LOAD_*
    unsigned char *Image;        // owned memory image (a WAVE image or the encoded file), or null
    uint32_t ImageSize;
    STREAM_SOURCE Source;        // over Image, or the open file (SOUND_LOAD_FROM_FILE)
    int SourceOpen;              // 1: the item closes Source
    int64_t LoopStart;           // sample frames (0)
    int64_t LoopEnd;             // sample frames, -1 = none
    SOUNDCONV Conv;
    int ConvValid;
};

struct SOUNDRECORD {
    HANDLE_HEADER Header;
    int Handle;
    int Positioned;

    // Play buffers: a normal sound's one to ten copies, a stream's ring (buffer 0).
    int BufferCount;
    PLAYBUFFER Buffers[SOUND_MAX_BUFFERS];
    int Paused[SOUND_MAX_BUFFERS];
    int WasPlaying[SOUND_MAX_BUFFERS];
    int LastBuffer;              // the buffer played last
    int ResumeBuffer;            // stopped part-way by StopSoundHandle: plays on from there (-1)
    DWORD ResumePosition;        // its byte position then

    HANDLE_LINK SoundLink;       // node in the list of all sounds, which changes under SoundLock
    WAVEFORMATEX Format;         // of the PCM
    int Kind;                    // SOUND_KIND_*
    int PlayType;                // the last play type used

    // Streaming.
    HANDLE_LINK StreamLink;      // node in the list of streaming sounds
    int OnStreamList;
    SOUNDSTREAM Ring;
    STREAMITEM Items[SOUND_MAX_STREAM_ITEMS];
    int ItemCount;

    // A normal sound's PCM.
    uint32_t PcmSize;
    unsigned char *Pcm;
    int *PcmRefCount;

    // Play parameters, applied to every buffer at each play and when set.
    int Volumes[PLAYBUFFER_CHANNELS];   // hundredths of a decibel, -10000 ... 0
    int Pan;                            // -10000 ... 10000
    int Frequency;                      // Hz, 0 = the data's own

    int64_t TotalFrames;
};

//------------------------------------------------------------------------------------------------
// Functions (the public ones are declared in QvLib.h)
//------------------------------------------------------------------------------------------------

// The library's load settings as they are now.
void GetSoundLoadSettings(SOUNDLOADSETTINGS *settings);

// An empty sound handle, or -1.
int NewSoundHandle(int positioned);
// A sound file into a new handle (bufferCount copies, at most 10, for a normal sound). With async
// (and not already on a load thread) the load runs on the load threads and the handle comes back
// at once. shareWith: reserved, -1. The handle, or -1.
int OpenSoundFile(const SOUNDLOADSETTINGS *settings, const char *fileName, int bufferCount, int shareWith,
                  int async);
// A sound file's bytes into an empty handle: a normal sound, or a stream when the settings ask for
// one or the sound lasts more than 180 seconds. The bytes are copied. 0 or -1.
int LoadSoundImage(const SOUNDLOADSETTINGS *settings, int handle, const void *image, uint32_t size,
                   int bufferCount);
// One more piece of stream data (at most three, all of one format, only while stopped). 0 or -1.
int AddStreamFromFile(const SOUNDLOADSETTINGS *settings, const char *fileName, int loopCount, int handle,
                      int dataType, int shareWith);
int AddStreamFromMemory(const SOUNDLOADSETTINGS *settings, const void *image, uint32_t size, int loopCount,
                        int handle, int dataType, int shareWith);

// Streams (SoundLock is taken inside).
int PrepareStream(int handle);
int RefillStream(SOUNDRECORD *record);    // the caller holds SoundLock
int RefillAllStreams(void);
int StopStream(int handle);
int IsStreamPlaying(int handle);

// The record of a ready sound handle, or null.
SOUNDRECORD *GetSoundRecord(int handle);

#endif
