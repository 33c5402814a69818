// QvSound: sound handles and their playback.
//
// A normal sound is converted to PCM once and copied into its play buffers, so that up to ten
// copies can sound at once; a streaming sound keeps its converters and is fed through the ring
// bookkeeping of QvSoundStream, on the service thread under SoundLock. Every format used for
// arithmetic is the converter's validated PCM format with its byte rate recomputed from the rate
// and block align: a file's own byte rate field may be 0.
#include "QvSound.h"

#include <climits>
#include <cstring>

#include "../QvFile.h"
#include "../QvLib.h"
#include "../QvLog.h"
#include "../QvMemory.h"
#include "../QvNumber.h"
#include "../QvSoundLevel.h"
#include "QvASyncLoad.h"
#include "QvLibrary.h"
#include "QvWindow.h"

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

// The load settings the next load copies.
static SOUNDLOADSETTINGS LoadSettings = {0, SOUND_LOAD_DECODED, 0, 2, 0};
// Passed on by LoadSoundFile alone. LoadSoundMemory and the stream functions do their work inside
// the call whatever this flag says.
static int AsyncSoundLoading;

// The streaming sounds, walked by the refills under SoundLock.
static HANDLE_LINK StreamListHead, StreamListTail;
// Every sound, walked by the pause and resume of all sounds under SoundLock: the handle table's own
// list changes under the table's lock, on whichever thread creates or deletes a handle.
static HANDLE_LINK SoundListHead, SoundListTail;
// Guards the two lists above as well as the handle types. Their heads and tails are linked in
// StartSoundHandles, so the service step and the pause walk return at once while this is 0.
static int HandlesStarted;

//------------------------------------------------------------------------------------------------
// Internal functions: records and formats
//------------------------------------------------------------------------------------------------

static SOUNDRECORD *RecordOf(int handle)
{
    // The cast needs the handle header to be the first member of SOUNDRECORD; OnSoundCreated and
    // OnSoundDeleted cast the same way. Loading, deleting and CheckSoundLoading look handles up
    // here, because they must also reach a record whose load is still under way.
    return reinterpret_cast<SOUNDRECORD *>(GetHandleRecord(HANDLE_TYPE_SOUND, handle));
}

// The lookup for playing, lengths and parameters. It goes through GetReadyHandleRecord, so callers
// have to expect null and not only for a deleted handle.
SOUNDRECORD *GetSoundRecord(int handle)
{
    return reinterpret_cast<SOUNDRECORD *>(GetReadyHandleRecord(HANDLE_TYPE_SOUND, handle));
}

// Both halves are needed: the device can be initialised separately from the handle types, which
// the StartHandles hook sets up.
static int SoundReady(void) { return SoundDevice.Initialised && HandlesStarted; }

// The converter's format with the byte rate that belongs to it. -1 when it cannot be played.
static int TakePcmFormat(SOUNDCONV *conv, WAVEFORMATEX *format)
{
    if (SoundConvFormat(conv, format) != 0) return -1;
    // Later code divides by each of these fields or by their product: frames by the block align,
    // milliseconds by the sample rate, seconds by the byte rate. Refusing zeros here lets those
    // divisions go without a check of their own.
    if (format->nChannels == 0 || format->nBlockAlign == 0 || format->nSamplesPerSec == 0) return -1;
    format->wFormatTag = WAVE_FORMAT_PCM;
    // For example, 44100 Hz with 4 bytes a frame gives 176400 bytes a second, whatever the
    // source's own field said.
    format->nAvgBytesPerSec = format->nSamplesPerSec * format->nBlockAlign;
    format->cbSize = 0;
    return 0;
}

// The byte rate, tag and extra size are not compared, because TakePcmFormat derives or fixes them;
// two formats from there that agree in these four fields agree entirely.
static int SameFormat(const WAVEFORMATEX *a, const WAVEFORMATEX *b)
{
    return a->nChannels == b->nChannels && a->nSamplesPerSec == b->nSamplesPerSec &&
           a->nBlockAlign == b->nBlockAlign && a->wBitsPerSample == b->wBitsPerSample;
}

static int FramesToMilliseconds(int64_t frames, const WAVEFORMATEX *format)
{
    // The product is formed in 64 bits, since frames * 1000 passes the int range after about 2.1
    // million frames. 66150 frames at 44100 Hz give 1500 ms. A length beyond INT_MAX milliseconds
    // is reported as INT_MAX, and an empty sound or a record without a format as 0.
    if (format->nSamplesPerSec == 0 || frames <= 0) return 0;
    const int64_t ms = frames * 1000 / (int64_t)format->nSamplesPerSec;
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

// Window messages belong to the thread that made the window, so PlaySoundHandle waits for
// activation and pumps messages on this thread alone.
static int IsOnMainThread(void) { return GetCurrentThreadId() == Library.MainThreadId; }

//------------------------------------------------------------------------------------------------
// Internal functions: reading sources
//------------------------------------------------------------------------------------------------

// The whole source into a new block of the tracked heap. 0, or -1 (nothing allocated) with
// *noMemory telling a failed allocation from a failed read.
static int ReadWholeSource(STREAM_SOURCE *source, unsigned char **data, uint32_t *size, int *noMemory)
{
    *data = nullptr;
    *size = 0;
    *noMemory = 0;
    // The length is found by seeking to the end (whence 2, as in fseek), asking the position and
    // seeking back to the start (whence 0). A source that cannot seek therefore fails here, before
    // anything is allocated.
    if (source->Ops.Seek(source->Data, 0, 2) != 0) return -1;
    const int64_t length = source->Ops.Tell(source->Data);
    // The limit keeps length + 1 below INT_MAX, as MemAlloc takes an int.
    if (length < 0 || length > INT_MAX - 64 || source->Ops.Seek(source->Data, 0, 0) != 0) return -1;
    // The extra byte keeps the request above zero for an empty source, which then succeeds with
    // size 0 and a block that the caller still has to free.
    unsigned char *block = static_cast<unsigned char *>(MemAlloc((int)length + 1, __FILE__, __LINE__));
    if (block == nullptr) {
        *noMemory = 1;
        return -1;
    }
    // With an element size of 1 the result counts bytes, so it can be compared with the length
    // directly. A short read is a failure, never a shorter sound.
    const size_t got = length > 0 ? source->Ops.Read(block, 1, (size_t)length, source->Data) : 0;
    if (got != (size_t)length) {
        MemFree(block);
        return -1;
    }
    *data = block;
    *size = (uint32_t)length;
    return 0;
}

static int SetupConverter(SOUNDCONV *conv, const STREAM_SOURCE *source, const SOUNDLOADSETTINGS *settings)
{
    // Every converter in this unit is opened through this call, so the exclusion flags and the
    // Vorbis settings apply alike to normal and streaming sounds.
    return SetupSoundConv(conv, source, settings->ExcludeFlags, settings->VorbisBytesPerSample,
                          settings->AlternativeVorbis);
}

// The whole sound in a block of memory converted to PCM. 0 or -1 (logged with the given lines);
// 1, with nothing decoded, when maxSeconds is above 0 and the converter announces a longer sound
// (such a sound is streamed, never held whole).
static int ConvertImageToPcm(const SOUNDLOADSETTINGS *settings, const void *image, uint32_t size,
                             WAVEFORMATEX *format, unsigned char **pcm, uint32_t *pcmSize,
                             const char *convertFailure, const char *memoryFailure, int maxSeconds)
{
    STREAM_SOURCE source;
    // The value WriteLog returns is handed on as the failure result here and in most functions
    // below, which lets one line both log and fail.
    if (OpenMemorySource(&source, image, size) != 0) return WriteLog(memoryFailure);
    SOUNDCONV conv;
    if (SetupConverter(&conv, &source, settings) != 0) {
        CloseSource(&source);
        return WriteLog(convertFailure);
    }
    // Asked before decoding, so that a long sound costs no memory. The division rounds down: with
    // maxSeconds 10 and 176400 bytes a second, 10.9 seconds count as 10 and are decoded, while 11
    // seconds (1940400 bytes) return 1. The caller measures the decoded bytes again.
    if (maxSeconds > 0 && TakePcmFormat(&conv, format) == 0 &&
        SoundConvPcmSize(&conv) / format->nAvgBytesPerSec > maxSeconds) {
        CloseSoundConv(&conv);
        CloseSource(&source);
        return 1;
    }
    void *data = nullptr;
    uint32_t bytes = 0;
    WAVEFORMATEX raw;
    int result = ConvertSoundAll(&conv, &raw, &data, &bytes);
    // The format is taken from the converter after the conversion, in place of the raw one that
    // ConvertSoundAll fills in. When it is unusable the decoded block is freed here, since the
    // caller receives nothing on failure.
    if (result == 0 && TakePcmFormat(&conv, format) != 0) {
        MemFree(data);
        result = -1;
    }
    // The converter reads through the source, so it is closed first.
    CloseSoundConv(&conv);
    CloseSource(&source);
    if (result != 0) return WriteLog(memoryFailure);
    *pcm = static_cast<unsigned char *>(data);
    *pcmSize = bytes - bytes % format->nBlockAlign;
    // The size handed out was cut to whole frames: 1003 bytes at 4 bytes a frame become 1000.
    // Buffers and frame counts built on it therefore never end inside a frame.
    return 0;
}

// PCM wrapped into a WAVE file image: "RIFF", "WAVE", an 18-byte "fmt " chunk, "data".
static unsigned char *MakeWaveImage(const WAVEFORMATEX *format, const unsigned char *pcm, uint32_t size,
                                    uint32_t *imageSize)
{
    // 46 bytes: the RIFF header with "WAVE", the "fmt " chunk header, its 18-byte body and the
    // "data" chunk header. The fixed offsets below follow from this: the format body starts at 20,
    // "data" at 38 and the samples at 46.
    const uint32_t header = 12 + 8 + 18 + 8;
    // Keeps header + size within int for MemAlloc, and keeps the unsigned sum from wrapping.
    if (size > (uint32_t)INT_MAX - header) return nullptr;
    unsigned char *image = static_cast<unsigned char *>(MemAlloc((int)(header + size), __FILE__, __LINE__));
    if (image == nullptr) return nullptr;
    memcpy(image, "RIFF", 4);
    // A RIFF size leaves out its own first 8 bytes: 1000 bytes of samples make a 1046-byte image
    // and the value 1038.
    WriteLittle32(image + 4, header + size - 8);
    memcpy(image + 8, "WAVEfmt ", 8);
    WriteLittle32(image + 16, 18);
    WriteLittle16(image + 20, format->wFormatTag);
    WriteLittle16(image + 22, format->nChannels);
    WriteLittle32(image + 24, format->nSamplesPerSec);
    WriteLittle32(image + 28, format->nAvgBytesPerSec);
    WriteLittle16(image + 32, format->nBlockAlign);
    WriteLittle16(image + 34, format->wBitsPerSample);
    WriteLittle16(image + 36, 0);    // no extra bytes
    memcpy(image + 38, "data", 4);
    WriteLittle32(image + 42, size);
    if (size > 0) memcpy(image + header, pcm, size);
    *imageSize = header + size;
    return image;
}

//------------------------------------------------------------------------------------------------
// Internal functions: play parameters
//------------------------------------------------------------------------------------------------

static void ApplyParameters(SOUNDRECORD *record, PLAYBUFFER *buffer)
{
    // Called with SoundLock held. The record holds the wanted values and the buffers only receive
    // them, so each play can bring a buffer up to date even if the values changed while no buffer
    // existed.
    for (int channel = 0; channel < PLAYBUFFER_CHANNELS; channel++) {
        PlayBufferSetChannelVolume(buffer, record->Volumes[channel], channel);
    }
    PlayBufferSetPan(buffer, record->Pan);
    PlayBufferApplyVolume(buffer);
    // A frequency equal to the sound's own rate is passed as 0, which is DirectSound's
    // DSBFREQUENCY_ORIGINAL.
    PlayBufferSetFrequency(buffer, record->Frequency == (int)record->Format.nSamplesPerSec ? 0 : record->Frequency);
}

static void ApplyParametersToAll(SOUNDRECORD *record)
{
    // Callers hold SoundLock. On a handle without buffers this does nothing; the stored values
    // reach the buffer when PlayNormalSound or PlayStreamSound applies them.
    for (int i = 0; i < record->BufferCount; i++) {
        if (record->Buffers[i].Valid) ApplyParameters(record, &record->Buffers[i]);
    }
}

static int BufferIsPlaying(PLAYBUFFER *buffer)
{
    // A buffer that was never made, or whose state cannot be read, counts as silent. Callers can
    // thus ask about any slot without checking Valid first.
    int playing = 0;
    if (!buffer->Valid || PlayBufferIsPlaying(buffer, &playing) != 0) return 0;
    return playing != 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: normal sounds
//------------------------------------------------------------------------------------------------

static void FillBufferDescription(DSBUFFERDESC *description, DWORD flags, uint32_t bytes, WAVEFORMATEX *format)
{
    memset(description, 0, sizeof(*description));
    // DirectSound requires the structure's size in dwSize and rejects the description otherwise.
    // The format is stored as a pointer, so the WAVEFORMATEX has to outlive the creation call;
    // both creators pass the record's own.
    description->dwSize = sizeof(*description);
    description->dwFlags = flags;
    description->dwBufferBytes = bytes;
    description->lpwfxFormat = format;
}

// Buffer 0 with the full control set, else with the smaller one; the rest duplicates of it.
static int CreateNormalBuffers(SOUNDRECORD *record, uint32_t size, int count)
{
    DSBUFFERDESC description;
    FillBufferDescription(&description,
                          DSBCAPS_GLOBALFOCUS | DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPAN | DSBCAPS_CTRLFREQUENCY |
                              DSBCAPS_STATIC,
                          size, &record->Format);
    if (PlayBufferCreate(&record->Buffers[0], &description, nullptr, record->Positioned) != 0) {
        // The second attempt leaves out global focus and frequency control. The reduced
        // description stays in the variable, so the copies below are made with the flags that
        // buffer 0 actually got.
        FillBufferDescription(&description, DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPAN | DSBCAPS_STATIC, size,
                              &record->Format);
        if (PlayBufferCreate(&record->Buffers[0], &description, nullptr, record->Positioned) != 0) {
            return WriteLog("DirectSoundBuffer の作成に失敗しました\n");
        }
    }
    // The count rises only after a buffer exists. If copy 3 of 5 fails, it stands at the number
    // made so far, and SetUpNormalSound releases them all.
    record->BufferCount = 1;
    for (int i = 1; i < count; i++) {
        if (PlayBufferCreate(&record->Buffers[i], &description, &record->Buffers[0], record->Positioned) != 0) {
            return WriteLog("DirectSoundBuffer の作成に失敗しました\n");
        }
        record->BufferCount = i + 1;
    }
    return 0;
}

static void ReleaseBuffers(SOUNDRECORD *record)
{
    // Goes by Valid over all slots and not by BufferCount, so buffers are released whatever the
    // count says. Resetting the count to 0 is what lets LoadSoundImage try the same handle again
    // as a stream.
    for (int i = 0; i < SOUND_MAX_BUFFERS; i++) {
        if (record->Buffers[i].Valid) PlayBufferRelease(&record->Buffers[i]);
    }
    record->BufferCount = 0;
}

static int CopyPcmIntoBuffer(PLAYBUFFER *buffer, const unsigned char *pcm, uint32_t size)
{
    // DirectSound may hand a locked range back in two parts when it wraps round the buffer's end.
    void *part1 = nullptr, *part2 = nullptr;
    DWORD size1 = 0, size2 = 0;
    if (PlayBufferLock(0, buffer, size, &part1, &size1, &part2, &size2) != 0) {
        return WriteLog("サウンドデータの転送に失敗しました_1");
    }
    // Each copy is held to the bytes that remain. For 1000 bytes and parts of 600 and 400, the
    // first takes bytes 0 to 599 and the second continues at 600; parts larger than the data are
    // not read past the end of pcm.
    if (part1 != nullptr) memcpy(part1, pcm, size1 < size ? size1 : size);
    if (part2 != nullptr && size1 < size) memcpy(part2, pcm + size1, size2 < size - size1 ? size2 : size - size1);
    // The arguments do not come in DirectSound's order: the second size leads, and the second
    // pointer is last. StreamUnlock follows the same order.
    if (PlayBufferUnlock(size2, part1, size1, buffer, part2) != 0) {
        return WriteLog("サウンドデータの転送に失敗しました_2");
    }
    return 0;
}

static void DropPcm(SOUNDRECORD *record)
{
    // The PCM block and its counter go together, when the last holder lets go. A record without a
    // counter owns its block alone. The fields are cleared afterwards, so the record cannot point
    // at freed memory.
    if (record->PcmRefCount != nullptr) {
        if (--*record->PcmRefCount <= 0) {
            MemFree(record->Pcm);
            MemFree(record->PcmRefCount);
        }
    } else {
        MemFree(record->Pcm);
    }
    record->Pcm = nullptr;
    record->PcmRefCount = nullptr;
    record->PcmSize = 0;
}

// The decoded PCM into the handle's buffers. 0, or -1 with the buffers released (the PCM is then
// still the caller's).
static int SetUpNormalSound(SOUNDRECORD *record, const WAVEFORMATEX *format, unsigned char *pcm, uint32_t size,
                            int count)
{
    // Stored first because the buffer description points at the record's copy of the format.
    record->Format = *format;
    if (CreateNormalBuffers(record, size, count) != 0) {
        ReleaseBuffers(record);
        return -1;
    }
    for (int i = 0; i < record->BufferCount; i++) {
        // A buffer that plays its source's data is filled with it.
        if (i > 0 && PlayBufferSharesData(&record->Buffers[i], &record->Buffers[0])) continue;
        if (CopyPcmIntoBuffer(&record->Buffers[i], pcm, size) != 0) {
            ReleaseBuffers(record);
            return -1;
        }
    }
    // The last step that can fail. The fields below are written only after it, so a failed set-up
    // leaves the record's kind and PCM as they were, and the handle can still take a stream item.
    int *refCount = static_cast<int *>(MemAlloc((int)sizeof(int), __FILE__, __LINE__));
    if (refCount == nullptr) {
        ReleaseBuffers(record);
        return WriteLog("サウンドデータの参照数を保存するメモリ領域の確保に失敗しました");
    }
    *refCount = 1;
    record->Kind = SOUND_KIND_NORMAL;
    record->Frequency = (int)format->nSamplesPerSec;
    // From here the record owns the block, and LoadSoundImage must not free it after a result of
    // 0.
    record->Pcm = pcm;
    record->PcmSize = size;
    record->PcmRefCount = refCount;
    // 176400 bytes at 4 bytes a frame are 44100 frames. The size was already cut to whole frames,
    // so nothing is lost.
    record->TotalFrames = size / format->nBlockAlign;
    return 0;
}

// The buffer a play with fromTop 0 takes and where it starts: the buffer stopped part-way on
// where it stopped, otherwise the next buffer in turn from its beginning (never at another
// buffer's position, which would sound in unison with it). -2 when that buffer plays and is to
// be left alone.
static int ChooseNormalBuffer(SOUNDRECORD *record, int fromTop, DWORD *position)
{
    // The index is checked against BufferCount before use. The caller clears ResumeBuffer once the
    // choice is made, so a stopped position is resumed one time and later plays take turns again.
    if (!fromTop && record->ResumeBuffer >= 0 && record->ResumeBuffer < record->BufferCount) {
        const int index = record->ResumeBuffer;
        *position = record->ResumePosition;
        return index;
    }
    // With three buffers and LastBuffer 2 the next is (2 + 1) % 3 = 0; a new record's -1 gives 0
    // as well. The modulo needs at least one buffer, which PlayNormalSound checks beforehand.
    const int index = (record->LastBuffer + 1) % record->BufferCount;
    PLAYBUFFER *buffer = &record->Buffers[index];
    if (BufferIsPlaying(buffer)) {
        // When all buffers are sounding, the next in turn is the one started longest ago. A play
        // from the top cuts it off and uses it again; a play without fromTop leaves it sounding.
        if (!fromTop) return -2;
        PlayBufferStop(buffer, 0);
    }
    *position = 0;
    return index;
}

static int PlayNormalSound(SOUNDRECORD *record, int playType, int fromTop)
{
    if (record->BufferCount <= 0) return WriteLog("再生できるサウンドバッファがありません\n");
    // Choosing, marking and starting happen under one lock. Otherwise the pause of all sounds
    // could walk the same flags half-way through.
    ENTER_TRACED_LOCK(&SoundLock);
    DWORD position = 0;
    const int index = ChooseNormalBuffer(record, fromTop, &position);
    // Nothing new is started, yet the call succeeds, because the sound is already playing.
    if (index == -2) {
        LeaveTracedLock(&SoundLock);
        return 0;
    }
    PLAYBUFFER *buffer = &record->Buffers[index];
    record->ResumeBuffer = -1;
    // An explicit play ends any pause of this buffer. If the flags stayed, IsSoundPlaying would
    // keep reporting the state from before the pause.
    record->Paused[index] = 0;
    record->WasPlaying[index] = 0;
    record->LastBuffer = index;
    record->PlayType = playType;
    // The position and the parameters are set before the start, so that no part is heard from the
    // old place or at the old volume.
    PlayBufferSetPosition(position, buffer);
    ApplyParameters(record, buffer);
    const int result = PlayBufferPlay((playType & PLAYKIND_LOOP_BIT) != 0, buffer);
    LeaveTracedLock(&SoundLock);
    if (result != 0) return WriteLog("サウンドの再生に失敗しました\n");
    return 0;
}

static void StopNormalSound(SOUNDRECORD *record)
{
    ENTER_TRACED_LOCK(&SoundLock);
    record->ResumeBuffer = -1;
    for (int i = 0; i < record->BufferCount; i++) {
        PLAYBUFFER *buffer = &record->Buffers[i];
        // A buffer silenced by the pause of all sounds still counts as playing if it was sounding
        // before. Its position is then kept like that of a running one, and clearing the flags
        // takes it out of the later resume.
        const int playing = BufferIsPlaying(buffer) || (record->Paused[i] && record->WasPlaying[i]);
        record->Paused[i] = 0;
        record->WasPlaying[i] = 0;
        if (!playing) continue;
        // Only the copy started last is remembered for a later play without fromTop; the others
        // are simply stopped. The position is read before the stop below.
        if (i == record->LastBuffer) {
            DWORD write = 0, play = 0;
            if (PlayBufferGetPosition(buffer, &write, &play) == 0) {
                record->ResumeBuffer = i;
                record->ResumePosition = play;
            }
        }
        PlayBufferStop(buffer, 0);
    }
    LeaveTracedLock(&SoundLock);
}

//------------------------------------------------------------------------------------------------
// Internal functions: stream items
//------------------------------------------------------------------------------------------------

static int StreamRead(void *context, int item, void *buffer, int bytes)
{
    // The context is the record that StreamIoOf stored, and the item number indexes Items. An item
    // out of range or without a converter reads as 0 bytes, whereas StreamSeek answers -1.
    SOUNDRECORD *record = static_cast<SOUNDRECORD *>(context);
    if (item < 0 || item >= record->ItemCount || !record->Items[item].ConvValid) return 0;
    return ReadSoundConv(&record->Items[item].Conv, buffer, bytes);
}

static int StreamSeek(void *context, int item, int64_t frame)
{
    SOUNDRECORD *record = static_cast<SOUNDRECORD *>(context);
    if (item < 0 || item >= record->ItemCount || !record->Items[item].ConvValid) return -1;
    return SeekSoundConv(&record->Items[item].Conv, frame);
}

static int StreamLock(void *context, int offset, int bytes, void **part1, int *size1, void **part2, int *size2)
{
    // Bridges the int sizes of the ring bookkeeping and the DWORD sizes of DirectSound. A stream
    // has a single buffer, number 0, which serves as the ring.
    SOUNDRECORD *record = static_cast<SOUNDRECORD *>(context);
    DWORD s1 = 0, s2 = 0;
    if (PlayBufferLock((DWORD)offset, &record->Buffers[0], (DWORD)bytes, part1, &s1, part2, &s2) != 0) return -1;
    *size1 = (int)s1;
    *size2 = (int)s2;
    return 0;
}

static int StreamUnlock(void *context, void *part1, int size1, void *part2, int size2)
{
    SOUNDRECORD *record = static_cast<SOUNDRECORD *>(context);
    return PlayBufferUnlock((DWORD)size2, part1, (DWORD)size1, &record->Buffers[0], part2);
}

static void StreamIoOf(SOUNDRECORD *record, SOUNDSTREAM_IO *io)
{
    // The table only borrows the record, so callers build it on the stack for a single prepare or
    // refill.
    io->Context = record;
    io->Read = StreamRead;
    io->Seek = StreamSeek;
    io->Lock = StreamLock;
    io->Unlock = StreamUnlock;
}

static void ReleaseStreamItem(STREAMITEM *item)
{
    // Goes from the reader to what it reads: converter, then source, then the memory block under
    // the source. The flags allow a call on a half-built item, as AddStreamData zeroes the item
    // first and each set-up step marks what it has opened.
    if (item->ConvValid) CloseSoundConv(&item->Conv);
    item->ConvValid = 0;
    if (item->SourceOpen) CloseSource(&item->Source);
    item->SourceOpen = 0;
    MemFree(item->Image);
    item->Image = nullptr;
    item->ImageSize = 0;
}

// The item reads a block of memory that it owns from now on.
static int OpenImageItem(STREAMITEM *item, unsigned char *image, uint32_t size, const SOUNDLOADSETTINGS *settings)
{
    // Ownership is taken before anything can fail. After a failure the block is freed by
    // ReleaseStreamItem, and the functions that call this must not free it themselves.
    item->Image = image;
    item->ImageSize = size;
    if (OpenMemorySource(&item->Source, image, size) != 0) return -1;
    item->SourceOpen = 1;
    if (SetupConverter(&item->Conv, &item->Source, settings) != 0) return -1;
    item->ConvValid = 1;
    return 0;
}

// A stream item's whole source in one block; the log says why not.
static int ReadItemSource(STREAM_SOURCE *source, unsigned char **file, uint32_t *fileSize)
{
    int noMemory = 0;
    if (ReadWholeSource(source, file, fileSize, &noMemory) == 0) return 0;
    if (noMemory) WriteLog("ストリームの読み込みに必要なメモリの確保に失敗しました");
    return WriteLog("音声データの読み込みに失敗しました");
}

// Decoded first: the source converted whole, kept as a WAVE image.
static int SetUpDecodedItem(STREAMITEM *item, STREAM_SOURCE *source, const SOUNDLOADSETTINGS *settings)
{
    unsigned char *file = nullptr;
    uint32_t fileSize = 0;
    if (ReadItemSource(source, &file, &fileSize) != 0) return -1;
    WAVEFORMATEX format;
    unsigned char *pcm = nullptr;
    uint32_t pcmSize = 0;
    // The final 0 turns the length limit off, so a result of 1 cannot occur and a sound of any
    // length is decoded whole.
    const int converted = ConvertImageToPcm(settings, file, fileSize, &format, &pcm, &pcmSize,
                                            "音声データの変換に失敗しました", "音声データの変換に失敗しました", 0);
    // The PCM is a separate block, so the encoded bytes can go before the WAVE image is built;
    // this keeps the peak memory lower.
    MemFree(file);
    if (converted != 0) return -1;
    uint32_t imageSize = 0;
    unsigned char *image = MakeWaveImage(&format, pcm, pcmSize, &imageSize);
    MemFree(pcm);
    if (image == nullptr) return WriteLog("仮WAVEファイルイメージ用のメモリ確保に失敗しました\n");
    SOUNDLOADSETTINGS plain = *settings;
    // The flags were meant for the original file. The image is plain WAVE now, and a flag that
    // excludes its converter would make the item unreadable.
    plain.ExcludeFlags = 0;
    if (OpenImageItem(item, image, imageSize, &plain) != 0) return WriteLog("音声データの変換に失敗しました");
    return 0;
}

// Encoded in memory: the source's bytes, decoded while playing.
static int SetUpEncodedItem(STREAMITEM *item, STREAM_SOURCE *source, const SOUNDLOADSETTINGS *settings)
{
    unsigned char *file = nullptr;
    uint32_t fileSize = 0;
    if (ReadItemSource(source, &file, &fileSize) != 0) return -1;
    // The file block already belongs to the item at this point, so it is not freed here on either
    // path.
    if (OpenImageItem(item, file, fileSize, settings) != 0) return WriteLog("音声データのオープンに失敗しました");
    return 0;
}

// The item's converter set up by its data type; *keepSource 1 when it reads the source itself.
static int SetUpStreamItem(STREAMITEM *item, STREAM_SOURCE *source, int dataType,
                           const SOUNDLOADSETTINGS *settings, int *keepSource)
{
    *keepSource = 0;
    if (dataType == SOUND_LOAD_DECODED) return SetUpDecodedItem(item, source, settings);
    if (dataType == SOUND_LOAD_ENCODED) return SetUpEncodedItem(item, source, settings);
    if (SetupConverter(&item->Conv, source, settings) != 0) return WriteLog("音声データのオープンに失敗しました");
    // SourceOpen stays 0 on this path. AddStreamData sets it once nothing can fail any more;
    // before that, the caller closes the source, and setting it early would close it twice.
    item->ConvValid = 1;
    item->Source = *source;
    *keepSource = 1;
    return 0;
}

static int CreateRingBuffer(SOUNDRECORD *record)
{
    DSBUFFERDESC description;
    FillBufferDescription(&description,
                          DSBCAPS_GLOBALFOCUS | DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPAN | DSBCAPS_CTRLFREQUENCY |
                              DSBCAPS_GETCURRENTPOSITION2,
                          (uint32_t)record->Ring.RingSize, &record->Format);
    // There is no second attempt with fewer flags as for normal sounds.
    // DSBCAPS_GETCURRENTPOSITION2 asks DirectSound for the more exact play position, on which the
    // refills rely.
    if (PlayBufferCreate(&record->Buffers[0], &description, nullptr, record->Positioned) != 0) {
        return WriteLog("ストリーム風サウンドバッファの作成に失敗しました\n");
    }
    record->BufferCount = 1;
    return 0;
}

// The first item decides the sound's format and brings the ring.
static int SetUpStreamSound(SOUNDRECORD *record, const WAVEFORMATEX *format)
{
    record->Format = *format;
    // Has to come before CreateRingBuffer, which takes its size from Ring.RingSize.
    if (InitializeSoundStream(&record->Ring, (int)format->nSamplesPerSec, format->nBlockAlign,
                              format->wBitsPerSample) != 0) {
        return WriteLog("ストリーム再生できない音声フォーマットです\n");
    }
    if (CreateRingBuffer(record) != 0) return -1;
    record->Kind = SOUND_KIND_STREAM;
    record->Frequency = (int)format->nSamplesPerSec;
    record->LastBuffer = 0;
    ENTER_TRACED_LOCK(&SoundLock);
    // The record joins the refill list last, after its format, ring and buffer are complete,
    // because the service step may visit it as soon as the lock is free.
    AddHandleLink(&StreamListHead, &record->StreamLink, record->Handle, record);
    record->OnStreamList = 1;
    LeaveTracedLock(&SoundLock);
    return 0;
}

static int CheckStreamCanTakeItem(SOUNDRECORD *record)
{
    // A fresh handle has the normal kind and neither buffers nor items; this is the one state in
    // which a sound can become a stream. A handle that holds decoded PCM has buffers and is
    // refused by the next check.
    if (record->ItemCount == 0 && record->Kind == SOUND_KIND_NORMAL && record->BufferCount == 0) return 0;
    if (record->Kind != SOUND_KIND_STREAM) {
        return WriteLog("ストリーム風サウンドではないサウンドデータが渡されました in AddSreamSound\n");
    }
    if (BufferIsPlaying(&record->Buffers[0])) {
        return WriteLog("既に再生中のストリームサウンドデータにデータを追加しようとしました\n");
    }
    if (record->ItemCount >= SOUND_MAX_STREAM_ITEMS) {
        return WriteLog("ストリーム風サウンドの制御データ領域がいっぱいです\n");
    }
    return 0;
}

static void RecountTotalFrames(SOUNDRECORD *record)
{
    // Items share one format, so one block align serves them all: items of 400 and 800 bytes at 4
    // bytes a frame give 300 frames. An item whose size is unknown adds nothing, and loop counts
    // are not multiplied in.
    int64_t frames = 0;
    for (int i = 0; i < record->ItemCount; i++) {
        const int64_t size = SoundConvPcmSize(&record->Items[i].Conv);
        if (size > 0) frames += size / record->Format.nBlockAlign;
    }
    record->TotalFrames = frames;
}

// The common part of both add functions, over an open source. On success *keepSource tells
// whether the new item reads that source from now on (the caller then leaves it open).
static int AddStreamData(const SOUNDLOADSETTINGS *settings, STREAM_SOURCE *source, int loopCount, int handle,
                         int dataType, int *keepSource)
{
    *keepSource = 0;
    if (!SoundReady()) return -1;
    SOUNDRECORD *record = RecordOf(handle);
    if (record == nullptr) return WriteLog("無効なサウンドハンドルです\n");
    if (CheckStreamCanTakeItem(record) != 0) return -1;
    if (loopCount < SOUNDSTREAM_LOOP_ENDLESS || loopCount > SOUNDSTREAM_MAX_LOOP_COUNT) {
        return WriteLogFormat("ストリームのループ回数 %d は -1 から 127 の範囲にありません", loopCount);
    }
    if (dataType != SOUND_LOAD_DECODED && dataType != SOUND_LOAD_ENCODED && dataType != SOUND_LOAD_FROM_FILE) {
        return WriteLogFormat("ストリームのデータタイプ %d は使えません", dataType);
    }
    STREAMITEM item;
    // Zeroing marks the converter, source and image as absent, which is what makes the
    // ReleaseStreamItem calls below valid at whatever step the set-up fails.
    memset(&item, 0, sizeof(item));
    item.DataType = dataType;
    item.LoopCount = loopCount;
    item.LoopEnd = -1;
    int keep = 0;
    WAVEFORMATEX format;
    // Until the item is stored, a source it reads itself is still the caller's to close.
    if (SetUpStreamItem(&item, source, dataType, settings, &keep) != 0 || TakePcmFormat(&item.Conv, &format) != 0) {
        ReleaseStreamItem(&item);
        return -1;
    }
    // The items play one after another through the same ring buffer, which has a single format, so
    // a differing item cannot be mixed in.
    if (record->ItemCount > 0 && !SameFormat(&format, &record->Format)) {
        ReleaseStreamItem(&item);
        return WriteLog("フォーマットの違う音声データは同時に使うことは出来ません");
    }
    if (record->ItemCount == 0 && SetUpStreamSound(record, &format) != 0) {
        ReleaseStreamItem(&item);
        return -1;
    }
    // The set-up can no longer fail, so the item now takes over the source it reads, and
    // *keepSource tells the caller not to close it.
    if (keep) item.SourceOpen = 1;
    const int64_t pcmSize = SoundConvPcmSize(&item.Conv);
    ENTER_TRACED_LOCK(&SoundLock);
    // The ring's entry and Items grow under the same lock, because the ring's callbacks find the
    // converter by item number. An unknown size is registered as 0.
    AddSoundStreamItem(&record->Ring, loopCount, pcmSize < 0 ? 0 : pcmSize);
    // The item is copied into the record together with its handles, so the local one must not be
    // released after this.
    record->Items[record->ItemCount++] = item;
    RecountTotalFrames(record);
    LeaveTracedLock(&SoundLock);
    *keepSource = keep;
    return 0;
}

static void ReleaseStreamSound(SOUNDRECORD *record)
{
    ENTER_TRACED_LOCK(&SoundLock);
    // Unlinking under the lock waits for a running refill and stops later ones from finding the
    // record. The items can then be freed without the lock. A record whose stream set-up failed
    // early was never linked, hence the flag.
    if (record->OnStreamList) RemoveHandleLink(&record->StreamLink);
    record->OnStreamList = 0;
    LeaveTracedLock(&SoundLock);
    for (int i = 0; i < record->ItemCount; i++) ReleaseStreamItem(&record->Items[i]);
    record->ItemCount = 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: streams under the lock
//------------------------------------------------------------------------------------------------

static int PrepareStreamLocked(SOUNDRECORD *record)
{
    // Callers hold SoundLock. A ring that has started keeps its contents, so a stopped stream goes
    // on where it was and a repeated prepare changes nothing.
    if (record->Ring.Started || BufferIsPlaying(&record->Buffers[0])) return 0;
    // The ring bookkeeping fills from offset 0, so the buffer's play position is put there first.
    PlayBufferSetPosition(0, &record->Buffers[0]);
    SOUNDSTREAM_IO io;
    StreamIoOf(record, &io);
    if (PrepareSoundStream(&record->Ring, &io) != 0) return WriteLog("ストリームサウンドの準備に失敗しました\n");
    return 0;
}

static void UpdateStreamCursor(SOUNDRECORD *record)
{
    DWORD write = 0, play = 0;
    if (PlayBufferGetPosition(&record->Buffers[0], &write, &play) != 0) return;
    // The bookkeeping takes the play position before the write position, the reverse of
    // PlayBufferGetPosition. If the query fails, the last known cursor stays.
    UpdateSoundStreamCursor(&record->Ring, (int)play, (int)write);
}

static int PlayStreamSound(SOUNDRECORD *record, int playType, int fromTop)
{
    ENTER_TRACED_LOCK(&SoundLock);
    PLAYBUFFER *ring = &record->Buffers[0];
    if (!fromTop && BufferIsPlaying(ring)) {
        LeaveTracedLock(&SoundLock);
        return WriteLog("再生中のストリームサウンドを途中から再生することはできません\n");
    }
    if (BufferIsPlaying(ring)) {
        // The cursor is read before the stop, so that the bookkeeping knows how far the ring was
        // really heard.
        UpdateStreamCursor(record);
        PlayBufferStop(ring, 0);
    }
    // The exclusive-or keeps just the bits in which the two play types differ, so this is 1 when
    // exactly one of them loops.
    const int loopChanged = ((playType ^ record->PlayType) & PLAYKIND_LOOP_BIT) != 0;
    // Two cases begin again: a stream that had ended and is now played with the other loop
    // setting, and a play from the top of a ring already in use. A ring that never started is at
    // its beginning anyway.
    if ((loopChanged && record->Ring.Ended) || (fromTop && record->Ring.Started)) RewindSoundStream(&record->Ring);
    record->PlayType = playType;
    // Set before PrepareStreamLocked, which fills the ring ahead of the playback.
    record->Ring.LoopPlay = (playType & PLAYKIND_LOOP_BIT) != 0;
    record->Paused[0] = 0;
    record->WasPlaying[0] = 0;
    int result = PrepareStreamLocked(record);
    if (result == 0) {
        ApplyParameters(record, ring);
        // The ring buffer loops even for a sound that is played once, since its contents are
        // replaced as it turns. The end of the sound comes from RefillStream, which stops the
        // buffer when the bookkeeping says so.
        result = PlayBufferPlay(1, ring);
        if (result != 0) WriteLog("ストリームサウンドの再生に失敗しました\n");
    }
    LeaveTracedLock(&SoundLock);
    return result;
}

//------------------------------------------------------------------------------------------------
// Internal functions: handle callbacks and hooks
//------------------------------------------------------------------------------------------------

static int OnSoundCreated(HANDLE_HEADER *header)
{
    SOUNDRECORD *record = reinterpret_cast<SOUNDRECORD *>(header);
    record->Handle = header->Handle;
    // 0 would be a valid buffer number. -1 makes the first play take buffer 0, and tells
    // ChooseNormalBuffer that there is nothing to resume.
    record->LastBuffer = -1;
    record->ResumeBuffer = -1;
    ENTER_TRACED_LOCK(&SoundLock);
    AddHandleLink(&SoundListHead, &record->SoundLink, header->Handle, record);
    LeaveTracedLock(&SoundLock);
    return 0;
}

// Stops the sound and frees what it holds. The streams' list changes under SoundLock, so a refill
// running now finishes with the record before it goes.
static int OnSoundDeleted(HANDLE_HEADER *header)
{
    SOUNDRECORD *record = reinterpret_cast<SOUNDRECORD *>(header);
    // Taken out of the list of all sounds first, so that the pause and resume walk cannot reach
    // buffers that are about to be released.
    ENTER_TRACED_LOCK(&SoundLock);
    RemoveHandleLink(&record->SoundLink);
    for (int i = 0; i < record->BufferCount; i++) {
        if (BufferIsPlaying(&record->Buffers[i])) PlayBufferStop(&record->Buffers[i], 1);
    }
    LeaveTracedLock(&SoundLock);
    // The stream leaves the refill list before its ring buffer is released below; in the other
    // order a refill could lock a released buffer.
    if (record->Kind == SOUND_KIND_STREAM) ReleaseStreamSound(record);
    ENTER_TRACED_LOCK(&SoundLock);
    ReleaseBuffers(record);
    LeaveTracedLock(&SoundLock);
    if (record->Pcm != nullptr) DropPcm(record);
    return 0;
}

static void StartSoundHandles(void)
{
    if (HandlesStarted) return;
    // The lists must be linked before a handle can exist, because OnSoundCreated adds each new
    // sound to SoundListHead.
    InitializeHandleLinkList(&StreamListHead, &StreamListTail);
    InitializeHandleLinkList(&SoundListHead, &SoundListTail);
    InitializeHandleType(HANDLE_TYPE_SOUND, (int)sizeof(SOUNDRECORD), HANDLE_MAX_SOUND, OnSoundCreated,
                         OnSoundDeleted, "サウンド");
    // Soft sounds and music get bare handle headers without callbacks: the types exist, but their
    // handles carry no data of their own here.
    InitializeHandleType(HANDLE_TYPE_SOFTSOUND, (int)sizeof(HANDLE_HEADER), HANDLE_MAX_SOFTSOUND, nullptr, nullptr,
                         "ソフトサウンド");
    InitializeHandleType(HANDLE_TYPE_MUSIC, (int)sizeof(HANDLE_HEADER), HANDLE_MAX_MUSIC, nullptr, nullptr,
                         "ミュージック");
    HandlesStarted = 1;
}

static void StopSoundHandles(void)
{
    if (!HandlesStarted) return;
    // Handles go before their types are terminated, so that OnSoundDeleted still runs for each
    // sound. HandlesStarted is cleared last; a second stop then returns at once.
    DeleteAllHandles(HANDLE_TYPE_SOUND, nullptr);
    DeleteAllHandles(HANDLE_TYPE_SOFTSOUND, nullptr);
    DeleteAllHandles(HANDLE_TYPE_MUSIC, nullptr);
    TerminateHandleType(HANDLE_TYPE_SOUND);
    TerminateHandleType(HANDLE_TYPE_SOFTSOUND);
    TerminateHandleType(HANDLE_TYPE_MUSIC);
    HandlesStarted = 0;
}

// The service step: SoundLock is held.
static void RefillStreamsLocked(void)
{
    if (!HandlesStarted) return;
    // The head and tail are markers without a record, so the walk starts after one and ends before
    // the other. The result of a refill is ignored, so one failing stream does not hold up those
    // behind it.
    for (HANDLE_LINK *link = StreamListHead.Next; link != nullptr && link != &StreamListTail; link = link->Next) {
        SOUNDRECORD *record = static_cast<SOUNDRECORD *>(link->Record);
        if (record->Ring.Started) RefillStream(record);
    }
}

// SoundLock is held.
static void ForEachSoundBuffer(PLAYBUFFER_VISIT visit, int pause)
{
    if (!HandlesStarted) return;
    for (HANDLE_LINK *link = SoundListHead.Next; link != nullptr && link != &SoundListTail; link = link->Next) {
        SOUNDRECORD *record = static_cast<SOUNDRECORD *>(link->Record);
        for (int i = 0; i < record->BufferCount && i < SOUND_MAX_BUFFERS; i++) {
            // The visitor receives the addresses of the record's own flags and can change them.
            // IsSoundPlaying, StopNormalSound and IsStreamPlaying read the same flags afterwards.
            if (record->Buffers[i].Valid) visit(&record->Buffers[i], &record->Paused[i], &record->WasPlaying[i], pause);
        }
    }
}

// The device calls the handles through these; installed when this unit is linked in.
static struct SoundHooksInstaller {
    // Runs during static initialisation, before main, so it does no more than store function
    // pointers. No device, lock or handle is needed yet.
    SoundHooksInstaller()
    {
        SoundHandleHooks.StartHandles = StartSoundHandles;
        SoundHandleHooks.StopHandles = StopSoundHandles;
        SoundHandleHooks.ServiceStep = RefillStreamsLocked;
        SoundHandleHooks.ForEachBuffer = ForEachSoundBuffer;
    }
} HooksInstaller;

//------------------------------------------------------------------------------------------------
// Internal functions: loading
//------------------------------------------------------------------------------------------------

static int ClampBufferCount(int count)
{
    // Brings a count into range where LoadSoundImage refuses it: 0 becomes 1, and anything above
    // SOUND_MAX_BUFFERS becomes that maximum.
    if (count < 1) return 1;
    return count > SOUND_MAX_BUFFERS ? SOUND_MAX_BUFFERS : count;
}

// The work of a file load, run on the calling thread or, through RunOpenJob, on the loading
// thread. The handle stays the caller's: a failure here does not delete it.
static int OpenFileWork(const SOUNDLOADSETTINGS *settings, int handle, const char *path, int bufferCount)
{
    const int count = ClampBufferCount(bufferCount);
    // A streamed file gets one ring buffer, so the buffer count plays no part on this path.
    if (settings->DataType == SOUND_LOAD_ENCODED || settings->DataType == SOUND_LOAD_FROM_FILE) {
        if (AddStreamFromFile(settings, path, 0, handle, settings->DataType, -1) != 0) return -1;
        // Filling the ring now takes the first decoding out of the first play.
        return PrepareStream(handle);
    }
    STREAM_SOURCE source;
    if (OpenFileSource(&source, path) != 0) {
        WriteLogFormat("右記のファイルのオープンに失敗しました：%s", path);
        return WriteLogFormat("右記の音声ファイルのロードに失敗しました_1：%s", path);
    }
    unsigned char *image = nullptr;
    uint32_t size = 0;
    int noMemory = 0;
    const int read = ReadWholeSource(&source, &image, &size, &noMemory);
    CloseSource(&source);
    if (read != 0) {
        if (noMemory) WriteLogFormat("右記のファイルのロードに必要なメモリの確保に失敗しました：%s", path);
        return WriteLogFormat("右記の音声ファイルのロードに失敗しました_1：%s", path);
    }
    const int result = LoadSoundImage(settings, handle, image, size, count);
    // The image can go in every case: a normal sound keeps its decoded PCM, and a stream made from
    // memory reads its item's own block.
    MemFree(image);
    if (result != 0) return WriteLogFormat("右記の音声ファイルのロードに失敗しました_2：%s", path);
    return 0;
}

// Holds borrowed pointers that need to last no longer than the QueueAsyncLoad call; PackOpenJob
// puts the settings and the path into the job itself.
struct OPEN_JOB_ARGUMENTS {
    const SOUNDLOADSETTINGS *Settings;
    const char *Path;
    int BufferCount;
    int ShareWith;
};

static void PackOpenJob(ASYNCLOAD_DATA *job, int *offset, const void *arguments)
{
    const OPEN_JOB_ARGUMENTS *a = static_cast<const OPEN_JOB_ARGUMENTS *>(arguments);
    // The order written here (settings, path, buffer count, share handle) has to match the order
    // in which RunOpenJob reads. The fields are found by the running offset alone.
    PackAsyncParamRecord(job, offset, a->Settings, (int)sizeof(SOUNDLOADSETTINGS));
    PackAsyncParamText(job, offset, a->Path);
    PackAsyncParamInt(job, offset, a->BufferCount);
    PackAsyncParamInt(job, offset, a->ShareWith);
}

static int RunOpenJob(ASYNCLOAD_DATA *job)
{
    int offset = 0, size = 0;
    const void *bytes = UnpackAsyncParamRecord(job, &offset, &size);
    SOUNDLOADSETTINGS settings;
    if (bytes == nullptr || size != (int)sizeof(settings)) return -1;
    // Copied into a local, as the packed bytes need not be aligned for the structure.
    memcpy(&settings, bytes, sizeof(settings));
    const char *path = UnpackAsyncParamText(job, &offset);
    const int count = UnpackAsyncParamInt(job, &offset);
    // The value is not used; it is read so that the offset passes over it and the check below
    // covers the whole job.
    UnpackAsyncParamInt(job, &offset);
    if (offset < 0 || path == nullptr) return -1;
    return OpenFileWork(&settings, job->Handle, path, count);
}

//------------------------------------------------------------------------------------------------
// Functions: loading
//------------------------------------------------------------------------------------------------

void GetSoundLoadSettings(SOUNDLOADSETTINGS *settings) { *settings = LoadSettings; }

int NewSoundHandle(int positioned)
{
    if (!SoundReady()) return -1;
    const int handle = CreateHandle(HANDLE_TYPE_SOUND, -1);
    if (handle < 0) return -1;
    // Stored before any data is loaded, since each buffer is created with the record's Positioned
    // flag.
    RecordOf(handle)->Positioned = positioned != 0;
    return handle;
}

int OpenSoundFile(const SOUNDLOADSETTINGS *settings, const char *fileName, int bufferCount, int shareWith,
                  int async)
{
    if (!SoundReady()) return -1;
    if (fileName == nullptr) return WriteLog("サウンドファイル名がありません\n");
    char path[QV_PATH_SIZE];
    // The path is resolved during the call, so a relative name refers to the directory current now
    // and not to that at the time the background job runs.
    if (BuildFullPath(fileName, path, nullptr) != 0) {
        return WriteLogFormat("右記のファイルのオープンに失敗しました：%s", fileName);
    }
    const int handle = NewSoundHandle(settings->Positioned);
    if (handle < 0) return -1;
    // A load requested on the loading thread itself is done in place; queued, it would have to
    // wait for the very thread that asked for it.
    if (async && !IsAsyncLoadThread()) {
        OPEN_JOB_ARGUMENTS arguments = {settings, path, bufferCount, shareWith};
        if (QueueAsyncLoad(handle, RunOpenJob, PackOpenJob, &arguments) == 0) return handle;
    } else if (OpenFileWork(settings, handle, path, bufferCount) == 0) {
        return handle;
    }
    // Reached when the job could not be queued or the direct load failed. Deleting the handle also
    // frees whatever the load had attached to it.
    DeleteHandle(handle);
    return -1;
}

int LoadSoundImage(const SOUNDLOADSETTINGS *settings, int handle, const void *image, uint32_t size,
                   int bufferCount)
{
    if (!SoundReady()) return -1;
    SOUNDRECORD *record = RecordOf(handle);
    if (record == nullptr) return WriteLog("無効なサウンドハンドルです\n");
    if (bufferCount < 1 || bufferCount > SOUND_MAX_BUFFERS) {
        return WriteLogFormat("サウンドバッファの数 %d は 1 から 10 の範囲にありません", bufferCount);
    }
    // One load per handle. A second would overwrite the buffers or items the record already owns.
    if (record->BufferCount != 0 || record->ItemCount != 0) return WriteLog("既にデータを持つサウンドハンドルです\n");
    if (image == nullptr) return WriteLog("音声ファイルのＰＣＭへの変換に失敗しました");
    if (settings->DataType != SOUND_LOAD_DECODED) {
        // A block in memory has no file to read from, so that type is treated as encoded.
        const int type = settings->DataType == SOUND_LOAD_FROM_FILE ? SOUND_LOAD_ENCODED : settings->DataType;
        if (AddStreamFromMemory(settings, image, size, 0, handle, type, -1) != 0) return -1;
        return PrepareStream(handle);
    }
    WAVEFORMATEX format;
    unsigned char *pcm = nullptr;
    uint32_t pcmSize = 0;
    const int converted = ConvertImageToPcm(settings, image, size, &format, &pcm, &pcmSize,
                                            "音声ファイルのＰＣＭへの変換に失敗しました",
                                            "音声ファイルを格納するメモリ領域の確保に失敗しました",
                                            SOUND_MAX_DECODED_SECONDS);
    // Only a real failure ends here. A result of 1, a sound announced as too long, goes on to the
    // streaming below with pcm still null.
    if (converted < 0) return -1;
    // The length is checked a second time on the decoded bytes, because the converter's
    // announcement came before decoding. When SetUpNormalSound succeeds it has taken over pcm;
    // when it fails, the block is still ours and is freed below.
    if (converted == 0 && pcmSize / format.nAvgBytesPerSec <= SOUND_MAX_DECODED_SECONDS &&
        SetUpNormalSound(record, &format, pcm, pcmSize, bufferCount) == 0) {
        return 0;
    }
    // Too long, or no buffer of that size: streamed from the same image instead.
    MemFree(pcm);
    // Streamed as encoded data, so the record keeps a copy of the compressed image and not the
    // long PCM. The buffer count no longer applies: such a sound plays as one copy.
    if (AddStreamFromMemory(settings, image, size, 0, handle, SOUND_LOAD_ENCODED, -1) != 0) return -1;
    return PrepareStream(handle);
}

int AddStreamFromFile(const SOUNDLOADSETTINGS *settings, const char *fileName, int loopCount, int handle,
                      int dataType, int shareWith)
{
    (void)shareWith;
    if (!SoundReady()) return -1;
    STREAM_SOURCE source;
    if (fileName == nullptr || OpenFileSource(&source, fileName) != 0) {
        return WriteLogFormat("右記のＷＡＶファイルのロードに失敗しました：%s \n", fileName != nullptr ? fileName : "");
    }
    int keep = 0;
    const int result = AddStreamData(settings, &source, loopCount, handle, dataType, &keep);
    // A from-file item reads this source for as long as it exists and closes it in
    // ReleaseStreamItem. In the other cases the item has its own block and the file is closed
    // here.
    if (!keep) CloseSource(&source);
    if (result != 0) return WriteLogFormat("右記のＷＡＶファイルのセットアップに失敗しました：%s \n", fileName);
    return 0;
}

int AddStreamFromMemory(const SOUNDLOADSETTINGS *settings, const void *image, uint32_t size, int loopCount,
                        int handle, int dataType, int shareWith)
{
    (void)shareWith;
    if (!SoundReady()) return -1;
    STREAM_SOURCE source;
    if (image == nullptr || OpenMemorySource(&source, image, size) != 0) {
        return WriteLog("ＷＡＶファイルのストリームイメージハンドルの作成に失敗しました \n");
    }
    // The caller's block may go: a memory stream reads the copy its item makes.
    const int type = dataType == SOUND_LOAD_FROM_FILE ? SOUND_LOAD_ENCODED : dataType;
    int keep = 0;
    const int result = AddStreamData(settings, &source, loopCount, handle, type, &keep);
    // Closed without asking keep, which stays 0 here: the type is never from-file, and decoded and
    // encoded items read blocks of their own.
    CloseSource(&source);
    if (result != 0) return WriteLog("ＷＡＶファイルのストリームイメージのセットアップに失敗しました \n");
    return 0;
}

//------------------------------------------------------------------------------------------------
// Functions: streams
//------------------------------------------------------------------------------------------------

int PrepareStream(int handle)
{
    // Uses RecordOf because the loads call this before they are finished, when the handle may not
    // count as ready yet.
    SOUNDRECORD *record = RecordOf(handle);
    if (record == nullptr || record->Kind != SOUND_KIND_STREAM) return -1;
    ENTER_TRACED_LOCK(&SoundLock);
    const int result = PrepareStreamLocked(record);
    LeaveTracedLock(&SoundLock);
    return result;
}

int RefillStream(SOUNDRECORD *record)
{
    // Needs SoundLock, which the callers of RefillStreamsLocked hold.
    PLAYBUFFER *ring = &record->Buffers[0];
    if (!ring->Valid) return -1;
    DWORD write = 0, play = 0;
    if (PlayBufferGetPosition(ring, &write, &play) != 0) return -1;
    SOUNDSTREAM_IO io;
    StreamIoOf(record, &io);
    const int result = RefillSoundStream(&record->Ring, (int)play, (int)write, BufferIsPlaying(ring), &io);
    // The ring buffer plays in a loop and would repeat old data for ever; this stop is what ends a
    // stream that has run out.
    if (result == SOUNDSTREAM_STOP_BUFFER) PlayBufferStop(ring, 0);
    return result < 0 ? -1 : 0;
}

int RefillAllStreams(void)
{
    // Does the service step on the caller's own thread.
    ENTER_TRACED_LOCK(&SoundLock);
    RefillStreamsLocked();
    LeaveTracedLock(&SoundLock);
    return 0;
}

int StopStream(int handle)
{
    SOUNDRECORD *record = RecordOf(handle);
    if (record == nullptr || record->Kind != SOUND_KIND_STREAM) return -1;
    ENTER_TRACED_LOCK(&SoundLock);
    // Clearing the pause flags makes a stop final: a later resume of all sounds finds nothing to
    // restart here.
    record->Paused[0] = 0;
    record->WasPlaying[0] = 0;
    if (BufferIsPlaying(&record->Buffers[0])) {
        // The cursor is brought up to date before the stop. The ring stays started, so
        // SoundPlayTime keeps its value and a play without fromTop goes on from there.
        UpdateStreamCursor(record);
        PlayBufferStop(&record->Buffers[0], 0);
    }
    LeaveTracedLock(&SoundLock);
    return 0;
}

int IsStreamPlaying(int handle)
{
    SOUNDRECORD *record = RecordOf(handle);
    if (record == nullptr || record->Kind != SOUND_KIND_STREAM) return 0;
    // While paused, the buffer itself is silent, so the state from before the pause is reported.
    if (record->Paused[0]) return record->WasPlaying[0];
    return BufferIsPlaying(&record->Buffers[0]);
}

//------------------------------------------------------------------------------------------------
// Public functions: settings and loading
//------------------------------------------------------------------------------------------------

int SetSoundDataType(int dataType)
{
    if (dataType != SOUND_LOAD_DECODED && dataType != SOUND_LOAD_ENCODED && dataType != SOUND_LOAD_FROM_FILE) {
        return WriteLogFormat("サウンドのデータタイプ %d は使えません", dataType);
    }
    LoadSettings.DataType = dataType;
    return 0;
}

int SetSoundConverterExclusion(int flags)
{
    // Five flag bits, so 0 to 31. The value is stored for later loads and does not touch sounds
    // already loaded.
    if (flags < 0 || flags > 31) return WriteLogFormat("サウンド変換の除外フラグ %d は使えません", flags);
    LoadSettings.ExcludeFlags = flags;
    return 0;
}

int SetSoundVorbisBytesPerSample(int bytes)
{
    if (bytes != 1 && bytes != 2) return WriteLogFormat("Ogg Vorbis の出力サンプルサイズ %d は使えません", bytes);
    LoadSettings.VorbisBytesPerSample = bytes;
    return 0;
}

int SetAsyncSoundLoading(int flag)
{
    AsyncSoundLoading = flag != 0;
    return 0;
}

int LoadSoundFile(const char *path, int bufferCount)
{
    // The load works on a copy, so later changes of the settings do not reach it, even when it
    // runs in the background.
    SOUNDLOADSETTINGS settings = LoadSettings;
    if (bufferCount < 1 || bufferCount > SOUND_MAX_BUFFERS) {
        return WriteLogFormat("サウンドバッファの数 %d は 1 から 10 の範囲にありません", bufferCount);
    }
    return OpenSoundFile(&settings, path, bufferCount, -1, AsyncSoundLoading);
}

int LoadSoundMemory(const void *data, int size, int bufferCount)
{
    if (!SoundReady()) return -1;
    if (data == nullptr || size < 0) return WriteLog("サウンドデータのメモリイメージが正しくありません\n");
    SOUNDLOADSETTINGS settings = LoadSettings;
    const int handle = NewSoundHandle(settings.Positioned);
    if (handle < 0) return -1;
    // Loaded within the call whatever AsyncSoundLoading says, so the caller may free data as soon
    // as this returns.
    if (LoadSoundImage(&settings, handle, data, (uint32_t)size, bufferCount) != 0) {
        DeleteHandle(handle);
        return WriteLog("メモリ上の音声データのロードに失敗しました\n");
    }
    return handle;
}

// The handle is empty until a first item is added, which makes it a stream. Played before that, it
// counts as a normal sound without buffers and the play fails with a log line.
int MakeStreamSound(void) { return NewSoundHandle(0); }

int AddStreamSoundFile(int handle, const char *path, int loopCount)
{
    SOUNDLOADSETTINGS settings = LoadSettings;
    if (path == nullptr) return WriteLog("サウンドファイル名がありません\n");
    char full[QV_PATH_SIZE];
    if (BuildFullPath(path, full, nullptr) != 0) return WriteLogFormat("右記のファイルのオープンに失敗しました：%s", path);
    if (GetSoundRecord(handle) == nullptr) return WriteLog("無効なサウンドハンドルです\n");
    // The ring is not prepared here, because more items may follow; the first play fills it.
    return AddStreamFromFile(&settings, full, loopCount, handle, settings.DataType, -1);
}

int AddStreamSoundMemory(int handle, const void *data, int size, int loopCount)
{
    SOUNDLOADSETTINGS settings = LoadSettings;
    if (size < 0) return WriteLog("ＷＡＶファイルのストリームイメージハンドルの作成に失敗しました \n");
    if (GetSoundRecord(handle) == nullptr) return WriteLog("無効なサウンドハンドルです\n");
    return AddStreamFromMemory(&settings, data, (uint32_t)size, loopCount, handle, settings.DataType, -1);
}

int CheckSoundLoading(int handle)
{
    // Looked up with RecordOf, since the question is asked about handles that are still loading.
    if (RecordOf(handle) == nullptr) return -1;
    return IsHandleLoading(handle);
}

int DeleteSoundHandle(int handle)
{
    if (RecordOf(handle) == nullptr) return -1;
    return DeleteHandle(handle);
}

int DeleteAllSoundHandles(void)
{
    if (!HandlesStarted) return -1;
    return DeleteAllHandles(HANDLE_TYPE_SOUND, nullptr);
}

//------------------------------------------------------------------------------------------------
// Public functions: playing
//------------------------------------------------------------------------------------------------

int PlaySoundHandle(int handle, int playType, int fromTop)
{
    if (!SoundReady()) return -1;
    if (playType != PLAYKIND_WAIT && playType != PLAYKIND_BACKGROUND && playType != PLAYKIND_LOOP) {
        return WriteLogFormat("サウンドの再生タイプ %d は使えません", playType);
    }
    // The wait comes before the lookup, so a handle deleted while the application was inactive is
    // found missing and not used through an old pointer.
    if (IsOnMainThread() && NeedsActiveWait()) WaitUntilActive();
    SOUNDRECORD *record = GetSoundRecord(handle);
    if (record == nullptr) return WriteLog("無効なサウンドハンドルです\n");
    const int result = record->Kind == SOUND_KIND_STREAM ? PlayStreamSound(record, playType, fromTop != 0)
                                                          : PlayNormalSound(record, playType, fromTop != 0);
    if (result != 0 || playType != PLAYKIND_WAIT) return result;
    // Compared with 1 because IsSoundPlaying answers -1 once the handle is deleted or the device
    // is gone; that ends the wait too. A stream is not refilled in this loop and depends on the
    // service thread.
    while (IsSoundPlaying(handle) == 1) {
        // Without the message handling the window would stop responding during the wait. A nonzero
        // result breaks off the waiting but not the sound.
        if (IsOnMainThread() && ProcessWindowMessages() != 0) break;
        Sleep(1);
    }
    return 0;
}

int StopSoundHandle(int handle)
{
    if (!SoundReady()) return -1;
    SOUNDRECORD *record = GetSoundRecord(handle);
    if (record == nullptr) return -1;
    if (record->Kind == SOUND_KIND_STREAM) return StopStream(handle);
    StopNormalSound(record);
    return 0;
}

int IsSoundPlaying(int handle)
{
    if (!SoundReady()) return -1;
    SOUNDRECORD *record = GetSoundRecord(handle);
    if (record == nullptr) return -1;
    if (record->Kind == SOUND_KIND_STREAM) return IsStreamPlaying(handle);
    for (int i = 0; i < record->BufferCount; i++) {
        // One sounding copy is enough. A paused copy counts as playing if it was sounding when the
        // pause came, so a wait in PlaySoundHandle lasts through the pause.
        if (record->Paused[i]) {
            if (record->WasPlaying[i]) return 1;
        } else if (BufferIsPlaying(&record->Buffers[i])) {
            return 1;
        }
    }
    return 0;
}

int SoundLengthTime(int handle)
{
    if (!SoundReady()) return -1;
    SOUNDRECORD *record = GetSoundRecord(handle);
    if (record == nullptr) return -1;
    return FramesToMilliseconds(record->TotalFrames, &record->Format);
}

int SoundLengthSamples(int handle)
{
    if (!SoundReady()) return -1;
    SOUNDRECORD *record = GetSoundRecord(handle);
    if (record == nullptr) return -1;
    return record->TotalFrames > INT_MAX ? INT_MAX : (int)record->TotalFrames;
}

int SoundPlayTime(int handle)
{
    if (!SoundReady()) return -1;
    SOUNDRECORD *record = GetSoundRecord(handle);
    if (record == nullptr || record->Format.nBlockAlign == 0) return -1;
    int64_t frames = 0;
    if (record->Kind == SOUND_KIND_STREAM) {
        ENTER_TRACED_LOCK(&SoundLock);
        // A stopped stream keeps the cursor taken at its stop; its buffer position is asked for
        // only while it runs.
        if (BufferIsPlaying(&record->Buffers[0])) UpdateStreamCursor(record);
        frames = SoundStreamPlayedBytes(&record->Ring) / record->Format.nBlockAlign;
        LeaveTracedLock(&SoundLock);
    } else {
        // Of several copies the one started last is measured; before the first play, that is
        // buffer 0. For example, byte 88200 at 4 bytes a frame is frame 22050, or 500 ms at 44100
        // Hz.
        const int index = record->LastBuffer < 0 ? 0 : record->LastBuffer;
        DWORD write = 0, play = 0;
        if (index < record->BufferCount && PlayBufferGetPosition(&record->Buffers[index], &write, &play) == 0) {
            frames = play / record->Format.nBlockAlign;
        }
    }
    // The result never exceeds the length that SoundLengthTime reports.
    if (frames > record->TotalFrames) frames = record->TotalFrames;
    return FramesToMilliseconds(frames, &record->Format);
}

//------------------------------------------------------------------------------------------------
// Public functions: volume, pan and frequency
//------------------------------------------------------------------------------------------------

static SOUNDRECORD *RecordForParameter(int handle)
{
    if (!SoundReady()) return nullptr;
    return GetSoundRecord(handle);
}

int SetSoundVolume(int handle, int volume)
{
    SOUNDRECORD *record = RecordForParameter(handle);
    if (record == nullptr) return -1;
    // DirectSound's scale, in hundredths of a decibel: 0 is full volume and -10000 is silence.
    if (volume < -10000 || volume > 0) return WriteLogFormat("サウンドの音量 %d は -10000 から 0 の範囲にありません", volume);
    ENTER_TRACED_LOCK(&SoundLock);
    // Sets the channels alike and so replaces what SetSoundChannelVolume stored before.
    for (int channel = 0; channel < PLAYBUFFER_CHANNELS; channel++) record->Volumes[channel] = volume;
    ApplyParametersToAll(record);
    LeaveTracedLock(&SoundLock);
    return 0;
}

int SetSoundChannelVolume(int handle, int channel, int volume)
{
    SOUNDRECORD *record = RecordForParameter(handle);
    if (record == nullptr) return -1;
    if (channel < 0 || channel >= PLAYBUFFER_CHANNELS) return WriteLogFormat("サウンドのチャンネル %d はありません", channel);
    if (volume < -10000 || volume > 0) return WriteLogFormat("サウンドの音量 %d は -10000 から 0 の範囲にありません", volume);
    ENTER_TRACED_LOCK(&SoundLock);
    record->Volumes[channel] = volume;
    ApplyParametersToAll(record);
    LeaveTracedLock(&SoundLock);
    return 0;
}

int SetSoundPan(int handle, int pan)
{
    SOUNDRECORD *record = RecordForParameter(handle);
    if (record == nullptr) return -1;
    ENTER_TRACED_LOCK(&SoundLock);
    // A pan out of range is brought into it, whereas volumes and frequencies out of range are
    // refused.
    record->Pan = ClampSoundPan(pan);
    ApplyParametersToAll(record);
    LeaveTracedLock(&SoundLock);
    return 0;
}

int SetSoundFrequency(int handle, int hz)
{
    SOUNDRECORD *record = RecordForParameter(handle);
    if (record == nullptr) return -1;
    // 0 is let through separately, as it lies below DSBFREQUENCY_MIN and means the sound's own
    // rate.
    if (hz != 0 && (hz < DSBFREQUENCY_MIN || hz > DSBFREQUENCY_MAX)) {
        return WriteLogFormat("サウンドの再生周波数 %d Hz は使えません", hz);
    }
    ENTER_TRACED_LOCK(&SoundLock);
    // The record stores the real rate and never the 0; ApplyParameters turns a value equal to the
    // format's rate back into 0 for the buffer.
    record->Frequency = hz == 0 ? (int)record->Format.nSamplesPerSec : hz;
    ApplyParametersToAll(record);
    LeaveTracedLock(&SoundLock);
    return 0;
}
