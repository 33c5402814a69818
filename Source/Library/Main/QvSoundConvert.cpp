// QvSoundConvert: the platform-free part of sound conversion.
//
// Owns the converter's common functions (set-up, reads, seeks, sizes, whole conversion, closing),
// the RIFF walk and the validation of WAVE formats, the WAVE converter (PCM copied; float, double,
// 24- and 32-bit samples turned into 16-bit PCM), the MP3 frame scan and the growth of
// whole-conversion output. Every field of a file's format is checked before anything divides by
// it or hands it on, and every chunk size is checked against the source's real length, so a lying
// header gives a clear failure. The compressed converters come from their glue units (ACM,
// vorbisfile), which this unit calls by type. Uses QvFile's STREAM_SOURCE, QvNumber's little-endian
// readers, QvMemory and QvLog.
#include "QvSoundConvert.h"

#include <cmath>
#include <cstring>

#include "QvLog.h"
#include "QvMemory.h"
#include "QvNumber.h"

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

#define WAVE_TAG_PCM 1
#define WAVE_TAG_FLOAT 3
#define WAVE_TAG_EXTENSIBLE 0xFFFE

// Bytes after the 18-byte format that WAVE_FORMAT_EXTENSIBLE carries: valid bits, channel mask,
// sub-format GUID.
#define EXTENSIBLE_EXTRA_SIZE 22

// The GUID of every WAVE sub-format after its first four bytes (the format tag).
static const unsigned char WaveSubFormatTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                    0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Formats the converters accept: beyond these the sizes of one second stop fitting 32 bits.
#define SOUND_MAX_CHANNELS 8
#define SOUND_MAX_RATE 768000

// Kbit/s by bitrate index: MPEG-1 layers I, II, III; MPEG-2 layer I; MPEG-2 layers II and III.
static const int Mp3Bitrates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};
static const int Mp3Rates[2][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}};

//------------------------------------------------------------------------------------------------
// Internal functions: reading the source
//------------------------------------------------------------------------------------------------

// 0 when all size bytes were read at position.
static int ReadAt(STREAM_SOURCE *source, int64_t position, void *buffer, size_t size)
{
    if (source->Ops.Seek(source->Data, position, 0) != 0) return -1;
    return source->Ops.Read(buffer, 1, size, source->Data) == size ? 0 : -1;
}

// The source's length in bytes (its position left at 0), -1 when it cannot be told.
static int64_t SourceLength(STREAM_SOURCE *source)
{
    if (source->Ops.Seek(source->Data, 0, 2) != 0) return -1;
    int64_t length = source->Ops.Tell(source->Data);
    if (source->Ops.Seek(source->Data, 0, 0) != 0) return -1;
    return length;
}

//------------------------------------------------------------------------------------------------
// Internal functions: formats
//------------------------------------------------------------------------------------------------

static int FormatFault(const char *field, unsigned long value)
{
    WriteLogFormat("音声データのフォーマットの %s が不正です (%lu)", field, value);
    return -1;
}

// The tag of an extensible format's sub-format, 0 when it names none of the WAVE tags.
static uint16_t ExtensibleSubFormat(const unsigned char *extra)
{
    const unsigned char *guid = extra + 6;
    if (memcmp(guid + 4, WaveSubFormatTail, sizeof(WaveSubFormatTail)) != 0) return 0;
    if (ReadLittle16(guid + 2) != 0) return 0;
    return ReadLittle16(guid);
}

static uint16_t OutBlockAlign(int channels, int bits) { return (uint16_t)(channels * bits / 8); }

static void SetPcmFormat(WAVEFORMATEX *format, int channels, uint32_t rate, int bits)
{
    format->wFormatTag = WAVE_TAG_PCM;
    format->nChannels = (uint16_t)channels;
    format->nSamplesPerSec = rate;
    format->nBlockAlign = OutBlockAlign(channels, bits);
    format->nAvgBytesPerSec = rate * format->nBlockAlign;
    format->wBitsPerSample = (uint16_t)bits;
    format->cbSize = 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: the WAVE converter
//------------------------------------------------------------------------------------------------

// The sample layout of an uncompressed format, -1 when the format is compressed or unusable
// (unusable ones are logged).
static int WaveSampleKind(const WAVEFORMATEX *format)
{
    int bits = format->wBitsPerSample;
    if (format->wFormatTag == WAVE_TAG_PCM) {
        if (bits == 8 || bits == 16) return SOUNDCONV_SAMPLES_PCM;
        if (bits == 24) return SOUNDCONV_SAMPLES_INT24;
        if (bits == 32) return SOUNDCONV_SAMPLES_INT32;
        return FormatFault("bits per sample", (unsigned long)bits);
    }
    if (format->wFormatTag == WAVE_TAG_FLOAT) {
        if (bits == 32) return SOUNDCONV_SAMPLES_FLOAT32;
        if (bits == 64) return SOUNDCONV_SAMPLES_FLOAT64;
        return FormatFault("bits per sample", (unsigned long)bits);
    }
    return -1;
}

static int SetupWaveConv(SOUNDCONV *conv)
{
    WAVE_CHUNKS chunks;
    WAVEFORMATEX format;
    uint32_t formatSize = 0;
    if (WalkRiffWave(&conv->Source, &chunks) != 0) return -1;
    if (ReadWaveFormat(&conv->Source, &chunks, &format, nullptr, 0, &formatSize) != 0) return -1;
    if (format.wFormatTag != WAVE_TAG_PCM && format.wFormatTag != WAVE_TAG_FLOAT) return -1;
    int kind = WaveSampleKind(&format);
    if (kind < 0 || ValidateEncodedFormat(&format) != 0) return -1;
    if (format.nBlockAlign != OutBlockAlign(format.nChannels, format.wBitsPerSample)) {
        return FormatFault("block align", format.nBlockAlign);
    }

    SOUNDCONV_WAVE_STATE *wave = &conv->TypeData.Wave;
    wave->SampleKind = kind;
    wave->SourceBlockAlign = format.nBlockAlign;
    wave->DataRead = 0;
    SetPcmFormat(&conv->OutFormat, format.nChannels, format.nSamplesPerSec,
                 kind == SOUNDCONV_SAMPLES_PCM ? format.wBitsPerSample : 16);
    // One second of output, or the whole sound when it is shorter (short effects are common).
    uint64_t dataFrames = chunks.DataSize / format.nBlockAlign;
    uint32_t blockFrames = dataFrames < format.nSamplesPerSec ? (uint32_t)(dataFrames > 0 ? dataFrames : 1)
                                                              : format.nSamplesPerSec;
    conv->BlockSize = blockFrames * conv->OutFormat.nBlockAlign;
    if (kind != SOUNDCONV_SAMPLES_PCM) {
        // One block's frames of source data.
        wave->WorkSize = blockFrames * format.nBlockAlign;
        wave->Work = (unsigned char *)MemAlloc((int)wave->WorkSize, __FILE__, __LINE__);
        if (wave->Work == nullptr) return -1;
    }
    conv->Type = SOUNDCONV_WAVE;
    conv->FormatPosition = chunks.FormatPosition;
    conv->FormatSize = chunks.FormatSize;
    conv->DataPosition = chunks.DataPosition;
    // Whole frames only: a torn last frame would shift every channel after it.
    conv->DataSize = chunks.DataSize - chunks.DataSize % format.nBlockAlign;
    return conv->Source.Ops.Seek(conv->Source.Data, conv->DataPosition, 0);
}

static int FillWaveConv(SOUNDCONV *conv)
{
    SOUNDCONV_WAVE_STATE *wave = &conv->TypeData.Wave;
    uint64_t left = conv->DataSize - wave->DataRead;
    if (wave->SampleKind == SOUNDCONV_SAMPLES_PCM) {
        size_t want = left < conv->BlockSize ? (size_t)left : conv->BlockSize;
        size_t got = want == 0 ? 0 : conv->Source.Ops.Read(conv->Block, 1, want, conv->Source.Data);
        if (got < want) {
            // The source ended early: whole frames of what it gave.
            got -= got % wave->SourceBlockAlign;
            conv->DataSize = wave->DataRead + got;
        }
        wave->DataRead += got;
        return (int)got;
    }
    size_t want = left < wave->WorkSize ? (size_t)left : wave->WorkSize;
    size_t got = want == 0 ? 0 : conv->Source.Ops.Read(wave->Work, 1, want, conv->Source.Data);
    got -= got % wave->SourceBlockAlign;
    if (got < want) conv->DataSize = wave->DataRead + got;
    wave->DataRead += got;
    size_t samples = got / wave->SourceBlockAlign * conv->OutFormat.nChannels;
    ConvertSamplesTo16(wave->SampleKind, wave->Work, samples, (int16_t *)conv->Block);
    return (int)(samples * 2);
}

static int SeekWaveConv(SOUNDCONV *conv, int64_t frame)
{
    SOUNDCONV_WAVE_STATE *wave = &conv->TypeData.Wave;
    uint64_t frames = conv->DataSize / wave->SourceBlockAlign;
    uint64_t target = (uint64_t)frame < frames ? (uint64_t)frame : frames;
    wave->DataRead = target * wave->SourceBlockAlign;
    conv->Position = target * conv->OutFormat.nBlockAlign;
    conv->BlockFill = conv->BlockOffset = 0;
    return conv->Source.Ops.Seek(conv->Source.Data, conv->DataPosition + (int64_t)wave->DataRead, 0);
}

static int64_t WaveConvPcmSize(SOUNDCONV *conv)
{
    return (int64_t)(conv->DataSize / conv->TypeData.Wave.SourceBlockAlign * conv->OutFormat.nBlockAlign);
}

static void CloseWaveConv(SOUNDCONV *conv) { MemFree(conv->TypeData.Wave.Work); }

//------------------------------------------------------------------------------------------------
// Internal functions: PCM in memory
//------------------------------------------------------------------------------------------------

static int FillMemoryConv(SOUNDCONV *conv)
{
    SOUNDCONV_MEMORY_STATE *memory = &conv->TypeData.Memory;
    uint64_t left = memory->PcmSize - memory->ReadPosition;
    uint32_t size = left < conv->BlockSize ? (uint32_t)left : conv->BlockSize;
    memcpy(conv->Block, memory->Pcm + memory->ReadPosition, size);
    memory->ReadPosition += size;
    return (int)size;
}

static int SeekMemoryConv(SOUNDCONV *conv, int64_t frame)
{
    SOUNDCONV_MEMORY_STATE *memory = &conv->TypeData.Memory;
    uint64_t frames = memory->PcmSize / conv->OutFormat.nBlockAlign;
    uint64_t target = (uint64_t)frame < frames ? (uint64_t)frame : frames;
    memory->ReadPosition = target * conv->OutFormat.nBlockAlign;
    conv->Position = memory->ReadPosition;
    conv->BlockFill = conv->BlockOffset = 0;
    return 0;
}

//------------------------------------------------------------------------------------------------
// Internal functions: by type
//------------------------------------------------------------------------------------------------

// Fills the block; the bytes of PCM in it, 0 at the end.
static int FillBlock(SOUNDCONV *conv)
{
    int filled = 0;
    switch (conv->Type) {
    case SOUNDCONV_WAVE: filled = FillWaveConv(conv); break;
    case SOUNDCONV_ACM: filled = FillAcmConv(conv); break;
    case SOUNDCONV_OGG: filled = FillOggConv(conv); break;
    case SOUNDCONV_PCMMEMORY: filled = FillMemoryConv(conv); break;
    }
    if (filled < 0) filled = 0;
    conv->BlockFill = (uint32_t)filled;
    conv->BlockOffset = 0;
    return filled;
}

static int SeekByType(SOUNDCONV *conv, int64_t frame)
{
    switch (conv->Type) {
    case SOUNDCONV_WAVE: return SeekWaveConv(conv, frame);
    case SOUNDCONV_ACM: return SeekAcmConv(conv, frame);
    case SOUNDCONV_OGG: return SeekOggConv(conv, frame);
    case SOUNDCONV_PCMMEMORY: return SeekMemoryConv(conv, frame);
    }
    return -1;
}

static int64_t PcmSizeByType(SOUNDCONV *conv)
{
    switch (conv->Type) {
    case SOUNDCONV_WAVE: return WaveConvPcmSize(conv);
    case SOUNDCONV_ACM: return AcmConvPcmSize(conv);
    case SOUNDCONV_OGG: return OggConvPcmSize(conv);
    case SOUNDCONV_PCMMEMORY: return (int64_t)conv->TypeData.Memory.PcmSize;
    }
    return 0;
}

static void CloseByType(SOUNDCONV *conv)
{
    switch (conv->Type) {
    case SOUNDCONV_WAVE: CloseWaveConv(conv); break;
    case SOUNDCONV_ACM: CloseAcmConv(conv); break;
    case SOUNDCONV_OGG: CloseOggConv(conv); break;
    case SOUNDCONV_PCMMEMORY: MemFree(conv->TypeData.Memory.Pcm); break;
    }
    memset(&conv->TypeData, 0, sizeof(conv->TypeData));
}

// One converter of the set-up order on the source at 0; on failure nothing is left held.
static int TryConverter(SOUNDCONV *conv, int (*setup)(SOUNDCONV *))
{
    memset(&conv->TypeData, 0, sizeof(conv->TypeData));
    conv->Type = -1;
    if (conv->Source.Ops.Seek(conv->Source.Data, 0, 0) != 0) return -1;
    if (setup(conv) == 0) {
        if (ValidatePcmFormat(&conv->OutFormat) == 0 && conv->BlockSize > 0) return 0;
        CloseByType(conv);
        return -1;
    }
    if (conv->Type == SOUNDCONV_WAVE) CloseWaveConv(conv);
    memset(&conv->TypeData, 0, sizeof(conv->TypeData));
    conv->Type = -1;
    return -1;
}

static int RunConverters(SOUNDCONV *conv, int excludeFlags)
{
    static int (*const setups[])(SOUNDCONV *) = {SetupWaveConv, SetupAcmWaveConv, SetupOggConv,
                                                 SetupAcmMp3Conv, SetupGraphMp3Conv};
    for (int i = 0; i < 5; i++) {
        if (excludeFlags & (1 << i)) continue;
        if (TryConverter(conv, setups[i]) == 0) return 0;
    }
    return -1;
}

// Whole conversion for PCM WAVE data: one read from the source.
static int ReadWholePcm(SOUNDCONV *conv, unsigned char *data, uint64_t size, uint64_t *got)
{
    if (SeekSoundConv(conv, 0) != 0) return -1;
    if (conv->Source.Ops.Seek(conv->Source.Data, conv->DataPosition, 0) != 0) return -1;
    *got = size == 0 ? 0 : conv->Source.Ops.Read(data, 1, (size_t)size, conv->Source.Data);
    *got -= *got % conv->TypeData.Wave.SourceBlockAlign;
    conv->TypeData.Wave.DataRead = *got;
    conv->Position = *got;
    conv->BlockFill = conv->BlockOffset = 0;
    if (*got < conv->DataSize) conv->DataSize = *got;    // the source ended early
    conv->End = 1;
    return 0;
}

// Whole conversion through the blocks; the buffer grows when the converter delivers more than it
// announced (compressed data's sizes are estimates).
static int ReadWholeByBlocks(SOUNDCONV *conv, unsigned char **data, uint64_t *capacity, uint64_t *used)
{
    if (SeekSoundConv(conv, 0) != 0) return -1;
    for (;;) {
        if (*used == *capacity && GrowSoundBuffer(data, capacity, *used, *used + conv->BlockSize) != 0) {
            return -1;
        }
        uint64_t room = *capacity - *used;
        int want = room < (uint64_t)INT32_MAX ? (int)room : INT32_MAX;
        int got = ReadSoundConv(conv, *data + *used, want);
        if (got <= 0) return got;
        *used += (uint64_t)got;
    }
}

//------------------------------------------------------------------------------------------------
// Functions: platform-free helpers
//------------------------------------------------------------------------------------------------

int WalkRiffWave(STREAM_SOURCE *source, WAVE_CHUNKS *chunks)
{
    memset(chunks, 0, sizeof(*chunks));
    int64_t length = SourceLength(source);
    unsigned char head[12];
    if (length < 12 || ReadAt(source, 0, head, 12) != 0) return -1;
    if (memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0) return -1;

    int64_t position = 12;
    int index = 0;
    for (;;) {
        unsigned char chunk[8];
        if (length - position < 8 || ReadAt(source, position, chunk, 8) != 0) return -1;
        uint64_t size = ReadLittle32(chunk + 4);
        int64_t body = position + 8;
        uint64_t available = (uint64_t)(length - body);
        if (index == 0 && memcmp(chunk, "bext", 4) == 0) {
            // Skipped like any other chunk, but only here.
        } else if (index <= 1 && chunks->FormatSize == 0) {
            if (memcmp(chunk, "fmt ", 4) != 0 || size > available) return -1;
            chunks->FormatPosition = body;
            chunks->FormatSize = (uint32_t)size;
            if (size == 0) return -1;
        } else if (memcmp(chunk, "data", 4) == 0) {
            // A data size past the end (an unfinished recording) ends where the source does.
            chunks->DataPosition = body;
            chunks->DataSize = size < available ? size : available;
            return 0;
        }
        // Odd sizes are followed by a pad byte; a chunk past the end leaves no "data" after it.
        uint64_t step = size + (size & 1);
        if (step > available) return -1;
        position = body + (int64_t)step;
        index++;
    }
}

int ReadWaveFormat(STREAM_SOURCE *source, const WAVE_CHUNKS *chunks, WAVEFORMATEX *format,
                   unsigned char *extra, uint32_t extraCapacity, uint32_t *formatSize)
{
    memset(format, 0, sizeof(*format));
    *formatSize = 0;
    unsigned char base[18];
    if (chunks->FormatSize < 16) return -1;
    uint32_t baseSize = chunks->FormatSize < 18 ? 16 : 18;
    if (ReadAt(source, chunks->FormatPosition, base, baseSize) != 0) return -1;
    format->wFormatTag = ReadLittle16(base);
    format->nChannels = ReadLittle16(base + 2);
    format->nSamplesPerSec = ReadLittle32(base + 4);
    format->nAvgBytesPerSec = ReadLittle32(base + 8);
    format->nBlockAlign = ReadLittle16(base + 12);
    format->wBitsPerSample = ReadLittle16(base + 14);
    format->cbSize = baseSize == 18 ? ReadLittle16(base + 16) : 0;
    if (format->cbSize > chunks->FormatSize - baseSize) return -1;

    if (format->wFormatTag == WAVE_TAG_EXTENSIBLE) {
        unsigned char fields[EXTENSIBLE_EXTRA_SIZE];
        if (format->cbSize < EXTENSIBLE_EXTRA_SIZE) return -1;
        if (ReadAt(source, chunks->FormatPosition + 18, fields, sizeof(fields)) != 0) return -1;
        format->wFormatTag = ExtensibleSubFormat(fields);
        if (format->wFormatTag == 0 || format->wFormatTag == WAVE_TAG_EXTENSIBLE) return -1;
        // The extensible fields are not the sub-format's own extra bytes.
        format->cbSize = 0;
    } else if (format->cbSize > 0 && extra != nullptr) {
        if (format->cbSize > extraCapacity) return -1;
        if (ReadAt(source, chunks->FormatPosition + 18, extra, format->cbSize) != 0) return -1;
    }
    if (baseSize == 16 && format->wFormatTag == WAVE_TAG_PCM && format->nChannels != 0) {
        format->wBitsPerSample = (uint16_t)(format->nBlockAlign / format->nChannels * 8);
    }
    *formatSize = 18 + format->cbSize;
    return 0;
}

int ValidateEncodedFormat(const WAVEFORMATEX *format)
{
    if (format->nChannels == 0 || format->nChannels > SOUND_MAX_CHANNELS) return FormatFault("channels", format->nChannels);
    if (format->nSamplesPerSec == 0 || format->nSamplesPerSec > SOUND_MAX_RATE) {
        return FormatFault("samples per second", format->nSamplesPerSec);
    }
    if (format->nBlockAlign == 0) return FormatFault("block align", 0);
    if (format->nAvgBytesPerSec == 0 ||
        format->nAvgBytesPerSec > format->nSamplesPerSec * format->nChannels * 8) {
        return FormatFault("average bytes per second", format->nAvgBytesPerSec);
    }
    return 0;
}

int ValidatePcmFormat(const WAVEFORMATEX *format)
{
    if (format->wFormatTag != WAVE_TAG_PCM) return FormatFault("format tag", format->wFormatTag);
    if (format->wBitsPerSample != 8 && format->wBitsPerSample != 16) {
        return FormatFault("bits per sample", format->wBitsPerSample);
    }
    if (ValidateEncodedFormat(format) != 0) return -1;
    if (format->nBlockAlign != OutBlockAlign(format->nChannels, format->wBitsPerSample)) {
        return FormatFault("block align", format->nBlockAlign);
    }
    if (format->nAvgBytesPerSec != format->nSamplesPerSec * format->nBlockAlign) {
        return FormatFault("average bytes per second", format->nAvgBytesPerSec);
    }
    return 0;
}

static int16_t ClampTo16(double scaled)
{
    if (!(scaled == scaled)) return 0;    // NaN
    if (scaled >= 32767.0) return 32767;
    if (scaled <= -32768.0) return -32768;
    return (int16_t)scaled;                // truncation toward zero
}

void ConvertSamplesTo16(int sampleKind, const unsigned char *source, size_t count, int16_t *out)
{
    for (size_t i = 0; i < count; i++) {
        switch (sampleKind) {
        case SOUNDCONV_SAMPLES_FLOAT32: {
            float value;
            memcpy(&value, source + i * 4, 4);
            out[i] = ClampTo16((double)value * 32768.0);
            break;
        }
        case SOUNDCONV_SAMPLES_FLOAT64: {
            double value;
            memcpy(&value, source + i * 8, 8);
            out[i] = ClampTo16(value * 32768.0);
            break;
        }
        case SOUNDCONV_SAMPLES_INT24: out[i] = (int16_t)ReadLittle16(source + i * 3 + 1); break;
        case SOUNDCONV_SAMPLES_INT32: out[i] = (int16_t)ReadLittle16(source + i * 4 + 2); break;
        default: out[i] = (int16_t)ReadLittle16(source + i * 2); break;
        }
    }
}

int GrowSoundBuffer(unsigned char **buffer, uint64_t *capacity, uint64_t used, uint64_t needed)
{
    if (needed <= *capacity) return 0;
    // At least what is needed; beyond it a little spare, so that many small pieces do not copy
    // the whole buffer each time.
    uint64_t spare = *capacity / 4 < 1048576 ? 1048576 : *capacity / 4;
    uint64_t size = needed + spare;
    if (size > (uint64_t)MEM_MAX_SIZE) size = MEM_MAX_SIZE;
    if (needed > size || used > *capacity) return -1;
    unsigned char *grown = (unsigned char *)MemAlloc((int)size, __FILE__, __LINE__);
    if (grown == nullptr) return -1;
    if (used > 0) memcpy(grown, *buffer, (size_t)used);
    MemFree(*buffer);
    *buffer = grown;
    *capacity = size;
    return 0;
}

int ParseMp3FrameHeader(const unsigned char *header, MP3_FRAME_INFO *info)
{
    memset(info, 0, sizeof(*info));
    if (header[0] != 0xFF || header[1] < 0xF0) return -1;
    int version = (header[1] & 0x08) ? 1 : 2;
    int layerBits = (header[1] >> 1) & 3;
    int bitrateIndex = header[2] >> 4;
    int rateIndex = (header[2] >> 2) & 3;
    if (layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return -1;
    int layer = 4 - layerBits;
    int table = version == 1 ? layer - 1 : (layer == 1 ? 3 : 4);
    info->Version = version;
    info->Layer = layer;
    info->Bitrate = Mp3Bitrates[table][bitrateIndex];
    info->SampleRate = Mp3Rates[version - 1][rateIndex];
    info->Padding = (header[2] >> 1) & 1;
    info->ChannelMode = header[3] >> 6;
    info->Channels = info->ChannelMode == 3 ? 1 : 2;
    if (layer == 1) {
        info->SamplesPerFrame = 384;
        info->FrameLength = (12000 * info->Bitrate / info->SampleRate + info->Padding) * 4;
    } else if (version == 2 && layer == 3) {
        info->SamplesPerFrame = 576;
        info->FrameLength = 72000 * info->Bitrate / info->SampleRate + info->Padding;
    } else {
        info->SamplesPerFrame = 1152;
        info->FrameLength = 144000 * info->Bitrate / info->SampleRate + info->Padding;
    }
    return 0;
}

// The next position at or after from where a frame header's sync starts, end when none does.
static size_t FindMp3Sync(const unsigned char *data, size_t from, size_t end)
{
    for (size_t i = from; i + 1 < end; i++) {
        if (data[i] == 0xFF && data[i + 1] >= 0xF0) return i;
    }
    return end;
}

// Whether a frame that starts at position is the stream's first one: its header parses and the
// frame after it (when there is room for one) has a header of the same version, layer and rate.
// A chance sync in other data (a RIFF header, a tag's text) rarely passes both.
static int IsFirstMp3Frame(const unsigned char *data, size_t position, size_t end, MP3_FRAME_INFO *frame)
{
    if (ParseMp3FrameHeader(data + position, frame) != 0 || frame->FrameLength < 4) return 0;
    if ((size_t)frame->FrameLength > end - position) return 0;
    size_t next = position + (size_t)frame->FrameLength;
    if (end - next < 4) return 1;
    MP3_FRAME_INFO following;
    if (ParseMp3FrameHeader(data + next, &following) != 0) return 0;
    return following.Version == frame->Version && following.Layer == frame->Layer &&
           following.SampleRate == frame->SampleRate;
}

// Where the audio data lies between the tags: *start after an ID3v2 tag, *end before an ID3v1 tag.
static int FindMp3AudioRange(const unsigned char *data, size_t size, size_t *start, size_t *end)
{
    *start = 0;
    *end = size;
    if (size >= 10 && memcmp(data, "ID3", 3) == 0) {
        uint32_t tag = (uint32_t)(data[6] & 0x7F) << 21 | (uint32_t)(data[7] & 0x7F) << 14 |
                       (uint32_t)(data[8] & 0x7F) << 7 | (uint32_t)(data[9] & 0x7F);
        *start = (size_t)tag + 10;
        if (data[3] == 4 && (data[5] & 0x10)) *start += 10;
    }
    if (size > 128 && memcmp(data + size - 128, "TAG", 3) == 0) *end = size - 128;
    return *start < *end ? 0 : -1;
}

int ScanMp3Memory(const unsigned char *data, size_t size, MP3_STREAM_INFO *info)
{
    memset(info, 0, sizeof(*info));
    size_t start, end;
    if (FindMp3AudioRange(data, size, &start, &end) != 0) return -1;

    MP3_FRAME_INFO frame;
    size_t position = FindMp3Sync(data, start, end);
    while (position + 4 <= end && !IsFirstMp3Frame(data, position, end, &frame)) {
        position = FindMp3Sync(data, position + 1, end);
    }
    if (position + 4 > end) return -1;
    info->DataStart = (int64_t)position;
    info->First = frame;
    while (position + 4 <= end) {
        // Junk after the last frame (other tags, a torn frame) ends the audio.
        if (ParseMp3FrameHeader(data + position, &frame) != 0 || frame.FrameLength < 4) break;
        if ((size_t)frame.FrameLength > end - position) break;
        info->FrameCount++;
        info->SampleCount += (uint64_t)frame.SamplesPerFrame;
        position += (size_t)frame.FrameLength;
        info->DataEnd = (int64_t)position;
        if (position + 1 < end && !(data[position] == 0xFF && data[position + 1] >= 0xF0)) {
            position = FindMp3Sync(data, position, end);
        }
    }
    return info->FrameCount > 0 ? 0 : -1;
}

int ScanMp3Frames(STREAM_SOURCE *source, MP3_STREAM_INFO *info)
{
    memset(info, 0, sizeof(*info));
    int64_t length = SourceLength(source);
    if (length < 4 || length > MEM_MAX_SIZE) return -1;
    unsigned char *data = (unsigned char *)MemAlloc((int)length, __FILE__, __LINE__);
    if (data == nullptr) return -1;
    int result = ReadAt(source, 0, data, (size_t)length) == 0 ? ScanMp3Memory(data, (size_t)length, info) : -1;
    MemFree(data);
    return result;
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int SetupSoundConv(SOUNDCONV *conv, const STREAM_SOURCE *source, int excludeFlags,
                   int vorbisBytesPerSample, int alternativeVorbis)
{
    memset(conv, 0, sizeof(*conv));
    conv->VorbisBytesPerSample = vorbisBytesPerSample == 1 ? 1 : 2;
    conv->AlternativeVorbis = alternativeVorbis != 0;
    conv->Source = *source;
    if (RunConverters(conv, excludeFlags) != 0) {
        memset(conv, 0, sizeof(*conv));
        return -1;
    }
    conv->Block = (unsigned char *)MemAlloc((int)conv->BlockSize, __FILE__, __LINE__);
    if (conv->Block == nullptr) {
        CloseByType(conv);
        memset(conv, 0, sizeof(*conv));
        return -1;
    }
    conv->BlockFill = conv->BlockOffset = 0;
    conv->Position = 0;
    conv->Valid = 1;
    return 0;
}

int ReadSoundConv(SOUNDCONV *conv, void *buffer, int bytes)
{
    if (conv == nullptr || !conv->Valid || bytes < 0) return -1;
    unsigned char *out = (unsigned char *)buffer;
    int delivered = 0;
    while (delivered < bytes) {
        if (conv->BlockOffset >= conv->BlockFill) {
            if (conv->End || FillBlock(conv) == 0) {
                conv->End = 1;
                break;
            }
        }
        uint32_t left = conv->BlockFill - conv->BlockOffset;
        uint32_t want = (uint32_t)(bytes - delivered);
        uint32_t size = left < want ? left : want;
        memcpy(out + delivered, conv->Block + conv->BlockOffset, size);
        conv->BlockOffset += size;
        conv->Position += size;
        delivered += (int)size;
    }
    return delivered;
}

int SeekSoundConv(SOUNDCONV *conv, int64_t frame)
{
    if (conv == nullptr || !conv->Valid || frame < 0) return -1;
    // Any frame this far is past the end of every sound; beyond it byte positions would overflow.
    int64_t farthest = INT64_MAX / conv->OutFormat.nBlockAlign;
    if (frame > farthest) frame = farthest;
    // Only the exact position: a read of part of a frame leaves the position between frames.
    if ((uint64_t)frame * conv->OutFormat.nBlockAlign == conv->Position) return 0;
    conv->End = 0;
    return SeekByType(conv, frame);
}

int64_t SoundConvPcmSize(SOUNDCONV *conv)
{
    if (conv == nullptr || !conv->Valid) return -1;
    return PcmSizeByType(conv);
}

int ConvertSoundAll(SOUNDCONV *conv, WAVEFORMATEX *formatOut, void **dataOut, uint32_t *sizeOut)
{
    *dataOut = nullptr;
    *sizeOut = 0;
    if (conv == nullptr || !conv->Valid) return -1;
    int64_t size = SoundConvPcmSize(conv);
    if (size < 0 || size > MEM_MAX_SIZE - 1) return WriteLog("変換後の音声データが大きすぎます\n");
    uint64_t capacity = (uint64_t)size;
    unsigned char *data = (unsigned char *)MemAlloc((int)(capacity > 0 ? capacity : 1), __FILE__, __LINE__);
    if (data == nullptr) return -1;
    uint64_t used = 0;
    int result;
    if (conv->Type == SOUNDCONV_WAVE && conv->TypeData.Wave.SampleKind == SOUNDCONV_SAMPLES_PCM) {
        result = ReadWholePcm(conv, data, capacity, &used);
    } else {
        result = ReadWholeByBlocks(conv, &data, &capacity, &used);
    }
    if (result != 0 || used > UINT32_MAX) {
        MemFree(data);
        return -1;
    }
    *formatOut = conv->OutFormat;
    *dataOut = data;
    *sizeOut = (uint32_t)used;
    return 0;
}

int SoundConvFormat(SOUNDCONV *conv, WAVEFORMATEX *formatOut)
{
    if (conv == nullptr || !conv->Valid) return -1;
    *formatOut = conv->OutFormat;
    return 0;
}

int CloseSoundConv(SOUNDCONV *conv)
{
    if (conv == nullptr || !conv->Valid) return -1;
    CloseByType(conv);
    MemFree(conv->Block);
    memset(conv, 0, sizeof(*conv));
    return 0;
}
