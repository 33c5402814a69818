// QvSoundDevice: the sound output device and its play buffers.
//
// Owns the output engine (XAudio2 2.8 from its DLL, XAudio2 2.7 through COM, else DirectSound),
// the PLAYBUFFER abstraction that sound handles play through, SoundLock, the sound service thread
// (every 10 ms; on one processor the message pump runs its steps), and pausing all sound on
// activation changes. The sound handles plug into it through SoundHandleHooks. Uses QvSystemApi
// (DLLs, COM, library threads, the traced lock), QvSystemInfo (processor count), the level and
// reverb arithmetic (QvSoundLevel, QvSoundReverb), the tracked heap and the log.
#ifndef QV_SOUND_DEVICE_H
#define QV_SOUND_DEVICE_H

#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <dsound.h>

#include "../QvPlatform.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

struct Q_IXAudio2SourceVoice;
struct Q_IXAudio2SubmixVoice;
struct SOUNDBUFFER_CALLBACK;

enum {
    SOUND_BACKEND_XAUDIO2 = 0,
    SOUND_BACKEND_DIRECTSOUND = 1,
    PLAYBUFFER_CHANNELS = 8,               // channel volumes kept per buffer
    PLAYBUFFER_REVERB_BYTES = 56,          // the larger of the two native reverb layouts
    PLAYBUFFER_PIECE_SLOTS = 64,           // pieces one XAudio2 voice may have queued
};

// The data of an XAudio2 play buffer, shared by its duplicates: the last release frees it.
struct PCMBLOCK {
    int RefCount;
    int Size;                  // bytes of Data
    unsigned char *Data;       // 16-byte aligned inside Allocation
    unsigned char *StereoCopy; // a mono sound's data as two channels (2 x Size bytes), or null
    void *Allocation;
};

// One queued piece of an XAudio2 voice: where it ends and whether it is the sound's last.
struct PLAYBUFFER_PIECE {
    int EndFrame;
    int Last;
};

// One playable buffer. The fields down to Positioned are the buffer as sound handles see it; the
// feeding state after them belongs to the XAudio2 voice callback.
struct PLAYBUFFER {
    int Valid;
    union {
        IDirectSoundBuffer *Sound;           // DirectSound
        Q_IXAudio2SourceVoice *Voice;        // XAudio2
    } DeviceBuffer;
    Q_IXAudio2SubmixVoice *ReverbVoice;      // positioned sounds only, else null
    IUnknown *ReverbEffect;
    SOUNDBUFFER_CALLBACK *Callback;
    unsigned char ReverbParameters[PLAYBUFFER_REVERB_BYTES];
    int Pan;                                  // -10000 (left) ... 10000 (right)
    int ChannelVolumes[PLAYBUFFER_CHANNELS];  // hundredths of a decibel, -10000 ... 0
    int Frequency;                            // Hz, -1 = the data's own rate
    int Length;                               // sample frames of the data
    WAVEFORMATEX Format;                      // of the data (a mono sound stays mono here)
    PCMBLOCK *Block;                          // XAudio2
    volatile LONG Playing;                    // XAudio2: kept by the library
    volatile LONG PlayPosition;               // XAudio2: frame the voice has played up to
    volatile LONG SubmitPosition;             // XAudio2: frame up to which data was queued
    int Loop;
    int ChannelCount;                         // of the voice (a mono sound plays through two)
    int ReverbTailState;                      // 0 idle, 1 just stopped, 2 counting
    DWORD ReverbStopTime;
    int Positioned;

    // XAudio2 feeding: pieces queued and not yet ended, by sequence number.
    PLAYBUFFER_PIECE Pieces[PLAYBUFFER_PIECE_SLOTS];
    DWORD NextPiece;          // sequence number of the next piece submitted
    DWORD FirstLivePiece;     // pieces before it were flushed: their ends are ignored
    volatile LONG AllSubmitted;  // the non-looping sound's last piece is queued
    int VoiceBlockAlign;      // bytes per frame of what the voice is fed
    PLAYBUFFER *NextReverb;   // list of buffers with a reverb voice
};

// Called for every play buffer of every sound handle, with the handle's pause marks of it.
typedef void (*PLAYBUFFER_VISIT)(PLAYBUFFER *buffer, int *paused, int *wasPlaying, int pause);

// What the sound handles provide; any entry may be null.
struct SOUND_HANDLE_HOOKS {
    void (*StartHandles)(void);   // the sound handle types and lists, at the end of start-up
    void (*StopHandles)(void);    // deletes every sound handle and tears the types down
    void (*ServiceStep)(void);    // refills the playing streams; runs under SoundLock
    void (*ForEachBuffer)(PLAYBUFFER_VISIT visit, int pause);  // under SoundLock
};

// The output device's state; written by start-up and shut-down.
struct SOUND_DEVICE {
    int Initialised;
    int Backend;                 // SOUND_BACKEND_* in use (fixed while initialised)
    int RequestedBackend;        // the setting: SOUND_BACKEND_XAUDIO2 tries XAudio2 first
    int XAudio2Version;          // 8 or 7 while XAudio2 is in use
    int OutputRate;              // Hz; 0 (the setting's default) is 44100
    DWORD ChannelMask;
    int ChannelCount;
    volatile LONG ServiceControl;  // 0 run, 1 stop requested, 2 stopped
    int ServiceThreadRunning;
    int ServiceThreadDisabled;     // the message pump serves sound even on several processors
};

extern SOUND_DEVICE SoundDevice;
extern SOUND_HANDLE_HOOKS SoundHandleHooks;
// Guards sound handles, play buffers and stream state.
extern TRACED_LOCK SoundLock;

//------------------------------------------------------------------------------------------------
// Functions: the device
//------------------------------------------------------------------------------------------------

// 0, also when already started; -1 when no output could be opened (sound is then unavailable).
int StartSoundSystem(void);
// 0; -1 when not started.
int StopSoundSystem(void);
// What the service thread does every 10 ms; the message pump calls it on every pass and it works
// only while no service thread runs (one processor).
void ServeSoundFromMessagePump(void);
// Pauses (1) or resumes (0) every sound handle's play buffers.
int PauseAllSounds(int pause);

//------------------------------------------------------------------------------------------------
// Functions: play buffers (0 or -1 each)
//------------------------------------------------------------------------------------------------

// description: size, flags, byte count, format. With a source, the new buffer shares the source's
// data and takes its format, volumes, pan and frequency.
int PlayBufferCreate(PLAYBUFFER *buffer, const DSBUFFERDESC *description, PLAYBUFFER *source,
                     int positioned);
int PlayBufferRelease(PLAYBUFFER *buffer);
int PlayBufferPlay(int loop, PLAYBUFFER *buffer);
int PlayBufferStop(PLAYBUFFER *buffer, int alsoReverb);
int PlayBufferIsPlaying(PLAYBUFFER *buffer, int *flag);
// Byte range of the data; one that passes the end comes in two parts, the second from the start.
int PlayBufferLock(DWORD offset, PLAYBUFFER *buffer, DWORD bytes, void **part1, DWORD *size1,
                   void **part2, DWORD *size2);
int PlayBufferUnlock(DWORD size2, void *part1, DWORD size1, PLAYBUFFER *buffer, void *part2);
// 1 when the two buffers play the same data (XAudio2's duplicates share their source's block), so
// that filling one fills both; 0 when each holds its own (DirectSound's).
int PlayBufferSharesData(const PLAYBUFFER *a, const PLAYBUFFER *b);
// 0 Hz: the data's own rate.
int PlayBufferSetFrequency(PLAYBUFFER *buffer, int hz);
// channel 0-7, volume -10000 ... 0; sent to the device by PlayBufferApplyVolume.
int PlayBufferSetChannelVolume(PLAYBUFFER *buffer, int volume, int channel);
int PlayBufferSetPan(PLAYBUFFER *buffer, int pan);
int PlayBufferApplyVolume(PLAYBUFFER *buffer);
// Byte positions in the data.
int PlayBufferGetPosition(PLAYBUFFER *buffer, DWORD *writeOut, DWORD *playOut);
int PlayBufferSetPosition(DWORD bytes, PLAYBUFFER *buffer);
// Turns a stopped positioned sound's reverb off once its tail has sounded (3 s).
int PlayBufferReverbTail(PLAYBUFFER *buffer);
// The step PauseAllSounds runs for each buffer of each sound handle.
void PlayBufferPause(PLAYBUFFER *buffer, int *paused, int *wasPlaying, int pause);

#endif
