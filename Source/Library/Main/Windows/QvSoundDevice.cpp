// QvSoundDevice: the sound output device and its play buffers.
//
// Both back ends behave the same to a sound handle: a buffer plays to its last sample, a stopped
// buffer resumes where it stopped, a buffer that ended by itself reads position 0 and plays again
// from the start, and a volume and pan give the same channel levels. XAudio2 voices are fed from
// the play buffer's data in pieces of a sixtieth of a second by their callback, on XAudio2's own
// thread; the callback and the main thread share the feeding state under FeedLock, which is never
// held while calling a voice's method other than SubmitSourceBuffer, so XAudio2's own locks
// cannot close a cycle with it.
#include "QvSoundDevice.h"

#include <new>

#include "../QvLog.h"
#include "../QvMemory.h"
#include "../QvSoundLevel.h"
#include "../QvSoundReverb.h"
#include "../QvLib.h"
#include "QvLibrary.h"
#include "QvSystemApi.h"
#include "QvSystemInfo.h"
#include "QvXAudio2Types.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// The voice callback of one play buffer.
struct SOUNDBUFFER_CALLBACK : Q_IXAudio2VoiceCallback {
    // Not owned. The voice's callbacks reach their play buffer through this pointer, so a
    // PLAYBUFFER must stay at the same address from its creation to its release.
    PLAYBUFFER *Buffer;
    // XAudio2 calls this just before each processing pass reads data, so pieces queued here are
    // still in time for that pass.
    void __stdcall OnVoiceProcessingPassStart(UINT32 bytesRequired) override;
    void __stdcall OnVoiceProcessingPassEnd(void) override {}
    void __stdcall OnStreamEnd(void) override {}
    void __stdcall OnBufferStart(void *) override {}
    void __stdcall OnBufferEnd(void *context) override;
    void __stdcall OnLoopEnd(void *) override {}
    void __stdcall OnVoiceError(void *, HRESULT) override {}
};

// The engines and what came with them.
struct SOUND_OUTPUT {
    // At most one of the two engines is set. The helpers below test Engine8 first and otherwise
    // take Engine7 as present, so they may run only while XAudio2 is up.
    Q_IXAudio2_8 *Engine8;
    Q_IXAudio2_7 *Engine7;
    Q_IXAudio2MasteringVoice *Master;
    HMODULE XAudio2Module;
    HMODULE X3DAudioModule;
    Q_XAUDIO2_CREATE XAudio2Create;
    Q_CREATE_AUDIO_EFFECT CreateAudioVolumeMeter;
    Q_CREATE_AUDIO_EFFECT CreateAudioReverb;
    Q_X3DAUDIO_INITIALIZE X3DAudioInitialize;
    Q_X3DAUDIO_CALCULATE X3DAudioCalculate;
    // Filled by StartXAudio2 from the channel mask, and only when X3DAudioInitialize was found.
    BYTE X3DInstance[Q_X3DAUDIO_HANDLE_BYTES];
    IDirectSound *DirectSound;
    IDirectSoundBuffer *Primary;
    IDirectSoundBuffer *Silent;
    THREAD_RECORD ServiceThread;
    // Guards the piece queue and the positions between the voice callbacks and
    // PlayBufferSetPosition.
    CRITICAL_SECTION FeedLock;
    int LocksReady;
    // Head of a list linked through NextReverb, holding the buffers that have a reverb voice. It
    // is read and changed under SoundLock.
    PLAYBUFFER *ReverbBuffers;
    // Only the table of the running engine version is filled. ReverbPreset picks between the two.
    REVERB_NATIVE_PARAMETERS_27 Presets27[REVERB_PRESET_COUNT];
    REVERB_NATIVE_PARAMETERS_28 Presets28[REVERB_PRESET_COUNT];
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

SOUND_DEVICE SoundDevice;
// Each hook may be null and is tested before its call, so the device can also run without sound
// handles.
SOUND_HANDLE_HOOKS SoundHandleHooks;
// Held around the service steps, the pausing of all buffers and changes to the reverb list.
// PrepareLocks must have run before its first use.
TRACED_LOCK SoundLock;

static SOUND_OUTPUT Output;

// The class ids of version 2.7's engine (release and debug builds) and reverb, its interface id.
static const GUID ClassXAudio27 = {0x5a508685, 0xa254, 0x4fba, {0x9b, 0x82, 0x9a, 0x24, 0xb0, 0x03, 0x06, 0xaf}};
static const GUID ClassXAudio27Debug = {0xdb05ea35, 0x0329, 0x4d4b, {0xa5, 0x3a, 0x6d, 0xea, 0xd0, 0x3d, 0x38, 0x52}};
static const GUID InterfaceXAudio27 = {0x8bcf1f58, 0x9fe7, 0x4583, {0x8a, 0xc6, 0xe2, 0xad, 0xc4, 0x65, 0xc8, 0xbb}};
static const GUID ClassAudioReverb27 = {0x6a93130e, 0x1d53, 0x41d1, {0xa9, 0xcf, 0xe7, 0x58, 0x80, 0x0b, 0xb1, 0x79}};

// The pause between two service steps, so the real period is this plus the time the steps take.
static const int SERVICE_INTERVAL_MS = 10;
// How long the reverb effect stays on after a sound has stopped, so that its echo can fade out.
static const DWORD REVERB_TAIL_MS = 3000;
// 100 frames of 16-bit stereo, about 2.3 ms at 44100 Hz. The content is silence, so a short loop
// does as well as a long one.
static const int SILENT_BUFFER_BYTES = 400;

//------------------------------------------------------------------------------------------------
// Internal functions: feeding XAudio2 voices
//------------------------------------------------------------------------------------------------

static int IsXAudio2(void) { return SoundDevice.Backend == SOUND_BACKEND_XAUDIO2; }

static void EnterFeed(void) { EnterCriticalSection(&Output.FeedLock); }
static void LeaveFeed(void) { LeaveCriticalSection(&Output.FeedLock); }

// The two-channel copy exists only for a mono sound on a two-channel voice. VoiceBlockAlign is
// doubled along with it, so a frame number means the same moment in either block.
static const unsigned char *VoiceData(const PLAYBUFFER *buffer)
{
    return buffer->Block->StereoCopy != nullptr ? buffer->Block->StereoCopy : buffer->Block->Data;
}

// Queues one piece; 0, or -1 when the voice took nothing.
static int SubmitPiece(PLAYBUFFER *buffer, int start, int frames, int last)
{
    // Sequence numbers only grow, and their unsigned difference is the number of pieces still
    // queued, also across a wrap to 0. With every slot taken, a further piece would overwrite the
    // record of one that has not ended yet.
    if (buffer->NextPiece - buffer->FirstLivePiece >= (DWORD)PLAYBUFFER_PIECE_SLOTS) return -1;
    Q_XAUDIO2_BUFFER piece = {};
    piece.Flags = last ? Q_XAUDIO2_END_OF_STREAM : 0;
    piece.AudioBytes = (UINT32)frames * (UINT32)buffer->VoiceBlockAlign;
    piece.AudioData = VoiceData(buffer) + (size_t)start * (size_t)buffer->VoiceBlockAlign;
    // The sequence number travels with the piece and comes back in OnBufferEnd, which finds the
    // record by it.
    piece.Context = (void *)(uintptr_t)buffer->NextPiece;
    // A refused piece leaves the counters and positions untouched, so the next pass tries the same
    // frames again. Both callers of the queue state hold FeedLock, so no end callback can look at
    // the slot before its record is written below.
    if (FAILED(buffer->DeviceBuffer.Voice->SubmitSourceBuffer(&piece, nullptr))) return -1;
    PLAYBUFFER_PIECE *record = &buffer->Pieces[buffer->NextPiece % PLAYBUFFER_PIECE_SLOTS];
    record->EndFrame = start + frames;
    record->Last = last;
    buffer->NextPiece++;
    // This can equal Length. It is not wrapped here: PlanVoicePiece is handed the value as it is,
    // together with Length and Loop.
    buffer->SubmitPosition = start + frames;
    if (last) buffer->AllSubmitted = 1;
    return 0;
}

// The voice asks for bytesRequired more bytes: pieces from the submit position until they are
// covered; a looping sound goes on from frame 0, one that does not ends with its last frame.
void __stdcall SOUNDBUFFER_CALLBACK::OnVoiceProcessingPassStart(UINT32 bytesRequired)
{
    PLAYBUFFER *buffer = Buffer;
    EnterFeed();
    int needed = FramesForBytes(bytesRequired, buffer->VoiceBlockAlign);
    // A sixtieth of a second: 735 frames at 44100 Hz. Small pieces matter because the play
    // position moves only when a piece ends, so this is also the precision of
    // PlayBufferGetPosition.
    int maxFrames = (int)buffer->Format.nSamplesPerSec / 60;
    if (maxFrames < 1) maxFrames = 1;
    // Playing is tested on each round, so a stopped buffer gets no new pieces even if the voice
    // still runs a pass.
    while (buffer->Playing && needed > 0) {
        int start, frames, last;
        if (PlanVoicePiece(buffer->SubmitPosition, buffer->Length, buffer->Loop, maxFrames, needed, &start,
                           &frames, &last) != 0) {
            break;
        }
        if (SubmitPiece(buffer, start, frames, last) != 0) break;
        needed -= frames;
        // Nothing may be queued behind the last piece, or OnBufferEnd would not recognise it as
        // the natural end.
        if (last) break;
    }
    LeaveFeed();
}

// Pieces end in the order they were queued; one queued before the last flush is ignored. The
// end of a sound's last piece, with nothing queued after it, is the sound's natural end.
void __stdcall SOUNDBUFFER_CALLBACK::OnBufferEnd(void *context)
{
    PLAYBUFFER *buffer = Buffer;
    DWORD sequence = (DWORD)(uintptr_t)context;
    EnterFeed();
    // One unsigned comparison accepts just the live pieces. With FirstLivePiece 5 and NextPiece 8,
    // sequence 6 gives 1 < 3 and counts, while 4 wraps to a huge number and is ignored. After a
    // flush both counters are equal, so the range is empty and every older piece is dropped.
    if (sequence - buffer->FirstLivePiece < buffer->NextPiece - buffer->FirstLivePiece) {
        const PLAYBUFFER_PIECE *piece = &buffer->Pieces[sequence % PLAYBUFFER_PIECE_SLOTS];
        // Frees the slot for SubmitPiece. Pieces end in order, so everything before this one is
        // finished as well.
        buffer->FirstLivePiece = sequence + 1;
        // Loop is read now, not when the piece was queued: a sound switched to looping after its
        // last piece was submitted goes on instead of ending.
        if (piece->Last && sequence + 1 == buffer->NextPiece && !buffer->Loop) {
            // Back to frame 0, so the next PlayBufferPlay starts from the beginning. The voice is
            // left started but gets no more data. ReverbTailState stays at 1, which lets
            // PlayBufferReverbTail begin its countdown.
            buffer->Playing = 0;
            buffer->PlayPosition = 0;
            buffer->SubmitPosition = 0;
            buffer->AllSubmitted = 0;
        } else {
            // A piece that ends exactly at Length reads as frame 0, the point where the loop goes
            // on. The test keeps an empty buffer from dividing by zero.
            buffer->PlayPosition = buffer->Length > 0 ? piece->EndFrame % buffer->Length : 0;
        }
    }
    LeaveFeed();
}

//------------------------------------------------------------------------------------------------
// Internal functions: PCM blocks
//------------------------------------------------------------------------------------------------

static unsigned char *AlignTo16(unsigned char *pointer)
{
    // Rounds up to a multiple of 16: 0x1003 becomes 0x1010, and 0x1010 stays. It moves the pointer
    // by at most 15 bytes, which the allocation has to allow for.
    return (unsigned char *)(((uintptr_t)pointer + 15) & ~(uintptr_t)15);
}

// Size bytes of data, and a two-channel copy after it when stereoCopy is set.
static PCMBLOCK *CreatePcmBlock(int size, int stereoCopy)
{
    // The copy needs twice the mono size, hence three times in all. Aligning costs at most 15
    // bytes per part, which the extra 64 or 32 bytes cover: a size of 1000 takes 3064 bytes with
    // the copy and 1032 without.
    size_t bytes = stereoCopy ? (size_t)size * 3 + 64 : (size_t)size + 32;
    PCMBLOCK *block = (PCMBLOCK *)MemCalloc((int)sizeof(PCMBLOCK), __FILE__, __LINE__);
    void *allocation = MemCalloc((int)bytes, __FILE__, __LINE__);
    if (block == nullptr || allocation == nullptr) {
        MemFree(block);
        MemFree(allocation);
        return nullptr;
    }
    block->RefCount = 1;
    block->Size = size;
    // Kept apart from Data because aligning may move Data away from the start of the allocation,
    // and only the original pointer may be freed.
    block->Allocation = allocation;
    block->Data = AlignTo16((unsigned char *)allocation);
    if (stereoCopy) block->StereoCopy = AlignTo16(block->Data + size);
    return block;
}

// Each play buffer on the block holds one reference, and the last one frees the memory. Null is
// accepted because a buffer whose creation failed early has no block yet.
static void ReleasePcmBlock(PCMBLOCK *block)
{
    if (block == nullptr || --block->RefCount > 0) return;
    MemFree(block->Allocation);
    MemFree(block);
}

//------------------------------------------------------------------------------------------------
// Internal functions: formats
//------------------------------------------------------------------------------------------------

// A format XAudio2 voices take from the library: PCM of 8, 16, 24 or 32 bits or 32-bit floats,
// 1 to 8 channels, whole-sample block align.
static int IsPlayableFormat(const WAVEFORMATEX *format)
{
    if (format == nullptr || format->nChannels < 1 || format->nChannels > 8) return 0;
    // The sample rates XAudio2 accepts for a source voice.
    if (format->nSamplesPerSec < 1000 || format->nSamplesPerSec > 200000) return 0;
    int bits = format->wBitsPerSample;
    if (format->wFormatTag == WAVE_FORMAT_PCM) {
        if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return 0;
    } else if (format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        if (bits != 32) return 0;
    } else {
        return 0;
    }
    // For example 16-bit stereo must have 2 * 16 / 8 = 4, and 24-bit mono 3. The frame arithmetic
    // of the feeding relies on this.
    return format->nBlockAlign == format->nChannels * bits / 8;
}

// The result is a bare WAVEFORMATEX with no extra bytes behind it, so cbSize must not promise any.
static WAVEFORMATEX PlainFormat(const WAVEFORMATEX *format)
{
    WAVEFORMATEX plain = *format;
    plain.cbSize = 0;
    return plain;
}

// A non-positioned mono sound plays through a two-channel voice.
static WAVEFORMATEX VoiceFormatOf(const WAVEFORMATEX *format, int positioned)
{
    WAVEFORMATEX voice = PlainFormat(format);
    // Two channels give ComputeChannelGains a left and a right to spread the pan over. 16-bit mono
    // at 44100 Hz goes from block align 2 to 4 and from 88200 to 176400 bytes per second. A
    // positioned sound keeps its single channel.
    if (!positioned && voice.nChannels == 1) {
        voice.nChannels = 2;
        voice.nBlockAlign = (WORD)(voice.nBlockAlign * 2);
        voice.nAvgBytesPerSec = voice.nSamplesPerSec * voice.nBlockAlign;
    }
    return voice;
}

//------------------------------------------------------------------------------------------------
// Internal functions: play buffers on XAudio2
//------------------------------------------------------------------------------------------------

static HRESULT CreateSourceVoice(Q_IXAudio2SourceVoice **voice, const WAVEFORMATEX *format,
                                 SOUNDBUFFER_CALLBACK *callback, const Q_XAUDIO2_VOICE_SENDS *sends)
{
    // 2.0 is the highest frequency ratio the voice is created for, so a 44100 Hz sound can be
    // raised to 88200 Hz at most.
    if (Output.Engine8 != nullptr) {
        return Output.Engine8->CreateSourceVoice(voice, format, 0, 2.0f, callback, sends, nullptr);
    }
    return Output.Engine7->CreateSourceVoice(voice, format, 0, 2.0f, callback, sends, nullptr);
}

// Version 2.8 makes the effect through a DLL export, version 2.7 through a COM class. If the
// export is missing this fails, which makes only positioned buffers fail; others never ask for a
// reverb.
static HRESULT CreateReverbEffect(IUnknown **effect)
{
    *effect = nullptr;
    if (Output.Engine8 != nullptr) {
        return Output.CreateAudioReverb != nullptr ? Output.CreateAudioReverb(effect) : E_NOTIMPL;
    }
    return CreateComInstance(ClassAudioReverb27, nullptr, CLSCTX_ALL, IID_IUnknown, (void **)effect, 0);
}

// The parameter structures of the two versions are separate types, so the size goes out with the
// pointer and both must be passed on together.
static const void *ReverbPreset(int index, UINT32 *size)
{
    if (Output.Engine8 != nullptr) {
        *size = sizeof(REVERB_NATIVE_PARAMETERS_28);
        return &Output.Presets28[index];
    }
    *size = sizeof(REVERB_NATIVE_PARAMETERS_27);
    return &Output.Presets27[index];
}

// The submix voice with the reverb of a positioned sound: preset 0, the effect off until played.
static int CreateReverbVoice(PLAYBUFFER *buffer, int channels)
{
    // On failure, here or below, the parts made so far stay in the buffer. PlayBufferCreate then
    // clears them up through DestroyXAudio2Parts.
    if (FAILED(CreateReverbEffect(&buffer->ReverbEffect)) || buffer->ReverbEffect == nullptr) return -1;
    Q_XAUDIO2_EFFECT_DESCRIPTOR descriptor = {buffer->ReverbEffect, TRUE, (UINT32)channels};
    Q_XAUDIO2_EFFECT_CHAIN chain = {1, &descriptor};
    // The same rate as the mastering voice was created with.
    UINT32 rate = (UINT32)SoundDevice.OutputRate;
    HRESULT result = Output.Engine8 != nullptr
                         ? Output.Engine8->CreateSubmixVoice(&buffer->ReverbVoice, (UINT32)channels, rate, 0, 0,
                                                             nullptr, &chain)
                         : Output.Engine7->CreateSubmixVoice(&buffer->ReverbVoice, (UINT32)channels, rate, 0, 0,
                                                             nullptr, &chain);
    if (FAILED(result)) {
        buffer->ReverbVoice = nullptr;
        return -1;
    }
    UINT32 size;
    const void *preset = ReverbPreset(0, &size);
    // The buffer keeps its own copy of the parameters its effect was given.
    memcpy(buffer->ReverbParameters, preset, size);
    buffer->ReverbVoice->SetEffectParameters(0, preset, size, Q_XAUDIO2_COMMIT_NOW);
    buffer->ReverbVoice->DisableEffect(0, Q_XAUDIO2_COMMIT_NOW);
    return 0;
}

// Copes with a half-built buffer, since each part is tested and then cleared. The order matters:
// the source voice goes first because it sends to the reverb voice, and XAudio2 does not destroy a
// voice that others still send to.
static void DestroyXAudio2Parts(PLAYBUFFER *buffer)
{
    if (buffer->DeviceBuffer.Voice != nullptr) buffer->DeviceBuffer.Voice->DestroyVoice();
    buffer->DeviceBuffer.Voice = nullptr;
    if (buffer->ReverbVoice != nullptr) buffer->ReverbVoice->DestroyVoice();
    buffer->ReverbVoice = nullptr;
    if (buffer->ReverbEffect != nullptr) buffer->ReverbEffect->Release();
    buffer->ReverbEffect = nullptr;
    // Freed only after DestroyVoice, which returns once the audio thread no longer uses the voice;
    // the same holds for the PCM block below. The object was built by placement new in tracked
    // memory, so it goes back through MemFree and not through delete.
    if (buffer->Callback != nullptr) MemFree(buffer->Callback);
    buffer->Callback = nullptr;
    ReleasePcmBlock(buffer->Block);
    buffer->Block = nullptr;
}

static int CreateXAudio2Buffer(PLAYBUFFER *buffer, const WAVEFORMATEX *format, int bytes, PLAYBUFFER *source,
                               int positioned)
{
    WAVEFORMATEX voiceFormat = VoiceFormatOf(format, positioned);
    buffer->ChannelCount = voiceFormat.nChannels;
    buffer->VoiceBlockAlign = voiceFormat.nBlockAlign;
    // Must come before the source voice, whose send list names the reverb voice.
    if (positioned && CreateReverbVoice(buffer, format->nChannels) != 0) return -1;
    int needsCopy = voiceFormat.nChannels != format->nChannels;
    if (source != nullptr) {
        // A mono duplicate plays what its source's block holds: both need the two-channel copy,
        // or neither.
        if (needsCopy != (source->Block->StereoCopy != nullptr)) return -1;
        buffer->Block = source->Block;
        // Counted at once, so that a failure further down can release the block through
        // DestroyXAudio2Parts without taking it from the source.
        buffer->Block->RefCount++;
    } else {
        buffer->Block = CreatePcmBlock(bytes, needsCopy);
        if (buffer->Block == nullptr) return -1;
    }
    void *memory = MemCalloc((int)sizeof(SOUNDBUFFER_CALLBACK), __FILE__, __LINE__);
    if (memory == nullptr) return -1;
    buffer->Callback = new (memory) SOUNDBUFFER_CALLBACK();
    buffer->Callback->Buffer = buffer;
    // A positioned sound goes both dry to the master and through its reverb voice. For other
    // sounds the list is not passed on, and a null list makes XAudio2 send to the mastering voice
    // alone.
    Q_XAUDIO2_SEND_DESCRIPTOR sends[2] = {{Q_XAUDIO2_SEND_USEFILTER, Output.Master},
                                          {Q_XAUDIO2_SEND_USEFILTER, buffer->ReverbVoice}};
    Q_XAUDIO2_VOICE_SENDS sendList = {2, sends};
    if (FAILED(CreateSourceVoice(&buffer->DeviceBuffer.Voice, &voiceFormat, buffer->Callback,
                                 positioned ? &sendList : nullptr))) {
        buffer->DeviceBuffer.Voice = nullptr;
        return -1;
    }
    return 0;
}

// The service thread walks the list under SoundLock; buffers may come and go on load threads.
static void AddReverbBuffer(PLAYBUFFER *buffer)
{
    ENTER_TRACED_LOCK(&SoundLock);
    buffer->NextReverb = Output.ReverbBuffers;
    Output.ReverbBuffers = buffer;
    LeaveTracedLock(&SoundLock);
}

static void RemoveReverbBuffer(PLAYBUFFER *buffer)
{
    // The buffer must leave the list before its reverb voice is destroyed, or the service steps
    // could use a dead voice.
    ENTER_TRACED_LOCK(&SoundLock);
    // Walking the links themselves, not the nodes, makes removing the head the same as removing
    // any other. A buffer without reverb is simply not found.
    for (PLAYBUFFER **link = &Output.ReverbBuffers; *link != nullptr; link = &(*link)->NextReverb) {
        if (*link == buffer) {
            *link = buffer->NextReverb;
            break;
        }
    }
    buffer->NextReverb = nullptr;
    LeaveTracedLock(&SoundLock);
}

//------------------------------------------------------------------------------------------------
// Internal functions: the XAudio2 engine
//------------------------------------------------------------------------------------------------

static void FillReverbPresets(int version)
{
    // Converted once at start-up for the running version, so creating a positioned sound only has
    // to copy.
    for (int i = 0; i < REVERB_PRESET_COUNT; i++) {
        if (version == 8) ConvertI3DL2ToNative28(GetReverbPreset(i), &Output.Presets28[i]);
        else ConvertI3DL2ToNative(GetReverbPreset(i), &Output.Presets27[i]);
    }
}

// Undoes a complete or a partial start. The master voice goes before its engine, and the DLLs go
// last because the code of these objects lives in them.
static void ReleaseXAudio2(void)
{
    if (Output.Master != nullptr) Output.Master->DestroyVoice();
    Output.Master = nullptr;
    if (Output.Engine8 != nullptr) Output.Engine8->Release();
    if (Output.Engine7 != nullptr) Output.Engine7->Release();
    Output.Engine8 = nullptr;
    Output.Engine7 = nullptr;
    // Loaded separately only for version 2.7. With 2.8 the X3DAudio functions come out of the
    // XAudio2 DLL and this stays null.
    if (Output.X3DAudioModule != nullptr) FreeLibrary(Output.X3DAudioModule);
    if (Output.XAudio2Module != nullptr) FreeLibrary(Output.XAudio2Module);
    Output.X3DAudioModule = nullptr;
    Output.XAudio2Module = nullptr;
    Output.XAudio2Create = nullptr;
    Output.CreateAudioVolumeMeter = nullptr;
    Output.CreateAudioReverb = nullptr;
    Output.X3DAudioInitialize = nullptr;
    Output.X3DAudioCalculate = nullptr;
    SoundDevice.XAudio2Version = 0;
}

// Leaves null in the pointer when the export is missing, so callers must test it before the first
// call.
template <typename FUNCTION> static void Resolve(HMODULE module, const char *name, FUNCTION *function)
{
    *function = reinterpret_cast<FUNCTION>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// Expects XAudio2Module to be loaded. It releases nothing on failure: StartXAudio2 does that for
// both versions.
static int StartXAudio28(void)
{
    WriteLog("XAudio2_8.dll を使用します\n");
    HMODULE module = Output.XAudio2Module;
    Resolve(module, "XAudio2Create", &Output.XAudio2Create);
    Resolve(module, "CreateAudioVolumeMeter", &Output.CreateAudioVolumeMeter);
    Resolve(module, "CreateAudioReverb", &Output.CreateAudioReverb);
    Resolve(module, "X3DAudioInitialize", &Output.X3DAudioInitialize);
    Resolve(module, "X3DAudioCalculate", &Output.X3DAudioCalculate);
    WriteLog("XAudio2 インターフェースの取得と初期化を行います....  ");
    HRESULT result = Output.XAudio2Create != nullptr
                         ? Output.XAudio2Create(&Output.Engine8, 0, Q_XAUDIO2_ANY_PROCESSOR)
                         : E_NOTIMPL;
    // A failing engine pointer is cleared so that ReleaseXAudio2 does not call Release on it.
    if (FAILED(result) || Output.Engine8 == nullptr) {
        Output.Engine8 = nullptr;
        WriteLog("初期化に失敗しました\n");
        WriteLogFormat("エラーコード %x", (unsigned int)result);
        return -1;
    }
    WriteLog("成功 Ver2.8\n");
    Q_IXAudio2MasteringVoice8 *master = nullptr;
    // The default channel count takes over the device's own speaker layout, which is why the mask
    // is read back below.
    result = Output.Engine8->CreateMasteringVoice(&master, Q_XAUDIO2_DEFAULT_CHANNELS,
                                                  (UINT32)SoundDevice.OutputRate, 0, nullptr, nullptr,
                                                  Q_AUDIO_CATEGORY_GAME_EFFECTS);
    if (FAILED(result) || master == nullptr) return WriteLog("XAudio2MasteringVoiceの作成に失敗しました\n");
    Output.Master = master;
    SoundDevice.XAudio2Version = 8;
    FillReverbPresets(8);
    DWORD mask = 0;
    master->GetChannelMask(&mask);
    SoundDevice.ChannelMask = mask;
    return 0;
}

// Version 2.7's classes: the release build, else the debug build of the same version.
static int CreateXAudio27Engine(void)
{
    WriteLog("XAudio2 インターフェースの取得を行います....  ");
    void *engine = nullptr;
    const char *build = "";
    if (FAILED(CreateComInstance(ClassXAudio27, nullptr, CLSCTX_ALL, InterfaceXAudio27, &engine, 0))) {
        engine = nullptr;
        build = " (デバッグ版)";
        if (FAILED(CreateComInstance(ClassXAudio27Debug, nullptr, CLSCTX_ALL, InterfaceXAudio27, &engine, 0))) {
            engine = nullptr;
        }
    }
    if (engine == nullptr) return WriteLog("XAudio2インターフェースの取得に失敗しました\n");
    // The object was requested by this very interface id, so the untyped pointer can be cast
    // directly.
    Output.Engine7 = static_cast<Q_IXAudio2_7 *>(engine);
    WriteLogFormat("成功 Ver2.%d%s", 7, build);
    return 0;
}

// Not just for the log: this is where the 2.7 path gets its channel mask, from which StartXAudio2
// counts the channels and sets up X3DAudio.
static void ReportXAudio27Device(void)
{
    Q_XAUDIO2_DEVICE_DETAILS details = {};
    if (FAILED(Output.Engine7->GetDeviceDetails(0, &details))) return;
    const WAVEFORMATEX *format = &details.OutputFormat.Format;
    IncreaseLogIndent();
    WriteLogWideFormat(L"デバイス名：%s", details.DisplayName);
    WriteLogFormat("チャンネル数:%d", format->nChannels);
    WriteLogFormat("ビット精度:%dbit", format->wBitsPerSample);
    WriteLogFormat("サンプリングレート:%dHz", (int)format->nSamplesPerSec);
    DecreaseLogIndent();
    SoundDevice.ChannelMask = details.OutputFormat.dwChannelMask;
}

static int StartXAudio27(void)
{
    if (CreateXAudio27Engine() != 0) return -1;
    WriteLog("引き続きインターフェースの初期化処理...  ");
    // The 2.7 object comes from COM uninitialised. With 2.8 the create function has already done
    // this step.
    HRESULT result = Output.Engine7->Initialize(0, Q_XAUDIO2_ANY_PROCESSOR);
    if (FAILED(result)) {
        WriteLog("初期化に失敗しました\n");
        WriteLogFormat("エラーコード %x", (unsigned int)result);
        return -1;
    }
    WriteLog("成功\n");
    WriteLog("X3DAudio.DLL の読み込み中... ");
    Output.X3DAudioModule = LoadLibraryA("X3DAudio1_7.dll");
    // Version 2.7 is used only together with X3DAudio. Without that DLL the whole XAudio2 start
    // fails and StartSoundSystem falls back to DirectSound.
    if (Output.X3DAudioModule == nullptr) return WriteLog("失敗、X3DAudio、XAudio2は使用しません\n");
    WriteLog("成功\n");
    Resolve(Output.X3DAudioModule, "X3DAudioInitialize", &Output.X3DAudioInitialize);
    Resolve(Output.X3DAudioModule, "X3DAudioCalculate", &Output.X3DAudioCalculate);
    result = Output.Engine7->CreateMasteringVoice(&Output.Master, Q_XAUDIO2_DEFAULT_CHANNELS,
                                                  (UINT32)SoundDevice.OutputRate, 0, 0, nullptr);
    if (FAILED(result) || Output.Master == nullptr) {
        Output.Master = nullptr;
        return WriteLog("XAudio2MasteringVoiceの作成に失敗しました\n");
    }
    SoundDevice.XAudio2Version = 7;
    FillReverbPresets(7);
    ReportXAudio27Device();
    return 0;
}

static int CountBits(DWORD mask)
{
    int count = 0;
    // mask & (mask - 1) clears the lowest set bit, so the loop runs once per speaker: 0x3 becomes
    // 0x2, then 0, and gives 2.
    for (; mask != 0; mask &= mask - 1) count++;
    return count;
}

// Whether the system has any wave output device. Without one some XAudio2 implementations never
// return from the mastering voice's creation, and neither engine could play anything.
static int HasWaveOutput(void)
{
    // GetModuleHandleA takes no reference on the module, so nothing has to be freed here.
    HMODULE winmm = SystemApi.Winmm.Module != nullptr ? SystemApi.Winmm.Module : GetModuleHandleA("winmm.dll");
    if (winmm == nullptr) return 1;    // nothing to ask: let the engines find out
    UINT(WINAPI * countDevices)(void) = nullptr;
    Resolve(winmm, "waveOutGetNumDevs", &countDevices);
    return countDevices == nullptr || countDevices() > 0;
}

// 0 with XAudio2 running; -1 after undoing what was started (the caller falls back).
static int StartXAudio2(void)
{
    WriteLog("XAudio2 の初期化を行います\n");
    // On success the indent stays raised, and StartSoundSystem lowers it after its remaining
    // steps. The failure paths lower it themselves.
    IncreaseLogIndent();
    if (!HasWaveOutput()) {
        WriteLog("サウンド出力デバイスがありません\n");
        DecreaseLogIndent();
        return -1;
    }
    Output.XAudio2Module = LoadLibraryA("XAudio2_8.dll");
    // Version 2.7 is tried only when the 2.8 DLL cannot be loaded. If 2.8 loads but fails to
    // start, the next choice is DirectSound.
    int result = Output.XAudio2Module != nullptr ? StartXAudio28() : StartXAudio27();
    if (result != 0) {
        ReleaseXAudio2();
        DecreaseLogIndent();
        return -1;
    }
    SoundDevice.ChannelCount = CountBits(SoundDevice.ChannelMask);
    // Needs the final channel mask, so it can only follow the start of the engine.
    if (Output.X3DAudioInitialize != nullptr) {
        Output.X3DAudioInitialize((UINT32)SoundDevice.ChannelMask, Q_X3DAUDIO_SPEED_OF_SOUND, Output.X3DInstance);
    }
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: DirectSound
//------------------------------------------------------------------------------------------------

static void ReleaseDirectSound(void)
{
    // The buffers are released before the object that made them. Since each pointer is tested and
    // then cleared, this serves a start that broke off at any stage.
    if (Output.Silent != nullptr) {
        Output.Silent->Stop();
        Output.Silent->Release();
    }
    if (Output.Primary != nullptr) {
        Output.Primary->Stop();
        Output.Primary->Release();
    }
    if (Output.DirectSound != nullptr) Output.DirectSound->Release();
    Output.Silent = nullptr;
    Output.Primary = nullptr;
    Output.DirectSound = nullptr;
}

static int FailDirectSound(const char *text)
{
    WriteLog(text);
    ReleaseDirectSound();
    return -1;
}

static int OpenDirectSound(void)
{
    WriteLog("DirectSound インターフェースの取得を行います....  ");
    void *engine = nullptr;
    if (FAILED(CreateComInstance(CLSID_DirectSound, nullptr, CLSCTX_ALL, IID_IDirectSound, &engine, 0)) ||
        engine == nullptr) {
        return WriteLog("DirectSoundインターフェースの取得に失敗しました\n");
    }
    Output.DirectSound = static_cast<IDirectSound *>(engine);
    WriteLog("成功\n");
    WriteLog("引き続きインターフェースの初期化処理...  ");
    // An object made through COM must be initialised before use. Null selects the default playback
    // device.
    HRESULT result = Output.DirectSound->Initialize(nullptr);
    if (FAILED(result)) {
        WriteLog("初期化に失敗しました\n");
        WriteLogFormat("エラーコード %x", (unsigned int)result);
        ReleaseDirectSound();
        return -1;
    }
    WriteLog("成功\n");
    // The priority level is what allows CreatePrimaryBuffer to set the primary buffer's format.
    if (FAILED(Output.DirectSound->SetCooperativeLevel(GetDesktopWindow(), DSSCL_PRIORITY))) {
        return FailDirectSound("DirectSoundの協調レベルの設定に失敗しました\n");
    }
    return 0;
}

static int CreatePrimaryBuffer(DSCAPS *caps)
{
    // A primary buffer is described without size or format. The format is chosen below, from what
    // the device reports.
    DSBUFFERDESC description = {};
    description.dwSize = sizeof(description);
    description.dwFlags = DSBCAPS_PRIMARYBUFFER;
    if (FAILED(Output.DirectSound->CreateSoundBuffer(&description, &Output.Primary, nullptr))) {
        Output.Primary = nullptr;
        return FailDirectSound("DirectSoundのプライマリサウンドバッファの作成に失敗しました\n");
    }
    // GetCaps requires dwSize to be set. The other fields start at zero, which the choices below
    // read as mono, 8 bits and an unknown rate.
    memset(caps, 0, sizeof(*caps));
    caps->dwSize = sizeof(*caps);
    Output.DirectSound->GetCaps(caps);
    WAVEFORMATEX format = {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = (caps->dwFlags & DSCAPS_PRIMARYSTEREO) ? 2 : 1;
    format.wBitsPerSample = (caps->dwFlags & DSCAPS_PRIMARY16BIT) ? 16 : 8;
    DWORD rate = caps->dwMaxSecondarySampleRate;
    // At most 44100 Hz: a device limit of 48000 gives 44100, 22050 stays, and an unreported 0
    // counts as 44100.
    format.nSamplesPerSec = rate > 44100 || rate == 0 ? 44100 : rate;
    format.nBlockAlign = (WORD)(format.nChannels * format.wBitsPerSample / 8);
    format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
    // Only logged, as the device works on with the format the primary buffer already has.
    if (FAILED(Output.Primary->SetFormat(&format))) {
        WriteLog("DirectSoundのプライマリサウンドバッファのフォーマット設定に失敗しました\n");
    }
    return 0;
}

// A short silent buffer looping for the device's whole life, so that it never idles.
static void StartSilentBuffer(void)
{
    // 16-bit stereo at 44100 Hz: 4 bytes per frame, so 176400 bytes per second.
    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
    DSBUFFERDESC description = {};
    description.dwSize = sizeof(description);
    // Global focus keeps the buffer playing while another program's window is active.
    description.dwFlags = DSBCAPS_GLOBALFOCUS | DSBCAPS_STATIC;
    description.dwBufferBytes = SILENT_BUFFER_BYTES;
    description.lpwfxFormat = &format;
    if (FAILED(Output.DirectSound->CreateSoundBuffer(&description, &Output.Silent, nullptr))) {
        Output.Silent = nullptr;
        WriteLog("無音バッファの作成に失敗しました\n");
        return;
    }
    void *part1 = nullptr, *part2 = nullptr;
    DWORD size1 = 0, size2 = 0;
    // A failure in here only costs the silent buffer, and the start of the device goes on without
    // it.
    if (FAILED(Output.Silent->Lock(0, SILENT_BUFFER_BYTES, &part1, &size1, &part2, &size2, 0))) {
        WriteLog("無音バッファのロックに失敗しました\n");
        Output.Silent->Release();
        Output.Silent = nullptr;
        return;
    }
    // Zero is silence for 16-bit samples. The second part is set only when a locked range wraps
    // round the end of the buffer.
    if (part1 != nullptr) memset(part1, 0, size1);
    if (part2 != nullptr) memset(part2, 0, size2);
    Output.Silent->Unlock(part1, size1, part2, size2);
    Output.Silent->Play(0, 0, DSBPLAY_LOOPING);
}

static BOOL CALLBACK LogDirectSoundDevice(LPGUID, LPCSTR description, LPCSTR module, LPVOID)
{
    WriteLogFormat("モジュール名:%15s  ドライバ記述:%s ", module != nullptr ? module : "",
                   description != nullptr ? description : "");
    // TRUE asks for the next device; FALSE would end the enumeration.
    return TRUE;
}

static const char *OkOrNo(DWORD flags, DWORD bit) { return (flags & bit) ? "OK" : "NO"; }

static void ReportDirectSoundDevice(const DSCAPS *caps)
{
    IncreaseLogIndent();
    WriteLog("DirectSound デバイスを列挙します\n");
    // Loaded just for the enumeration function. Freeing it below drops only this reference, not
    // the one that keeps the running DirectSound object's code in place.
    HMODULE module = LoadLibraryA("DSOUND.DLL");
    if (module == nullptr) {
        WriteLog("DSOUND.DLL のロードに失敗しました\n");
    } else {
        LPDSENUMCALLBACKA callback = LogDirectSoundDevice;
        HRESULT(WINAPI * enumerate)(LPDSENUMCALLBACKA, LPVOID) = nullptr;
        Resolve(module, "DirectSoundEnumerateA", &enumerate);
        if (enumerate == nullptr) WriteLog("DirectSound デバイスの列挙用関数のポインタ取得に失敗しました\n");
        else enumerate(callback, nullptr);
        FreeLibrary(module);
    }
    DWORD flags = caps->dwFlags;
    WriteLogFormat("最大サンプリングレート:%.2fKHz 最小サンプリングレート:%.2fKHz ",
                   caps->dwMaxSecondarySampleRate / 1000.0, caps->dwMinSecondarySampleRate / 1000.0);
    WriteLogFormat("総サウンドメモリ領域:%.2fKB 空きサウンドメモリ領域:%.2fKB \n", caps->dwTotalHwMemBytes / 1024.0,
                   caps->dwFreeHwMemBytes / 1024.0);
    WriteLog("利用可能サンプリング精度\n");
    WriteLogFormat(" プライマリ １６bit = %s  ８bit = %s ", OkOrNo(flags, DSCAPS_PRIMARY16BIT),
                   OkOrNo(flags, DSCAPS_PRIMARY8BIT));
    WriteLogFormat(" セカンダリ １６bit = %s  ８bit = %s \n", OkOrNo(flags, DSCAPS_SECONDARY16BIT),
                   OkOrNo(flags, DSCAPS_SECONDARY8BIT));
    WriteLog("利用可能チャンネル\n");
    WriteLogFormat(" プライマリ MONO = %s  STEREO = %s ", OkOrNo(flags, DSCAPS_PRIMARYMONO),
                   OkOrNo(flags, DSCAPS_PRIMARYSTEREO));
    WriteLogFormat(" セカンダリ MONO = %s  STEREO = %s \n", OkOrNo(flags, DSCAPS_SECONDARYMONO),
                   OkOrNo(flags, DSCAPS_SECONDARYSTEREO));
    DecreaseLogIndent();
}

static int StartDirectSound(void)
{
    WriteLog("DirectSound の初期化を行います\n");
    // As in StartXAudio2, the indent stays raised on success for StartSoundSystem to lower.
    IncreaseLogIndent();
    DSCAPS caps;
    // The caps are filled by CreatePrimaryBuffer, so everything that reads them must come after it
    // has succeeded.
    if (OpenDirectSound() != 0 || CreatePrimaryBuffer(&caps) != 0) {
        DecreaseLogIndent();
        return -1;
    }
    StartSilentBuffer();
    ReportDirectSoundDevice(&caps);
    SoundDevice.ChannelCount = (caps.dwFlags & DSCAPS_PRIMARYSTEREO) ? 2 : 1;
    SoundDevice.ChannelMask = SoundDevice.ChannelCount == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
                                                            : SPEAKER_FRONT_CENTER;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: the service thread
//------------------------------------------------------------------------------------------------

static void RunServiceSteps(void)
{
    // Runs on the service thread or, without one, from the message pump. The hook is called with
    // SoundLock held, and the reverb list cannot change during the walk.
    ENTER_TRACED_LOCK(&SoundLock);
    if (SoundHandleHooks.ServiceStep != nullptr) SoundHandleHooks.ServiceStep();
    for (PLAYBUFFER *buffer = Output.ReverbBuffers; buffer != nullptr; buffer = buffer->NextReverb) {
        PlayBufferReverbTail(buffer);
    }
    LeaveTracedLock(&SoundLock);
}

static void SoundServiceThread(THREAD_RECORD *, int)
{
    // ServiceControl is 0 while running, 1 when a stop is requested and 2 when the loop has ended.
    // Initialised must already be set when the thread starts, or the loop would end at once.
    while (SoundDevice.ServiceControl == 0 && SoundDevice.Initialised) {
        RunServiceSteps();
        Sleep(SERVICE_INTERVAL_MS);
    }
    InterlockedExchange(&SoundDevice.ServiceControl, 2);
}

static void StartServiceThread(void)
{
    SoundDevice.ServiceControl = 0;
    SoundDevice.ServiceThreadRunning = 0;
    // Without the thread, on a single processor or when it is disabled, ServeSoundFromMessagePump
    // does the same steps.
    if (SystemFacts.ProcessorCount <= 1 || SoundDevice.ServiceThreadDisabled) return;
    if (StartLibraryThread(&Output.ServiceThread, SoundServiceThread, 0) != 0) return;
    // The highest ordinary priority lets the short refill steps run on time under load. Priority
    // and running flag are set before the thread is resumed.
    SetThreadPriority(Output.ServiceThread.Thread, THREAD_PRIORITY_TIME_CRITICAL);
    SoundDevice.ServiceThreadRunning = 1;
    ResumeLibraryThread(&Output.ServiceThread);
}

// Only a thread that was started is waited for, and only while it still runs.
static void StopServiceThread(void)
{
    if (!SoundDevice.ServiceThreadRunning) return;
    // Changes 0 to 1 only. A thread that has already ended and reported 2 keeps that value, which
    // the loop below looks for.
    InterlockedCompareExchange(&SoundDevice.ServiceControl, 1, 0);
    // Window messages are handled while waiting, so the program's windows keep responding. The
    // second test ends the loop for a thread that is gone without having reported 2.
    while (SoundDevice.ServiceControl != 2 &&
           WaitForSingleObject(Output.ServiceThread.Thread, 0) == WAIT_TIMEOUT) {
        ProcessWindowMessages();
        Sleep(2);
    }
    // The thread reports 2 shortly before it returns, so its real end is awaited before the handle
    // is closed.
    WaitForSingleObject(Output.ServiceThread.Thread, INFINITE);
    CloseLibraryThread(&Output.ServiceThread);
    // Cleared last: until the thread is gone, the flag keeps ServeSoundFromMessagePump from
    // running the service steps beside it.
    SoundDevice.ServiceThreadRunning = 0;
}

static void PrepareLocks(void)
{
    // The locks are made once and kept through later stops and starts of the device; initialising
    // them a second time would not be allowed.
    if (Output.LocksReady) return;
    InitializeTracedLock(&SoundLock);
    InitializeCriticalSection(&Output.FeedLock);
    Output.LocksReady = 1;
}

//------------------------------------------------------------------------------------------------
// Internal functions: play buffer operations per back end
//------------------------------------------------------------------------------------------------

static int IsUsable(const PLAYBUFFER *buffer)
{
    return buffer != nullptr && buffer->Valid && SoundDevice.Initialised;
}

static void ClearPlayState(PLAYBUFFER *buffer)
{
    buffer->Playing = 0;
    buffer->PlayPosition = 0;
    buffer->SubmitPosition = 0;
    buffer->Loop = 0;
    buffer->ReverbTailState = 0;
    buffer->ReverbStopTime = 0;
    buffer->NextPiece = 0;
    buffer->FirstLivePiece = 0;
    buffer->AllSubmitted = 0;
}

static void TakeParameters(PLAYBUFFER *buffer, const PLAYBUFFER *source)
{
    for (int i = 0; i < PLAYBUFFER_CHANNELS; i++) buffer->ChannelVolumes[i] = source ? source->ChannelVolumes[i] : 0;
    buffer->Pan = source ? source->Pan : 0;
    // -1 stands for the data's own rate. A volume of 0 is full level, as volumes are attenuations
    // in hundredths of a decibel.
    buffer->Frequency = source ? source->Frequency : -1;
}

static int ApplyXAudio2Volume(PLAYBUFFER *buffer)
{
    float gains[PLAYBUFFER_CHANNELS];
    // Volumes and pan become one linear gain per voice channel. ChannelCount is the voice's count,
    // 2 for a non-positioned mono sound, and must match the voice in the call below.
    ComputeChannelGains(buffer->ChannelVolumes, buffer->Pan, buffer->ChannelCount, gains);
    HRESULT result = buffer->DeviceBuffer.Voice->SetChannelVolumes((UINT32)buffer->ChannelCount, gains,
                                                                   Q_XAUDIO2_COMMIT_NOW);
    return FAILED(result) ? -1 : 0;
}

static int ApplyDirectSoundVolume(PLAYBUFFER *buffer)
{
    IDirectSoundBuffer *sound = buffer->DeviceBuffer.Sound;
    int volume, pan;
    // DirectSound has a single volume and pan per buffer, so the two channel volumes and the pan
    // are folded into that pair. With more than two channels only the first channel's volume
    // counts.
    if (buffer->Format.nChannels <= 2) {
        ComputeDirectSoundLevels(buffer->ChannelVolumes[0], buffer->ChannelVolumes[1], buffer->Pan, &volume, &pan);
    } else {
        volume = ClampSoundVolume(buffer->ChannelVolumes[0]);
        pan = ClampSoundPan(buffer->Pan);
    }
    HRESULT panResult = sound->SetPan(pan);
    HRESULT volumeResult = sound->SetVolume(volume);
    return FAILED(panResult) || FAILED(volumeResult) ? -1 : 0;
}

static int StopVoice(PLAYBUFFER *buffer, int alsoReverb)
{
    // Cleared before the voice stops, so the callback queues nothing more. Queued pieces stay with
    // the voice, and a later PlayBufferPlay carries on from them.
    buffer->Playing = 0;
    HRESULT result = buffer->DeviceBuffer.Voice->Stop(0, Q_XAUDIO2_COMMIT_NOW);
    // Without alsoReverb the effect stays on and the echo rings out, until PlayBufferReverbTail
    // switches it off.
    if (alsoReverb && buffer->ReverbVoice != nullptr) buffer->ReverbVoice->DisableEffect(0, Q_XAUDIO2_COMMIT_NOW);
    return FAILED(result) ? -1 : 0;
}

// Both parts of a lock must lie inside the buffer's data.
static int IsInsideBlock(const PCMBLOCK *block, const void *part, DWORD size)
{
    // An absent part is fine as long as it claims no bytes, which is the usual case for the second
    // part of a lock that does not wrap.
    if (part == nullptr) return size == 0;
    const unsigned char *at = (const unsigned char *)part;
    // The size is compared with what remains behind the part, which cannot overflow as an end
    // address could. In a block of 1000 bytes, a part at 900 may have 100 bytes but not 101.
    return at >= block->Data && (size_t)(at - block->Data) <= (size_t)block->Size &&
           size <= (size_t)block->Size - (size_t)(at - block->Data);
}

// The written range, widened to whole samples, copied into both channels of the stereo copy.
static void CopyToStereo(PLAYBUFFER *buffer, const void *part, DWORD size)
{
    PCMBLOCK *block = buffer->Block;
    if (block->StereoCopy == nullptr || part == nullptr || size == 0) return;
    size_t sample = buffer->Format.nBlockAlign;
    // With 2-byte samples, a write of 4 bytes at offset 3 touches bytes 3 to 6, so begin becomes 2
    // and end becomes 8: every sample written even in part is copied whole.
    size_t begin = (size_t)((const unsigned char *)part - block->Data) / sample * sample;
    size_t end = ((size_t)((const unsigned char *)part - block->Data) + size + sample - 1) / sample * sample;
    // An incomplete sample at the very end of the block is left out.
    if (end > (size_t)block->Size) end = (size_t)block->Size / sample * sample;
    if (end <= begin) return;
    // Each mono byte takes two in the copy, so the offset there is doubled: mono offset 2 lands at
    // 4.
    DuplicateMonoSamples(block->Data + begin, block->StereoCopy + 2 * begin, end - begin, (int)sample);
}

//------------------------------------------------------------------------------------------------
// Functions: the device
//------------------------------------------------------------------------------------------------

int StartSoundSystem(void)
{
    if (SoundDevice.Initialised) return 0;
    // Comes first, since the handle hook and the service thread may need the locks.
    PrepareLocks();
    // 0 means that no rate was chosen. The default is stored, so later starts use it too.
    if (SoundDevice.OutputRate == 0) SoundDevice.OutputRate = 44100;
    // Each start-up tries the requested output again; a fall-back holds for this start only.
    SoundDevice.Backend = SoundDevice.RequestedBackend;
    if (SoundDevice.Backend == SOUND_BACKEND_XAUDIO2 && StartXAudio2() != 0) {
        SoundDevice.Backend = SOUND_BACKEND_DIRECTSOUND;
    }
    if (SoundDevice.Backend == SOUND_BACKEND_DIRECTSOUND && StartDirectSound() != 0) return -1;
    Output.ReverbBuffers = nullptr;
    // Runs before Initialised is set, so the hook can set up its types but cannot create play
    // buffers yet: PlayBufferCreate refuses until then.
    if (SoundHandleHooks.StartHandles != nullptr) SoundHandleHooks.StartHandles();
    // Must be set before the service thread starts, because its loop tests it.
    SoundDevice.Initialised = 1;
    StartServiceThread();
    // Pairs with the indent that the successful StartXAudio2 or StartDirectSound left raised.
    DecreaseLogIndent();
    if (SoundDevice.Backend == SOUND_BACKEND_DIRECTSOUND) WriteLog("DirectSound の初期化は正常に終了しました\n");
    else WriteLog("XAudio2 の初期化は正常に終了しました\n");
    return 0;
}

int StopSoundSystem(void)
{
    if (!SoundDevice.Initialised) return -1;
    // The thread goes first, so that no service step meets handles or voices being taken down.
    StopServiceThread();
    // Called while the engine is still up and Initialised is still 1, so buffers released from
    // this hook destroy their own voices in the proper order.
    if (SoundHandleHooks.StopHandles != nullptr) SoundHandleHooks.StopHandles();
    if (SoundDevice.Backend == SOUND_BACKEND_DIRECTSOUND) {
        ReleaseDirectSound();
        WriteLog("DirectSound の終了処理は正常に終了しました\n");
    } else {
        ReleaseXAudio2();
    }
    Output.ReverbBuffers = nullptr;
    SoundDevice.Initialised = 0;
    return 0;
}

void ServeSoundFromMessagePump(void)
{
    if (!SoundDevice.Initialised || SoundDevice.ServiceThreadRunning) return;
    RunServiceSteps();
}

int PauseAllSounds(int pause)
{
    if (!SoundDevice.Initialised) return -1;
    ENTER_TRACED_LOCK(&SoundLock);
    // PlayBufferPause remembers for each buffer whether it was playing, so resuming restarts only
    // those that were.
    if (SoundHandleHooks.ForEachBuffer != nullptr) SoundHandleHooks.ForEachBuffer(PlayBufferPause, pause != 0);
    LeaveTracedLock(&SoundLock);
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions: play buffers
//------------------------------------------------------------------------------------------------

int PlayBufferCreate(PLAYBUFFER *buffer, const DSBUFFERDESC *description, PLAYBUFFER *source, int positioned)
{
    if (buffer == nullptr || description == nullptr || !SoundDevice.Initialised) return -1;
    if (source != nullptr && !source->Valid) return -1;
    const WAVEFORMATEX *format = source != nullptr ? &source->Format : description->lpwfxFormat;
    // On XAudio2 a duplicate shares its source's block and takes its size. On DirectSound it is a
    // new buffer of the described size with memory of its own, which the caller has to fill;
    // PlayBufferSharesData tells the two cases apart.
    DWORD bytes = source != nullptr && IsXAudio2() ? (DWORD)source->Block->Size : description->dwBufferBytes;
    if ((description->dwFlags & DSBCAPS_PRIMARYBUFFER) != 0) return -1;
    // The block align is used as a divisor here and in the position functions, so zero is refused
    // at the door.
    if (format == nullptr || format->nBlockAlign == 0 || bytes < DSBSIZE_MIN || bytes > DSBSIZE_MAX) return -1;
    if (IsXAudio2() && !IsPlayableFormat(format)) return -1;
    // Starts from all zeros so that the clean-up after a failure can tell which parts exist. As
    // this wipes the buffer, it must not be its own source or still hold an earlier sound.
    memset(buffer, 0, sizeof(*buffer));
    WAVEFORMATEX dataFormat = PlainFormat(format);
    int created;
    if (IsXAudio2()) {
        created = CreateXAudio2Buffer(buffer, &dataFormat, (int)bytes, source, positioned);
    } else {
        DSBUFFERDESC own = *description;
        own.dwSize = sizeof(own);
        own.dwBufferBytes = bytes;
        // DirectSound gets the caller's format with any extra bytes behind it, not the shortened
        // copy.
        own.lpwfxFormat = const_cast<WAVEFORMATEX *>(format);
        created = SUCCEEDED(Output.DirectSound->CreateSoundBuffer(&own, &buffer->DeviceBuffer.Sound, nullptr)) ? 0 : -1;
        buffer->ChannelCount = format->nChannels;
        buffer->VoiceBlockAlign = format->nBlockAlign;
    }
    if (created != 0) {
        if (IsXAudio2()) DestroyXAudio2Parts(buffer);
        else if (buffer->DeviceBuffer.Sound != nullptr) buffer->DeviceBuffer.Sound->Release();
        // Leaves Valid at 0, so the other functions refuse the buffer and releasing it does
        // nothing.
        memset(buffer, 0, sizeof(*buffer));
        return -1;
    }
    ClearPlayState(buffer);
    TakeParameters(buffer, source);
    // In sample frames: 176400 bytes of 16-bit stereo are 44100. A trailing part of a frame is not
    // counted.
    buffer->Length = (int)(bytes / format->nBlockAlign);
    buffer->Format = dataFormat;
    buffer->Positioned = positioned != 0;
    buffer->Valid = 1;
    // Joins the list only when complete, since the service steps may look at it from then on.
    if (buffer->ReverbVoice != nullptr) AddReverbBuffer(buffer);
    // A duplicate copied its source's settings above, but the new device buffer still has its
    // defaults, so they are applied here.
    if (source != nullptr) {
        PlayBufferSetFrequency(buffer, buffer->Frequency);
        PlayBufferApplyVolume(buffer);
    }
    return 0;
}

int PlayBufferRelease(PLAYBUFFER *buffer)
{
    if (buffer == nullptr || !buffer->Valid) return -1;
    if (SoundDevice.Initialised) {
        if (IsXAudio2()) {
            // Out of the service steps' reach before the reverb voice goes.
            RemoveReverbBuffer(buffer);
            DestroyXAudio2Parts(buffer);
        } else if (buffer->DeviceBuffer.Sound != nullptr) {
            buffer->DeviceBuffer.Sound->Release();
        }
    } else {
        // The device went first and took its voices and buffers with it; the memory is still ours.
        if (buffer->Callback != nullptr) MemFree(buffer->Callback);
        // Also drops the reference to a shared block, so the memory lasts until the last duplicate
        // is released.
        ReleasePcmBlock(buffer->Block);
    }
    // Valid becomes 0, so a second release returns -1 and frees nothing twice.
    memset(buffer, 0, sizeof(*buffer));
    return 0;
}

int PlayBufferPlay(int loop, PLAYBUFFER *buffer)
{
    if (!IsUsable(buffer)) return -1;
    // Remembered for both back ends, because PlayBufferPause resumes with the same setting.
    buffer->Loop = loop != 0;
    if (!IsXAudio2()) {
        return FAILED(buffer->DeviceBuffer.Sound->Play(0, 0, buffer->Loop ? DSBPLAY_LOOPING : 0)) ? -1 : 0;
    }
    // Set before the voice starts, or its first pass would find Playing at 0 and queue nothing.
    // The position is not touched, so a stopped sound resumes where it was.
    buffer->Playing = 1;
    if (FAILED(buffer->DeviceBuffer.Voice->Start(0, Q_XAUDIO2_COMMIT_NOW))) {
        buffer->Playing = 0;
        return -1;
    }
    if (buffer->ReverbVoice != nullptr) buffer->ReverbVoice->EnableEffect(0, Q_XAUDIO2_COMMIT_NOW);
    // Arms the tail: once Playing drops to 0, PlayBufferReverbTail starts its countdown.
    buffer->ReverbTailState = 1;
    return 0;
}

int PlayBufferStop(PLAYBUFFER *buffer, int alsoReverb)
{
    if (!IsUsable(buffer)) return -1;
    if (!IsXAudio2()) return FAILED(buffer->DeviceBuffer.Sound->Stop()) ? -1 : 0;
    return StopVoice(buffer, alsoReverb);
}

int PlayBufferIsPlaying(PLAYBUFFER *buffer, int *flag)
{
    if (!IsUsable(buffer) || flag == nullptr) return -1;
    if (IsXAudio2()) {
        *flag = buffer->Playing != 0;
        return 0;
    }
    DWORD status = 0;
    if (FAILED(buffer->DeviceBuffer.Sound->GetStatus(&status))) return -1;
    *flag = (status & DSBSTATUS_PLAYING) != 0;
    return 0;
}

int PlayBufferSharesData(const PLAYBUFFER *a, const PLAYBUFFER *b)
{
    // DirectSound buffers have no block, so for them the answer is always 0.
    return a->Block != nullptr && a->Block == b->Block;
}

int PlayBufferLock(DWORD offset, PLAYBUFFER *buffer, DWORD bytes, void **part1, DWORD *size1, void **part2,
                   DWORD *size2)
{
    if (!IsUsable(buffer) || part1 == nullptr || size1 == nullptr) return -1;
    if (!IsXAudio2()) {
        return FAILED(buffer->DeviceBuffer.Sound->Lock(offset, bytes, part1, size1, part2, size2, 0)) ? -1 : 0;
    }
    uint32_t first, second;
    // The range may run past the end and go on at the start, as with a DirectSound lock: offset
    // 900 and 300 bytes in a block of 1000 give 100 bytes there and 200 from the beginning.
    if (SplitBufferRange(offset, bytes, (uint32_t)buffer->Block->Size, &first, &second) != 0) return -1;
    // A range that wraps needs somewhere to return its second part. Without that the lock fails
    // and hands out nothing.
    if (second > 0 && (part2 == nullptr || size2 == nullptr)) return -1;
    *part1 = buffer->Block->Data + offset;
    *size1 = first;
    if (part2 != nullptr) *part2 = second > 0 ? buffer->Block->Data : nullptr;
    if (size2 != nullptr) *size2 = second;
    return 0;
}

int PlayBufferUnlock(DWORD size2, void *part1, DWORD size1, PLAYBUFFER *buffer, void *part2)
{
    if (!IsUsable(buffer)) return -1;
    if (!IsXAudio2()) return FAILED(buffer->DeviceBuffer.Sound->Unlock(part1, size1, part2, size2)) ? -1 : 0;
    // Both parts are checked before either is copied, so a refused unlock leaves the stereo copy
    // unchanged.
    if (!IsInsideBlock(buffer->Block, part1, size1) || !IsInsideBlock(buffer->Block, part2, size2)) return -1;
    // Lock hands out the mono data itself, but the voice plays the two-channel copy. Without this
    // step new samples would not be heard.
    CopyToStereo(buffer, part1, size1);
    CopyToStereo(buffer, part2, size2);
    return 0;
}

int PlayBufferSetFrequency(PLAYBUFFER *buffer, int hz)
{
    if (!IsUsable(buffer) || hz < -1) return -1;
    // 0 and -1 both mean the data's own rate and are stored as -1.
    buffer->Frequency = hz == 0 ? -1 : hz;
    if (!IsXAudio2()) {
        DWORD frequency = buffer->Frequency == -1 ? DSBFREQUENCY_ORIGINAL : (DWORD)buffer->Frequency;
        return FAILED(buffer->DeviceBuffer.Sound->SetFrequency(frequency)) ? -1 : 0;
    }
    // XAudio2 takes a ratio to the data's rate instead of a frequency: 22050 Hz for 44100 Hz data
    // is 0.5, an octave lower.
    float ratio = buffer->Frequency == -1 ? 1.0f : (float)buffer->Frequency / (float)buffer->Format.nSamplesPerSec;
    return FAILED(buffer->DeviceBuffer.Voice->SetFrequencyRatio(ratio, Q_XAUDIO2_COMMIT_NOW)) ? -1 : 0;
}

int PlayBufferSetChannelVolume(PLAYBUFFER *buffer, int volume, int channel)
{
    if (buffer == nullptr || !buffer->Valid || channel < 0 || channel >= PLAYBUFFER_CHANNELS) return -1;
    // Only stored. Nothing is heard of a new volume or pan until PlayBufferApplyVolume, so several
    // can be set and then applied together.
    buffer->ChannelVolumes[channel] = ClampSoundVolume(volume);
    return 0;
}

int PlayBufferSetPan(PLAYBUFFER *buffer, int pan)
{
    if (buffer == nullptr || !buffer->Valid) return -1;
    buffer->Pan = ClampSoundPan(pan);
    return 0;
}

int PlayBufferApplyVolume(PLAYBUFFER *buffer)
{
    if (!IsUsable(buffer)) return -1;
    return IsXAudio2() ? ApplyXAudio2Volume(buffer) : ApplyDirectSoundVolume(buffer);
}

int PlayBufferGetPosition(PLAYBUFFER *buffer, DWORD *writeOut, DWORD *playOut)
{
    if (!IsUsable(buffer)) return -1;
    if (!IsXAudio2()) {
        DWORD play = 0, write = 0;
        if (FAILED(buffer->DeviceBuffer.Sound->GetCurrentPosition(&play, &write))) return -1;
        if (playOut != nullptr) *playOut = play;
        if (writeOut != nullptr) *writeOut = write;
        return 0;
    }
    // Counted in bytes of the caller's data, not of the voice's: frame 735 of 16-bit mono is byte
    // 1470 although the voice plays 4-byte frames. The play and write positions are the same on
    // this back end.
    DWORD bytes = (DWORD)buffer->PlayPosition * buffer->Format.nBlockAlign;
    if (playOut != nullptr) *playOut = bytes;
    if (writeOut != nullptr) *writeOut = bytes;
    return 0;
}

int PlayBufferSetPosition(DWORD bytes, PLAYBUFFER *buffer)
{
    if (!IsUsable(buffer)) return -1;
    DWORD frame = bytes / buffer->Format.nBlockAlign;
    // The end itself is refused too: the last valid position is the start of the last frame.
    if (frame >= (DWORD)buffer->Length) return -1;
    if (!IsXAudio2()) return FAILED(buffer->DeviceBuffer.Sound->SetCurrentPosition(bytes)) ? -1 : 0;
    EnterFeed();
    // Empties the range of live pieces, so the end callbacks of everything queued so far are
    // ignored and cannot move the new position.
    buffer->FirstLivePiece = buffer->NextPiece;
    buffer->PlayPosition = (LONG)frame;
    buffer->SubmitPosition = (LONG)frame;
    buffer->AllSubmitted = 0;
    LeaveFeed();
    // Takes the old pieces out of the voice. Those queued by the next pass begin at the new
    // SubmitPosition.
    return FAILED(buffer->DeviceBuffer.Voice->FlushSourceBuffers()) ? -1 : 0;
}

int PlayBufferReverbTail(PLAYBUFFER *buffer)
{
    if (!IsUsable(buffer) || buffer->ReverbVoice == nullptr) return -1;
    // A sound played again during its tail returns here, and PlayBufferPlay has already set the
    // state back to 1, so the old countdown is void.
    if (buffer->Playing) return 0;
    if (buffer->ReverbTailState == 1) {
        // The first service step after the sound stopped notes the time. Later steps compare
        // against it, so the effect goes off about three seconds after the end.
        buffer->ReverbTailState = 2;
        buffer->ReverbStopTime = (DWORD)GetLogTime();
    } else if (buffer->ReverbTailState == 2 &&
               ElapsedOnWrappingCounter((uint32_t)GetLogTime(), buffer->ReverbStopTime, 31) >= REVERB_TAIL_MS) {
        buffer->ReverbTailState = 0;
        buffer->ReverbVoice->DisableEffect(0, Q_XAUDIO2_COMMIT_NOW);
    }
    return 0;
}

void PlayBufferPause(PLAYBUFFER *buffer, int *paused, int *wasPlaying, int pause)
{
    if (!IsUsable(buffer) || paused == nullptr || wasPlaying == nullptr) return;
    if (pause) {
        // A second pause must change nothing: the buffer is stopped by now, and asking again would
        // overwrite wasPlaying with 0 and lose the resume.
        if (*paused) return;
        int playing = 0;
        PlayBufferIsPlaying(buffer, &playing);
        *wasPlaying = playing;
        // The reverb is cut as well, so that a paused program falls silent at once.
        if (playing) PlayBufferStop(buffer, 1);
        *paused = 1;
        return;
    }
    // Resumes at the position where the pause stopped it, with the loop setting of its last play.
    // A buffer that was not playing only loses its mark.
    if (*paused && *wasPlaying) PlayBufferPlay(buffer->Loop, buffer);
    *paused = 0;
    *wasPlaying = 0;
}

//------------------------------------------------------------------------------------------------
// Public functions: settings
//------------------------------------------------------------------------------------------------

int SetSoundOutputMode(int mode)
{
    if (SoundDevice.Initialised) return WriteLog("サウンドの出力方式は出力の開始後には変更できません\n");
    if (mode != QV_SOUND_OUTPUT_XAUDIO2 && mode != QV_SOUND_OUTPUT_DIRECTSOUND) {
        return WriteLog("サウンドの出力方式の指定が不正です\n");
    }
    // Kept apart from Backend, which StartSoundSystem sets from this at each start and may change
    // to DirectSound when XAudio2 fails.
    SoundDevice.RequestedBackend = mode == QV_SOUND_OUTPUT_DIRECTSOUND ? SOUND_BACKEND_DIRECTSOUND : SOUND_BACKEND_XAUDIO2;
    return 0;
}

int SetSoundOutputRate(int hz)
{
    if (SoundDevice.Initialised) return WriteLog("サウンドの出力レートは出力の開始後には変更できません\n");
    // 0 is allowed and returns to the default, which StartSoundSystem turns into 44100.
    if (hz != 0 && (hz < 8000 || hz > 192000)) return WriteLog("サウンドの出力レートの指定が不正です\n");
    SoundDevice.OutputRate = hz;
    return 0;
}

int GetSoundOutputMode(void)
{
    if (!SoundDevice.Initialised) return -1;
    // The output really running, which after a fall-back differs from the one requested.
    return SoundDevice.Backend == SOUND_BACKEND_DIRECTSOUND ? QV_SOUND_OUTPUT_DIRECTSOUND : QV_SOUND_OUTPUT_XAUDIO2;
}
