// QvSoundConvertAcm: the compressed WAVE and MP3 converters through the audio compression manager.
//
// Owns "msacm32.dll", loaded by name at library start-up (a missing DLL or export leaves the
// manager unavailable and these converters fail their set-up), and the converters' state: the
// source format, the encoded data held in memory, a working stream and a spare stream that waits
// at the start of the data for backward seeks, and the manager's last PCM proposals (asking is
// slow). Each conversion hands the manager whole source blocks (at least 2048 bytes' worth, about
// a second of output), so formats whose one block is larger still convert. The
// format's fields are checked before the manager sees them: it divides by them, and some of its
// codecs trust the samples per block. Also the place of the filter-graph MP3 converter, which
// needs the movie player's filter classes. Uses QvSoundConvert's platform-free helpers, QvNumber's
// little-endian readers, QvMemory and QvLog.
#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <msacm.h>

#include <cstring>

#include "../QvLog.h"
#include "../QvMemory.h"
#include "../QvNumber.h"
#include "../QvSoundConvert.h"

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

#define QV_MSACM32_FUNCTIONS(X)                                                                 \
    X(acmFormatSuggest) X(acmStreamOpen) X(acmStreamClose) X(acmMetrics)                        \
    X(acmStreamPrepareHeader) X(acmStreamConvert) X(acmStreamUnprepareHeader) X(acmStreamSize)

#define QV_DECLARE_POINTER(name) decltype(&::name) name;
struct MSACM32_API { HMODULE Module; QV_MSACM32_FUNCTIONS(QV_DECLARE_POINTER) };
#undef QV_DECLARE_POINTER

struct SOUNDCONV_ACM_STATE {
    WAVEFORMATEX *SourceFormat;    // with its extra bytes
    unsigned char *Data;           // the whole encoded data
    uint32_t DataSize;
    uint32_t ChunkSize;            // source bytes per conversion: whole source blocks
    uint32_t ChunkOutput;          // the most PCM one chunk gives
    HACMSTREAM Stream;             // the working stream
    HACMSTREAM Spare;              // a stream that has converted nothing yet
    int StreamStarted;             // the working stream has had its first conversion
    int Flushed;                   // the working stream was given the data's end
    uint32_t Consumed;             // source bytes the working stream has used
    uint64_t BlockStart;           // output position of the block's first byte
    int64_t PcmSize;
};

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

static MSACM32_API Acm;

// The last proposals of PCM formats, by source format (its bytes, extra bytes included). Set-ups
// run on load threads too: the table has its lock.
#define SUGGESTION_SLOTS 8
#define SUGGESTION_KEY_BYTES 64
struct ACM_SUGGESTION {
    unsigned char Source[SUGGESTION_KEY_BYTES];
    uint32_t SourceSize;
    WAVEFORMATEX Pcm;
};
static ACM_SUGGESTION Suggestions[SUGGESTION_SLOTS];
static int SuggestionCount, SuggestionNext;
static TRACED_LOCK SuggestionLock;

// Source bytes per conversion, at the least and at the most (whole blocks beyond these).
#define ACM_CHUNK_BYTES 2048
#define ACM_MAX_CHUNK_BYTES 1048576

// The layout of the manager's MP3 format: the WAVE format, then id, flags, block size, frames per
// block and codec delay.
#define MP3_FORMAT_SIZE 30
#define MP3_FORMAT_EXTRA 12

#define WAVE_TAG_MS_ADPCM 2
#define WAVE_TAG_ALAW 6
#define WAVE_TAG_MULAW 7
#define WAVE_TAG_IMA_ADPCM 0x11
#define WAVE_TAG_MP3 0x55

//------------------------------------------------------------------------------------------------
// Internal functions: format checks
//------------------------------------------------------------------------------------------------

static int AcmFormatFault(const char *field, unsigned long value)
{
    WriteLogFormat("圧縮音声データのフォーマットの %s が不正です (%lu)", field, value);
    return -1;
}

static uint16_t Extra16(const WAVEFORMATEX *format, int offset)
{
    return ReadLittle16((const unsigned char *)format + sizeof(WAVEFORMATEX) + offset);
}

// MS ADPCM: 7 header bytes per channel, then two samples per byte; the samples per block must be
// what the block holds, and the coefficient table must be there.
static int CheckMsAdpcm(const WAVEFORMATEX *format)
{
    unsigned channels = format->nChannels, align = format->nBlockAlign;
    if (format->cbSize < 4) return AcmFormatFault("cbSize", format->cbSize);
    if (align <= 7 * channels) return AcmFormatFault("block align", align);
    unsigned perBlock = (align - 7 * channels) * 2 / channels + 2;
    if (Extra16(format, 0) != perBlock) return AcmFormatFault("samples per block", Extra16(format, 0));
    unsigned coefficients = Extra16(format, 2);
    if (coefficients < 7 || format->cbSize < 4 + 4 * coefficients) {
        return AcmFormatFault("coefficients", coefficients);
    }
    return 0;
}

// IMA ADPCM: 4 header bytes per channel, then 4-bit samples in groups of 4 bytes per channel.
static int CheckImaAdpcm(const WAVEFORMATEX *format)
{
    unsigned channels = format->nChannels, align = format->nBlockAlign;
    if (format->wBitsPerSample != 4) return AcmFormatFault("bits per sample", format->wBitsPerSample);
    if (format->cbSize < 2) return AcmFormatFault("cbSize", format->cbSize);
    if (align <= 4 * channels || align % (4 * channels) != 0) return AcmFormatFault("block align", align);
    unsigned perBlock = (align - 4 * channels) * 2 / channels + 1;
    if (Extra16(format, 0) != perBlock) return AcmFormatFault("samples per block", Extra16(format, 0));
    return 0;
}

static int CheckSourceFormat(const WAVEFORMATEX *format)
{
    if (ValidateEncodedFormat(format) != 0) return -1;
    switch (format->wFormatTag) {
    case WAVE_TAG_MS_ADPCM: return CheckMsAdpcm(format);
    case WAVE_TAG_IMA_ADPCM: return CheckImaAdpcm(format);
    case WAVE_TAG_ALAW:
    case WAVE_TAG_MULAW:
        if (format->nBlockAlign != format->nChannels) return AcmFormatFault("block align", format->nBlockAlign);
        return 0;
    }
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: streams
//------------------------------------------------------------------------------------------------

static int IsAcmAvailable(void) { return Acm.Module != nullptr; }

static int OpenAcmStream(SOUNDCONV *conv, HACMSTREAM *stream)
{
    *stream = nullptr;
    MMRESULT result = Acm.acmStreamOpen(stream, nullptr, conv->TypeData.Acm->SourceFormat, &conv->OutFormat,
                                        nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME);
    if (result != 0) *stream = nullptr;
    return result == 0 ? 0 : -1;
}

// (A converter that outlives the manager's unloading only lets its streams go.)
static void CloseAcmStream(HACMSTREAM *stream)
{
    if (*stream != nullptr && IsAcmAvailable()) Acm.acmStreamClose(*stream, 0);
    *stream = nullptr;
}

// Converts source bytes from the consumed position into out (room bytes). The PCM bytes made.
static uint32_t ConvertChunk(SOUNDCONV_ACM_STATE *acm, unsigned char *out, uint32_t room)
{
    uint32_t left = acm->DataSize - acm->Consumed;
    uint32_t align = acm->SourceFormat->nBlockAlign;
    DWORD flags = ACM_STREAMCONVERTF_BLOCKALIGN;
    uint32_t size = left < acm->ChunkSize ? left : acm->ChunkSize;
    if (left < align) {
        // The end of the data (a torn last block, or nothing): what the codec still holds, once.
        flags = ACM_STREAMCONVERTF_END;
        acm->Flushed = 1;
    }
    if (!acm->StreamStarted) flags |= ACM_STREAMCONVERTF_START;
    acm->StreamStarted = 1;

    ACMSTREAMHEADER header;
    memset(&header, 0, sizeof(header));
    header.cbStruct = sizeof(header);
    header.pbSrc = acm->Data + acm->Consumed;
    header.cbSrcLength = size;
    header.pbDst = out;
    header.cbDstLength = room;
    if (Acm.acmStreamPrepareHeader(acm->Stream, &header, 0) != 0) {
        acm->Consumed = acm->DataSize;
        return 0;
    }
    MMRESULT result = Acm.acmStreamConvert(acm->Stream, &header, flags);
    Acm.acmStreamUnprepareHeader(acm->Stream, &header, 0);
    if (result != 0 || header.cbSrcLengthUsed > size || header.cbDstLengthUsed > room) {
        acm->Consumed = acm->DataSize;
        return 0;
    }
    // Nothing used and nothing made: the codec will take no more of this data.
    if (header.cbSrcLengthUsed == 0 && header.cbDstLengthUsed == 0) {
        if (!acm->Flushed && left >= align) acm->Consumed = acm->DataSize - left % align;
        else acm->Consumed = acm->DataSize;
        return 0;
    }
    acm->Consumed += header.cbSrcLengthUsed;
    return header.cbDstLengthUsed;
}

// The next block of PCM from the working stream: its size, 0 at the end of the data.
static uint32_t ConvertNextBlock(SOUNDCONV *conv)
{
    SOUNDCONV_ACM_STATE *acm = conv->TypeData.Acm;
    acm->BlockStart += conv->BlockFill;
    conv->BlockFill = conv->BlockOffset = 0;
    // A codec that holds samples back may make nothing of one chunk: go on to the next. Every
    // pass uses source bytes or ends the data, and the end is given to the codec once.
    while (!acm->Flushed) {
        uint32_t made = ConvertChunk(acm, conv->Block, conv->BlockSize);
        if (made > 0) {
            conv->BlockFill = made;
            return made;
        }
    }
    return 0;
}

// Back to the start: the spare stream becomes the working one and a new spare is opened.
static int RestartAcmStreams(SOUNDCONV *conv)
{
    SOUNDCONV_ACM_STATE *acm = conv->TypeData.Acm;
    CloseAcmStream(&acm->Stream);
    acm->Stream = acm->Spare;
    acm->Spare = nullptr;
    if (acm->Stream == nullptr && OpenAcmStream(conv, &acm->Stream) != 0) return -1;
    OpenAcmStream(conv, &acm->Spare);
    acm->StreamStarted = 0;
    acm->Flushed = 0;
    acm->Consumed = 0;
    acm->BlockStart = 0;
    conv->BlockFill = conv->BlockOffset = 0;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: set-up
//------------------------------------------------------------------------------------------------

static void FreeAcmState(SOUNDCONV *conv)
{
    SOUNDCONV_ACM_STATE *acm = conv->TypeData.Acm;
    if (acm == nullptr) return;
    CloseAcmStream(&acm->Stream);
    CloseAcmStream(&acm->Spare);
    MemFree(acm->SourceFormat);
    MemFree(acm->Data);
    MemFree(acm);
    conv->TypeData.Acm = nullptr;
}

// A proposal remembered for its source format, when that format is looked up again.
static int FindSuggestion(const WAVEFORMATEX *source, uint32_t size, WAVEFORMATEX *pcm)
{
    if (size > SUGGESTION_KEY_BYTES) return -1;
    int found = -1;
    ENTER_TRACED_LOCK(&SuggestionLock);
    for (int i = 0; i < SuggestionCount && found < 0; i++) {
        if (Suggestions[i].SourceSize == size && memcmp(Suggestions[i].Source, source, size) == 0) {
            *pcm = Suggestions[i].Pcm;
            found = 0;
        }
    }
    LeaveTracedLock(&SuggestionLock);
    return found;
}

static void RememberSuggestion(const WAVEFORMATEX *source, uint32_t size, const WAVEFORMATEX *pcm)
{
    if (size > SUGGESTION_KEY_BYTES) return;
    ENTER_TRACED_LOCK(&SuggestionLock);
    ACM_SUGGESTION *entry = &Suggestions[SuggestionNext];
    memcpy(entry->Source, source, size);
    entry->SourceSize = size;
    entry->Pcm = *pcm;
    SuggestionNext = (SuggestionNext + 1) % SUGGESTION_SLOTS;
    if (SuggestionCount < SUGGESTION_SLOTS) SuggestionCount++;
    LeaveTracedLock(&SuggestionLock);
}

// The PCM the manager proposes for the source format. Asking costs the platform a look through
// every codec (some 20 ms under Wine), so the answers for the last few formats are kept.
static int SuggestPcmFormat(SOUNDCONV *conv)
{
    WAVEFORMATEX *source = conv->TypeData.Acm->SourceFormat;
    uint32_t size = sizeof(WAVEFORMATEX) + source->cbSize;
    memset(&conv->OutFormat, 0, sizeof(conv->OutFormat));
    if (FindSuggestion(source, size, &conv->OutFormat) == 0) return ValidatePcmFormat(&conv->OutFormat);
    conv->OutFormat.wFormatTag = WAVE_FORMAT_PCM;
    if (Acm.acmFormatSuggest(nullptr, source, &conv->OutFormat, sizeof(conv->OutFormat),
                             ACM_FORMATSUGGESTF_WFORMATTAG) != 0) {
        // Some codecs propose PCM only for the rates of their own table: 16-bit PCM of the
        // source's channels and rate, which opening the stream then accepts or refuses.
        conv->OutFormat.nChannels = source->nChannels;
        conv->OutFormat.nSamplesPerSec = source->nSamplesPerSec;
        conv->OutFormat.wBitsPerSample = 16;
        conv->OutFormat.nBlockAlign = (WORD)(source->nChannels * 2);
        conv->OutFormat.nAvgBytesPerSec = source->nSamplesPerSec * conv->OutFormat.nBlockAlign;
    }
    conv->OutFormat.cbSize = 0;
    if (ValidatePcmFormat(&conv->OutFormat) != 0) return -1;
    RememberSuggestion(source, size, &conv->OutFormat);
    return 0;
}

// The encoded data [position, position + size) of the source into memory.
static int ReadEncodedData(SOUNDCONV *conv, int64_t position, uint64_t size)
{
    SOUNDCONV_ACM_STATE *acm = conv->TypeData.Acm;
    if (size == 0 || size > (uint64_t)MEM_MAX_SIZE) return -1;
    acm->Data = (unsigned char *)MemAlloc((int)size, __FILE__, __LINE__);
    if (acm->Data == nullptr) return -1;
    if (conv->Source.Ops.Seek(conv->Source.Data, position, 0) != 0) return -1;
    if (conv->Source.Ops.Read(acm->Data, 1, (size_t)size, conv->Source.Data) != size) return -1;
    acm->DataSize = (uint32_t)size;
    conv->DataPosition = position;
    conv->DataSize = size;
    return conv->Source.Ops.Seek(conv->Source.Data, position, 0);
}

// Chunk size, streams, block size and PCM size once the formats are known.
static int OpenAcmConversion(SOUNDCONV *conv, uint64_t samplesForSize)
{
    SOUNDCONV_ACM_STATE *acm = conv->TypeData.Acm;
    uint32_t align = acm->SourceFormat->nBlockAlign;
    uint32_t base = align >= ACM_CHUNK_BYTES ? align : ACM_CHUNK_BYTES / align * align;
    if (OpenAcmStream(conv, &acm->Stream) != 0 || OpenAcmStream(conv, &acm->Spare) != 0) return -1;

    // Each call to the manager costs far more than the samples of a few blocks: a chunk is as many
    // whole base chunks as about one second of output takes (at most ACM_MAX_CHUNK_BYTES).
    DWORD baseOutput = 0;
    if (Acm.acmStreamSize(acm->Stream, base, &baseOutput, ACM_STREAMSIZEF_SOURCE) != 0 || baseOutput == 0) {
        return -1;
    }
    uint32_t perSecond = conv->OutFormat.nAvgBytesPerSec;
    uint32_t times = perSecond / baseOutput;
    if ((uint64_t)base * times > ACM_MAX_CHUNK_BYTES) times = ACM_MAX_CHUNK_BYTES / base;
    acm->ChunkSize = base * (times > 1 ? times : 1);
    DWORD chunkOutput = 0;
    if (Acm.acmStreamSize(acm->Stream, acm->ChunkSize, &chunkOutput, ACM_STREAMSIZEF_SOURCE) != 0 ||
        chunkOutput == 0) {
        return -1;
    }
    uint32_t outAlign = conv->OutFormat.nBlockAlign;
    // Room for twice a chunk's estimated PCM (variable-rate MP3 gives more than its first frame's
    // rate promises), and at least one second.
    uint64_t block = (uint64_t)chunkOutput * 2 + outAlign;
    if (block < perSecond) block = perSecond;
    block -= block % outAlign;
    if (block > (uint64_t)MEM_MAX_SIZE) return -1;
    conv->BlockSize = (uint32_t)block;
    acm->ChunkOutput = chunkOutput;

    if (samplesForSize != 0) {
        acm->PcmSize = (int64_t)(samplesForSize * outAlign);
    } else {
        // Chunk by chunk: the manager's sizes are 32-bit.
        uint64_t chunks = acm->DataSize / acm->ChunkSize;
        DWORD tail = 0;
        uint32_t rest = acm->DataSize % acm->ChunkSize;
        if (rest != 0) Acm.acmStreamSize(acm->Stream, rest, &tail, ACM_STREAMSIZEF_SOURCE);
        acm->PcmSize = (int64_t)(chunks * chunkOutput + tail);
    }
    return 0;
}

static SOUNDCONV_ACM_STATE *NewAcmState(SOUNDCONV *conv, uint32_t formatBytes)
{
    SOUNDCONV_ACM_STATE *acm = (SOUNDCONV_ACM_STATE *)MemCalloc(sizeof(SOUNDCONV_ACM_STATE), __FILE__, __LINE__);
    if (acm == nullptr) return nullptr;
    conv->TypeData.Acm = acm;
    acm->SourceFormat = (WAVEFORMATEX *)MemCalloc((int)formatBytes, __FILE__, __LINE__);
    return acm->SourceFormat != nullptr ? acm : nullptr;
}

static int SetupAcmWave(SOUNDCONV *conv)
{
    WAVE_CHUNKS chunks;
    if (WalkRiffWave(&conv->Source, &chunks) != 0) return -1;
    uint32_t extraBytes = chunks.FormatSize > 18 ? chunks.FormatSize - 18 : 0;
    uint32_t formatBytes = sizeof(WAVEFORMATEX) + (extraBytes < 65535 ? extraBytes : 65535);
    if (NewAcmState(conv, formatBytes) == nullptr) return -1;
    WAVEFORMATEX *format = conv->TypeData.Acm->SourceFormat;
    uint32_t formatSize = 0;
    if (ReadWaveFormat(&conv->Source, &chunks, format, (unsigned char *)format + sizeof(WAVEFORMATEX),
                       formatBytes - sizeof(WAVEFORMATEX), &formatSize) != 0) {
        return WriteLog("WAVE ファイルの fmt チャンクが壊れています\n");
    }
    // PCM and float belong to the plain WAVE converter.
    if (format->wFormatTag == WAVE_FORMAT_PCM || format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return -1;
    if (CheckSourceFormat(format) != 0) return -1;
    if (SuggestPcmFormat(conv) != 0) return -1;
    conv->FormatPosition = chunks.FormatPosition;
    conv->FormatSize = chunks.FormatSize;
    if (ReadEncodedData(conv, chunks.DataPosition, chunks.DataSize) != 0) return -1;
    return OpenAcmConversion(conv, 0);
}

// The manager's MP3 format for the stream's first frame.
static void FillMp3Format(WAVEFORMATEX *format, const MP3_FRAME_INFO *frame)
{
    format->wFormatTag = WAVE_FORMAT_MPEGLAYER3;
    format->nChannels = (uint16_t)frame->Channels;
    format->nSamplesPerSec = (DWORD)frame->SampleRate;
    format->nAvgBytesPerSec = (DWORD)(frame->Bitrate * 1000 / 8);
    format->nBlockAlign = 1;
    format->wBitsPerSample = 0;
    format->cbSize = MP3_FORMAT_EXTRA;
    unsigned char *extra = (unsigned char *)format + sizeof(WAVEFORMATEX);
    uint16_t fields[5] = {1 /* MPEG id */, 0, (uint16_t)frame->FrameLength, 1, 700};
    uint32_t flags = (uint32_t)frame->Padding;
    memcpy(extra, &fields[0], 2);
    memcpy(extra + 2, &flags, 4);
    memcpy(extra + 6, &fields[2], 2);
    memcpy(extra + 8, &fields[3], 2);
    memcpy(extra + 10, &fields[4], 2);
}

static int SetupAcmMp3(SOUNDCONV *conv)
{
    MP3_STREAM_INFO info;
    if (ScanMp3Frames(&conv->Source, &info) != 0) return -1;
    DWORD formatBytes = 0;
    if (Acm.acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &formatBytes) != 0) formatBytes = 0;
    if (formatBytes < MP3_FORMAT_SIZE) formatBytes = MP3_FORMAT_SIZE;
    if (formatBytes > 65536) return -1;
    if (NewAcmState(conv, formatBytes) == nullptr) return -1;
    FillMp3Format(conv->TypeData.Acm->SourceFormat, &info.First);
    if (SuggestPcmFormat(conv) != 0) return -1;
    if (ReadEncodedData(conv, info.DataStart, (uint64_t)(info.DataEnd - info.DataStart)) != 0) return -1;
    return OpenAcmConversion(conv, info.SampleCount);
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int StartSoundConvSystem(void)
{
    if (Acm.Module != nullptr) return -1;
    HMODULE module = LoadLibraryA("msacm32.dll");
    if (module == nullptr) return -1;
    int missing = 0;
#define QV_RESOLVE(name)                                                                         \
    Acm.name = (decltype(Acm.name))(void *)GetProcAddress(module, #name);                       \
    if (Acm.name == nullptr) missing = 1;
    QV_MSACM32_FUNCTIONS(QV_RESOLVE)
#undef QV_RESOLVE
    if (missing) {
        FreeLibrary(module);
        memset(&Acm, 0, sizeof(Acm));
        return -1;
    }
    Acm.Module = module;
    InitializeTracedLock(&SuggestionLock);
    SuggestionCount = SuggestionNext = 0;
    return 0;
}

int StopSoundConvSystem(void)
{
    if (Acm.Module == nullptr) return -1;
    FreeLibrary(Acm.Module);
    memset(&Acm, 0, sizeof(Acm));
    DeleteTracedLock(&SuggestionLock);
    return 0;
}

int SetupAcmWaveConv(SOUNDCONV *conv)
{
    if (!IsAcmAvailable()) return -1;
    conv->Type = SOUNDCONV_ACM;
    if (SetupAcmWave(conv) == 0) return 0;
    FreeAcmState(conv);
    return -1;
}

int SetupAcmMp3Conv(SOUNDCONV *conv)
{
    if (!IsAcmAvailable()) return -1;
    conv->Type = SOUNDCONV_ACM;
    if (SetupAcmMp3(conv) == 0) return 0;
    FreeAcmState(conv);
    return -1;
}

int FillAcmConv(SOUNDCONV *conv) { return IsAcmAvailable() ? (int)ConvertNextBlock(conv) : 0; }

int SeekAcmConv(SOUNDCONV *conv, int64_t frame)
{
    SOUNDCONV_ACM_STATE *acm = conv->TypeData.Acm;
    if (!IsAcmAvailable()) return -1;
    uint64_t target = (uint64_t)frame * conv->OutFormat.nBlockAlign;
    if (target >= acm->BlockStart && target < acm->BlockStart + conv->BlockFill) {
        conv->BlockOffset = (uint32_t)(target - acm->BlockStart);
        conv->Position = target;
        return 0;
    }
    if (target < acm->BlockStart && RestartAcmStreams(conv) != 0) {
        conv->End = 1;
        return -1;
    }
    while (acm->BlockStart + conv->BlockFill <= target) {
        if (ConvertNextBlock(conv) == 0) {
            // The target lies past the end.
            conv->End = 1;
            conv->Position = acm->BlockStart;
            return 0;
        }
    }
    conv->BlockOffset = (uint32_t)(target - acm->BlockStart);
    conv->Position = target;
    return 0;
}

int64_t AcmConvPcmSize(SOUNDCONV *conv) { return conv->TypeData.Acm->PcmSize; }

void CloseAcmConv(SOUNDCONV *conv) { FreeAcmState(conv); }

// The filter-graph decoder needs the reader, sample-grabber and renderer classes of the movie
// player, which do not exist yet: this converter is unavailable.
int SetupGraphMp3Conv(SOUNDCONV *)
{
    return WriteLog("MP3変換用 Q_CMemStream の作成に失敗しました\n");
}
