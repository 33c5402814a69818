// QvXAudio2Types: the library's own declarations of the XAudio2 and X3DAudio interfaces it calls.
//
// The MinGW headers carry neither the creation function of XAudio2 2.8 nor the 2.7 engine as the
// COM class creates it, so both engines, the voices, the voice callback and the records they take
// are declared here from their documented binary layout: COM-style interfaces with __stdcall
// methods in slot order, records packed to single bytes. Only the slots the library calls need
// exact arguments; the others keep their places. X3DAudio's functions are __cdecl. Uses Win32.
#ifndef QV_XAUDIO2_TYPES_H
#define QV_XAUDIO2_TYPES_H

#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <objbase.h>

//------------------------------------------------------------------------------------------------
// Constants
//------------------------------------------------------------------------------------------------

enum {
    // As an operation set, this applies a change at once; a nonzero set holds the change back
    // until CommitChanges is called with the same number.
    Q_XAUDIO2_COMMIT_NOW = 0,
    // Zero leaves the channel count of a mastering voice to the engine, which takes it from the
    // output device.
    Q_XAUDIO2_DEFAULT_CHANNELS = 0,
    // A flag for Q_XAUDIO2_BUFFER: no data follows this buffer, so running dry after it is no
    // starvation, and OnStreamEnd is called once it has played.
    Q_XAUDIO2_END_OF_STREAM = 0x40,
    // A flag for a send descriptor. SetOutputFilterParameters needs it on the send whose filter it
    // sets.
    Q_XAUDIO2_SEND_USEFILTER = 0x80,
    // The limit holds per source voice; SubmitSourceBuffer fails when the queue is already full.
    Q_XAUDIO2_MAX_QUEUED_BUFFERS = 64,
    Q_AUDIO_CATEGORY_GAME_EFFECTS = 6,
    // The size of the opaque block that X3DAudioInitialize fills and X3DAudioCalculate reads,
    // passed below as a plain BYTE pointer.
    Q_X3DAUDIO_HANDLE_BYTES = 20,
};
static const UINT32 Q_XAUDIO2_ANY_PROCESSOR = 0xFFFFFFFFu;
// In world units per second, so it suits positions given in metres; another unit needs a scaled
// value.
static const float Q_X3DAUDIO_SPEED_OF_SOUND = 343.5f;

//------------------------------------------------------------------------------------------------
// Records
//------------------------------------------------------------------------------------------------

struct Q_IXAudio2Voice;

#pragma pack(push, 1)
// The engine copies this record on submission but not the samples AudioData points to. Those must
// stay allocated and unchanged until the buffer has finished or been flushed.
struct Q_XAUDIO2_BUFFER {
    UINT32 Flags;
    UINT32 AudioBytes;
    const BYTE *AudioData;
    // The play and loop regions count sample frames, not bytes: in 16-bit stereo, frame 100 starts
    // at byte 400. A PlayLength of 0 plays to the end of the buffer.
    UINT32 PlayBegin;
    UINT32 PlayLength;
    UINT32 LoopBegin;
    UINT32 LoopLength;
    UINT32 LoopCount;
    // Handed back unchanged to the buffer callbacks, which is how they tell one queued buffer from
    // another.
    void *Context;
};

struct Q_XAUDIO2_SEND_DESCRIPTOR {
    UINT32 Flags;
    Q_IXAudio2Voice *OutputVoice;
};

// A null pointer to this record routes a voice to the mastering voice, whereas a record with
// SendCount 0 leaves it without any output.
struct Q_XAUDIO2_VOICE_SENDS {
    UINT32 SendCount;
    Q_XAUDIO2_SEND_DESCRIPTOR *Sends;
};

struct Q_XAUDIO2_EFFECT_DESCRIPTOR {
    // The voice takes its own reference to the effect, so the creator still has to release the one
    // it holds.
    IUnknown *Effect;
    BOOL InitialState;
    UINT32 OutputChannels;
};

struct Q_XAUDIO2_EFFECT_CHAIN {
    UINT32 EffectCount;
    Q_XAUDIO2_EFFECT_DESCRIPTOR *Effects;
};

// Version 2.7's description of an output device.
struct Q_XAUDIO2_DEVICE_DETAILS {
    WCHAR DeviceId[256];
    WCHAR DisplayName[256];
    UINT32 Role;
    // Its channel mask is the 2.7 source of the speaker layout that X3DAudioInitialize wants; with
    // 2.8 the mask comes from GetChannelMask.
    WAVEFORMATEXTENSIBLE OutputFormat;
};
#pragma pack(pop)

// Nine fields of 4 bytes give 36. With 8-byte pointers the sum would be 44, so this check also
// stops a 64-bit build.
static_assert(sizeof(Q_XAUDIO2_BUFFER) == 36, "XAUDIO2_BUFFER is 36 bytes on 32-bit Windows");
static_assert(sizeof(Q_XAUDIO2_SEND_DESCRIPTOR) == 8, "a send descriptor is 8 bytes");
static_assert(sizeof(Q_XAUDIO2_EFFECT_DESCRIPTOR) == 12, "an effect descriptor is 12 bytes");
// Two names of 256 two-byte characters make 1024, the role adds 4 and the wave format 40: 1068 in
// all.
static_assert(sizeof(Q_XAUDIO2_DEVICE_DETAILS) == 1068, "2.7 device details are 1068 bytes");

//------------------------------------------------------------------------------------------------
// Interfaces
//------------------------------------------------------------------------------------------------

// What every voice offers, in slot order; no IUnknown.
struct Q_IXAudio2Voice {
    // Calls go by slot number, so inserting, removing or reordering a method here, or adding a
    // virtual destructor, would send later calls to the wrong function. The parameter is untyped;
    // the record behind it differs between 2.7 and 2.8.
    virtual void __stdcall GetVoiceDetails(void *details) = 0;
    virtual HRESULT __stdcall SetOutputVoices(const Q_XAUDIO2_VOICE_SENDS *sends) = 0;
    virtual HRESULT __stdcall SetEffectChain(const Q_XAUDIO2_EFFECT_CHAIN *chain) = 0;
    virtual HRESULT __stdcall EnableEffect(UINT32 index, UINT32 operationSet) = 0;
    virtual HRESULT __stdcall DisableEffect(UINT32 index, UINT32 operationSet) = 0;
    virtual void __stdcall GetEffectState(UINT32 index, BOOL *enabled) = 0;
    virtual HRESULT __stdcall SetEffectParameters(UINT32 index, const void *parameters, UINT32 size,
                                                  UINT32 operationSet) = 0;
    virtual HRESULT __stdcall GetEffectParameters(UINT32 index, void *parameters, UINT32 size) = 0;
    virtual HRESULT __stdcall SetFilterParameters(const void *parameters, UINT32 operationSet) = 0;
    virtual void __stdcall GetFilterParameters(void *parameters) = 0;
    virtual HRESULT __stdcall SetOutputFilterParameters(Q_IXAudio2Voice *destination, const void *parameters,
                                                        UINT32 operationSet) = 0;
    virtual void __stdcall GetOutputFilterParameters(Q_IXAudio2Voice *destination, void *parameters) = 0;
    virtual HRESULT __stdcall SetVolume(float volume, UINT32 operationSet) = 0;
    virtual void __stdcall GetVolume(float *volume) = 0;
    virtual HRESULT __stdcall SetChannelVolumes(UINT32 channels, const float *volumes, UINT32 operationSet) = 0;
    virtual void __stdcall GetChannelVolumes(UINT32 channels, float *volumes) = 0;
    // The matrix holds sourceChannels * destinationChannels levels, and the level from source s to
    // destination d is at sourceChannels * d + s. From stereo to six speakers that is 12 floats,
    // with source 1 to destination 2 at index 5. A null destination works when the voice has
    // exactly one output.
    virtual HRESULT __stdcall SetOutputMatrix(Q_IXAudio2Voice *destination, UINT32 sourceChannels,
                                              UINT32 destinationChannels, const float *matrix,
                                              UINT32 operationSet) = 0;
    virtual void __stdcall GetOutputMatrix(Q_IXAudio2Voice *destination, UINT32 sourceChannels,
                                           UINT32 destinationChannels, float *matrix) = 0;
    // Voices have no reference count, so this takes the place of Release. It waits for the audio
    // thread to let go of the voice, so calling it from a voice callback can deadlock. A voice
    // that others still send to is not destroyed: source voices go first, then submix voices, then
    // the mastering voice.
    virtual void __stdcall DestroyVoice(void) = 0;
};

// The slots up to the frequency ratio are the same in 2.7 and 2.8 (GetState takes one more
// argument in 2.8, and is not called).
struct Q_IXAudio2SourceVoice : Q_IXAudio2Voice {
    virtual HRESULT __stdcall Start(UINT32 flags, UINT32 operationSet) = 0;
    // Stopping keeps the queued buffers and the play position, so Start resumes from there;
    // emptying the queue takes FlushSourceBuffers as well.
    virtual HRESULT __stdcall Stop(UINT32 flags, UINT32 operationSet) = 0;
    // The second argument is for xWMA data and is null for PCM.
    virtual HRESULT __stdcall SubmitSourceBuffer(const Q_XAUDIO2_BUFFER *buffer, const void *wmaBuffer) = 0;
    virtual HRESULT __stdcall FlushSourceBuffers(void) = 0;
    virtual HRESULT __stdcall Discontinuity(void) = 0;
    virtual HRESULT __stdcall ExitLoop(UINT32 operationSet) = 0;
    // Holds the place of GetState. As the callee removes the arguments under __stdcall, calling it
    // in this form on 2.8 would unbalance the stack: 8 bytes pushed, 12 removed.
    virtual void __stdcall GetStateSlot(void *state) = 0;
    // The ratio is capped by the maxFrequencyRatio given to CreateSourceVoice, so the highest
    // pitch must be known when the voice is created.
    virtual HRESULT __stdcall SetFrequencyRatio(float ratio, UINT32 operationSet) = 0;
    virtual void __stdcall GetFrequencyRatio(float *ratio) = 0;
};

struct Q_IXAudio2SubmixVoice : Q_IXAudio2Voice {};

// 2.7's mastering voice has no slots of its own; 2.8's adds the speaker mask.
struct Q_IXAudio2MasteringVoice : Q_IXAudio2Voice {};
struct Q_IXAudio2MasteringVoice8 : Q_IXAudio2MasteringVoice {
    // This slot follows the 19 common ones. A 2.7 mastering voice ends before it, so the call must
    // not be made through a pointer cast from that type.
    virtual HRESULT __stdcall GetChannelMask(DWORD *mask) = 0;
};

// The voice callback the library implements; no IUnknown.
struct Q_IXAudio2VoiceCallback {
    // The engine calls these methods on its audio thread. They must return quickly without
    // blocking, and data they share with other threads needs synchronisation. The callback object
    // has to outlive the voice it was given to.
    virtual void __stdcall OnVoiceProcessingPassStart(UINT32 bytesRequired) = 0;
    virtual void __stdcall OnVoiceProcessingPassEnd(void) = 0;
    virtual void __stdcall OnStreamEnd(void) = 0;
    virtual void __stdcall OnBufferStart(void *context) = 0;
    virtual void __stdcall OnBufferEnd(void *context) = 0;
    virtual void __stdcall OnLoopEnd(void *context) = 0;
    virtual void __stdcall OnVoiceError(void *context, HRESULT error) = 0;
};

// The engine of version 2.8, from XAudio2Create.
struct Q_IXAudio2_8 : IUnknown {
    // Slot 3, right after IUnknown; in 2.7 the same slot is GetDeviceCount, so the two engine
    // types cannot stand in for one another.
    virtual HRESULT __stdcall RegisterForCallbacks(void *callback) = 0;
    virtual void __stdcall UnregisterForCallbacks(void *callback) = 0;
    virtual HRESULT __stdcall CreateSourceVoice(Q_IXAudio2SourceVoice **voice, const WAVEFORMATEX *format,
                                                UINT32 flags, float maxFrequencyRatio,
                                                Q_IXAudio2VoiceCallback *callback,
                                                const Q_XAUDIO2_VOICE_SENDS *sends,
                                                const Q_XAUDIO2_EFFECT_CHAIN *effects) = 0;
    virtual HRESULT __stdcall CreateSubmixVoice(Q_IXAudio2SubmixVoice **voice, UINT32 channels, UINT32 rate,
                                                UINT32 flags, UINT32 processingStage,
                                                const Q_XAUDIO2_VOICE_SENDS *sends,
                                                const Q_XAUDIO2_EFFECT_CHAIN *effects) = 0;
    // Here the device is named by a string, null meaning the default device, and a stream category
    // ends the list; 2.7 takes a device index and no category.
    virtual HRESULT __stdcall CreateMasteringVoice(Q_IXAudio2MasteringVoice8 **voice, UINT32 channels,
                                                   UINT32 rate, UINT32 flags, LPCWSTR deviceId,
                                                   const Q_XAUDIO2_EFFECT_CHAIN *effects,
                                                   int streamCategory) = 0;
    virtual HRESULT __stdcall StartEngine(void) = 0;
    virtual void __stdcall StopEngine(void) = 0;
    virtual HRESULT __stdcall CommitChanges(UINT32 operationSet) = 0;
    virtual void __stdcall GetPerformanceData(void *data) = 0;
    virtual void __stdcall SetDebugConfiguration(const void *configuration, void *reserved) = 0;
};

// The engine of version 2.7, from its COM class: device queries and Initialize come first.
struct Q_IXAudio2_7 : IUnknown {
    virtual HRESULT __stdcall GetDeviceCount(UINT32 *count) = 0;
    virtual HRESULT __stdcall GetDeviceDetails(UINT32 index, Q_XAUDIO2_DEVICE_DETAILS *details) = 0;
    // Has to succeed before voices are created. 2.8 has no such slot because XAudio2Create takes
    // the flags and the processor itself.
    virtual HRESULT __stdcall Initialize(UINT32 flags, UINT32 processor) = 0;
    virtual HRESULT __stdcall RegisterForCallbacks(void *callback) = 0;
    virtual void __stdcall UnregisterForCallbacks(void *callback) = 0;
    virtual HRESULT __stdcall CreateSourceVoice(Q_IXAudio2SourceVoice **voice, const WAVEFORMATEX *format,
                                                UINT32 flags, float maxFrequencyRatio,
                                                Q_IXAudio2VoiceCallback *callback,
                                                const Q_XAUDIO2_VOICE_SENDS *sends,
                                                const Q_XAUDIO2_EFFECT_CHAIN *effects) = 0;
    virtual HRESULT __stdcall CreateSubmixVoice(Q_IXAudio2SubmixVoice **voice, UINT32 channels, UINT32 rate,
                                                UINT32 flags, UINT32 processingStage,
                                                const Q_XAUDIO2_VOICE_SENDS *sends,
                                                const Q_XAUDIO2_EFFECT_CHAIN *effects) = 0;
    virtual HRESULT __stdcall CreateMasteringVoice(Q_IXAudio2MasteringVoice **voice, UINT32 channels,
                                                   UINT32 rate, UINT32 flags, UINT32 deviceIndex,
                                                   const Q_XAUDIO2_EFFECT_CHAIN *effects) = 0;
    virtual HRESULT __stdcall StartEngine(void) = 0;
    virtual void __stdcall StopEngine(void) = 0;
    virtual HRESULT __stdcall CommitChanges(UINT32 operationSet) = 0;
    virtual void __stdcall GetPerformanceData(void *data) = 0;
    virtual void __stdcall SetDebugConfiguration(const void *configuration, void *reserved) = 0;
};

//------------------------------------------------------------------------------------------------
// Entry points resolved by name
//------------------------------------------------------------------------------------------------

typedef HRESULT(__stdcall *Q_XAUDIO2_CREATE)(Q_IXAudio2_8 **engine, UINT32 flags, UINT32 processor);
// The effect comes back with one reference that belongs to the caller; it goes into a
// Q_XAUDIO2_EFFECT_DESCRIPTOR.
typedef HRESULT(__stdcall *Q_CREATE_AUDIO_EFFECT)(IUnknown **effect);
// The caller supplies instance with room for Q_X3DAUDIO_HANDLE_BYTES. It must be filled by this
// call before any calculation, and again if the speaker mask changes.
typedef void(__cdecl *Q_X3DAUDIO_INITIALIZE)(UINT32 speakerMask, float speedOfSound, BYTE *instance);
// The settings record carries pointers to arrays the caller allocates, such as the level matrix,
// which must be large enough for the channel counts stated in it.
typedef void(__cdecl *Q_X3DAUDIO_CALCULATE)(const BYTE *instance, const void *listener, const void *emitter,
                                            UINT32 flags, void *settings);

#endif
