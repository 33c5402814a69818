// QvSoundConvert: conversion of sound data (WAVE, compressed WAVE, Ogg Vorbis, MP3) to PCM.
//
// Owns the SOUNDCONV converter record and its functions: set-up over a STREAM_SOURCE (files,
// archives and memory alike), block reads, seeks to a sample frame, the PCM size and whole
// conversion. The platform-free part (the RIFF walk, format validation, PCM and float samples,
// the MP3 frame scan, growth of whole-conversion output) lives in QvSoundConvert.cpp; the audio
// compression manager glue in Windows/QvSoundConvertAcm.cpp and the vorbisfile glue in
// QvUseCLibOgg.cpp (on the host, Host/QvSoundConvertHost.cpp stands in for both). Uses QvFile's
// STREAM_SOURCE, QvMemory and QvLog.
#ifndef QV_SOUND_CONVERT_H
#define QV_SOUND_CONVERT_H

#include <cstddef>
#include <cstdint>

#ifndef QVLIB_PORTABLE_H
#define QVLIB_PORTABLE_ONLY
#include "QvLib.h"
#undef QVLIB_PORTABLE_ONLY
#endif

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// The sound APIs' format record, laid out as the platform's own (18 bytes, packed). Where the
// platform's multimedia header came first, its definition stands; where this one comes first, the
// platform's header takes this one (both keep the same guard).
#ifndef _WAVEFORMATEX_
#define _WAVEFORMATEX_
#ifdef _WIN32
typedef unsigned long QV_WAVE_DWORD;    // the platform's DWORD
#else
typedef uint32_t QV_WAVE_DWORD;
#endif
#pragma pack(push, 1)
typedef struct tWAVEFORMATEX {
    uint16_t wFormatTag;
    uint16_t nChannels;
    QV_WAVE_DWORD nSamplesPerSec;
    QV_WAVE_DWORD nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;
} WAVEFORMATEX, *PWAVEFORMATEX, *NPWAVEFORMATEX, *LPWAVEFORMATEX;
#pragma pack(pop)
#endif

// What a converter delivers.
#define SOUNDCONV_WAVE 0         // PCM or float WAVE data, read straight from the source
#define SOUNDCONV_ACM 1          // compressed WAVE or MP3 through the audio compression manager
#define SOUNDCONV_OGG 2          // Ogg Vorbis through vorbisfile
#define SOUNDCONV_PCMMEMORY 3    // PCM decoded into memory beforehand (the filter graph)

// Set-up exclusion flags: a set bit keeps that converter from being tried.
#define SOUNDCONV_EXCLUDE_WAVE 1
#define SOUNDCONV_EXCLUDE_ACM_WAVE 2
#define SOUNDCONV_EXCLUDE_OGG 4
#define SOUNDCONV_EXCLUDE_ACM_MP3 8
#define SOUNDCONV_EXCLUDE_GRAPH_MP3 16

// Sample layouts of the WAVE converter's source.
#define SOUNDCONV_SAMPLES_PCM 0       // copied as they are (8 or 16 bits)
#define SOUNDCONV_SAMPLES_FLOAT32 1   // IEEE float, to 16 bits
#define SOUNDCONV_SAMPLES_FLOAT64 2   // IEEE double, to 16 bits
#define SOUNDCONV_SAMPLES_INT24 3     // 24-bit integers, to 16 bits (the high 16 bits)
#define SOUNDCONV_SAMPLES_INT32 4     // 32-bit integers, to 16 bits (the high 16 bits)

// The WAVE converter's own state.
struct SOUNDCONV_WAVE_STATE {
    int SampleKind;               // SOUNDCONV_SAMPLES_*
    uint32_t SourceBlockAlign;    // bytes of one source frame
    unsigned char *Work;          // one second of source data for sample conversion; null for PCM
    uint32_t WorkSize;
    uint64_t DataRead;            // source bytes of the data chunk read so far
};

// The states of the other converters belong to their glue units.
struct SOUNDCONV_ACM_STATE;
struct SOUNDCONV_OGG_STATE;

// PCM held in memory (filter-graph decoding).
struct SOUNDCONV_MEMORY_STATE {
    unsigned char *Pcm;
    uint64_t PcmSize;
    uint64_t ReadPosition;
};

struct SOUNDCONV {
    int Valid;                    // 1 after a successful set-up
    int End;                      // 1 when the source has no more data
    int Type;                     // SOUNDCONV_*
    STREAM_SOURCE Source;         // the caller's source; the caller closes it
    int64_t FormatPosition;       // the "fmt " chunk's data
    uint32_t FormatSize;
    int64_t DataPosition;         // the encoded data
    uint64_t DataSize;
    WAVEFORMATEX OutFormat;       // the PCM produced; every field validated (never 0 to divide by)
    union {
        SOUNDCONV_WAVE_STATE Wave;
        SOUNDCONV_ACM_STATE *Acm;
        SOUNDCONV_OGG_STATE *Ogg;
        SOUNDCONV_MEMORY_STATE Memory;
    } TypeData;
    unsigned char *Block;         // converted PCM waiting to be read
    uint32_t BlockSize;
    uint32_t BlockFill;           // bytes of PCM in the block
    uint32_t BlockOffset;         // bytes of them already read
    uint64_t Position;            // output bytes delivered since the last seek's target
    uint64_t PreRollTarget;       // how far the spare compression-manager stream converts ahead (0)
    int VorbisBytesPerSample;     // 2 (16-bit) or 1 (8-bit) output samples for Ogg Vorbis
    int AlternativeVorbis;        // 1: find the Vorbis stream among other logical streams
};

// Where a RIFF WAVE file keeps its format and its data.
struct WAVE_CHUNKS {
    int64_t FormatPosition;
    uint32_t FormatSize;
    int64_t DataPosition;
    uint64_t DataSize;      // limited to the bytes the source really has
};

// One MPEG audio frame header.
struct MP3_FRAME_INFO {
    int Version;            // 1 (MPEG-1) or 2 (MPEG-2)
    int Layer;              // 1..3
    int Bitrate;            // kbit/s
    int SampleRate;         // Hz
    int Padding;            // 0 or 1
    int ChannelMode;        // 0..3 (3 = mono)
    int Channels;           // 1 or 2
    int SamplesPerFrame;    // 384, 576 or 1152
    int FrameLength;        // bytes, header included
};

// What the frame scan of an MP3 file found.
struct MP3_STREAM_INFO {
    int64_t DataStart;          // the first frame
    int64_t DataEnd;            // just past the last whole frame
    uint64_t SampleCount;       // sample frames of all frames
    uint32_t FrameCount;
    MP3_FRAME_INFO First;       // the first frame's header
};

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

// Loads / unloads the audio compression manager (at library start-up and shut-down). 0, or -1
// when it is unavailable (the converters that need it then fail their set-up) / not loaded.
int StartSoundConvSystem(void);
int StopSoundConvSystem(void);

// Sets conv up over a copy of *source (the caller keeps and closes the source): tries WAVE,
// compressed WAVE, Ogg Vorbis, MP3 through the compression manager and MP3 through the filter
// graph, skipping those in excludeFlags. vorbisBytesPerSample: 1 or 2 (anything else: 2). 0, or -1
// with conv cleared.
int SetupSoundConv(SOUNDCONV *conv, const STREAM_SOURCE *source, int excludeFlags,
                   int vorbisBytesPerSample, int alternativeVorbis);

// Up to bytes of PCM into buffer: the bytes delivered (less at the end, 0 at the end or for 0
// bytes), -1 when conv is not set up.
int ReadSoundConv(SOUNDCONV *conv, void *buffer, int bytes);

// Moves to the sample frame (frames past the end: the next read delivers nothing). 0, or -1.
int SeekSoundConv(SOUNDCONV *conv, int64_t frame);

// Total bytes of PCM, -1 when conv is not set up.
int64_t SoundConvPcmSize(SOUNDCONV *conv);

// The whole sound from frame 0: *dataOut a new block of the tracked heap (MemFree) holding
// *sizeOut bytes in *formatOut. 0, or -1 with nothing allocated.
int ConvertSoundAll(SOUNDCONV *conv, WAVEFORMATEX *formatOut, void **dataOut, uint32_t *sizeOut);

// The PCM format delivered. 0, or -1 when conv is not set up.
int SoundConvFormat(SOUNDCONV *conv, WAVEFORMATEX *formatOut);

// Frees everything conv holds (not the source); conv is no longer valid. 0, or -1 when it was not
// set up.
int CloseSoundConv(SOUNDCONV *conv);

// The header of one MPEG-1 or MPEG-2 audio frame (4 bytes). 0, or -1 when it is not one.
int ParseMp3FrameHeader(const unsigned char *header, MP3_FRAME_INFO *info);

//------------------------------------------------------------------------------------------------
// Functions for the converters' glue (platform-free helpers)
//------------------------------------------------------------------------------------------------

// The RIFF walk: "RIFF", "WAVE", an optional "bext", "fmt ", then chunks up to "data". 0, or -1
// when the source is no WAVE file or a chunk lies past its end.
int WalkRiffWave(STREAM_SOURCE *source, WAVE_CHUNKS *chunks);

// Reads the "fmt " chunk: the format (a 16-byte PCM chunk gets computed bits per sample) into
// *format, and the chunk's extra bytes, up to extraCapacity, into extra (null: not read). The
// format tag of WAVE_FORMAT_EXTENSIBLE is replaced by its sub-format's tag (its own fields are
// dropped: cbSize 0). The size of the format with its extra bytes in *formatSize. 0, or -1 when
// the chunk is broken (the fields are checked by the converter that takes the format).
int ReadWaveFormat(STREAM_SOURCE *source, const WAVE_CHUNKS *chunks, WAVEFORMATEX *format,
                   unsigned char *extra, uint32_t extraCapacity, uint32_t *formatSize);

// Checks a PCM format that converters deliver: channels 1-8, rate, bits 8 or 16, block align =
// channels x bits / 8, bytes per second = rate x block align. 0, or -1 with a log line.
int ValidatePcmFormat(const WAVEFORMATEX *format);

// Checks the fields every encoded format needs before anything divides by them or hands them to
// the platform: channels 1-8, a rate up to 768 kHz, block align non-zero, bytes per second non-zero
// and no more than 64-bit samples would need. 0, or -1 with a log line.
int ValidateEncodedFormat(const WAVEFORMATEX *format);

// The MP3 frame scan over the whole source (ID3v2 at the start and ID3v1 at the end skipped). 0, or
// -1 when the source is no MP3 stream.
int ScanMp3Frames(STREAM_SOURCE *source, MP3_STREAM_INFO *info);
// The same over bytes in memory (the fuzzer's entry).
int ScanMp3Memory(const unsigned char *data, size_t size, MP3_STREAM_INFO *info);

// Grows *buffer (tracked heap, *capacity bytes, the first used bytes kept) so that it holds at
// least needed bytes. 0, or -1 with the buffer unchanged.
int GrowSoundBuffer(unsigned char **buffer, uint64_t *capacity, uint64_t used, uint64_t needed);

// Float, double or wide integer samples (count of them) to 16-bit PCM: trunc(s x 32768) clamped to
// -32768..32767, NaN to 0; integers keep their high 16 bits.
void ConvertSamplesTo16(int sampleKind, const unsigned char *source, size_t count, int16_t *out);

// The glue of each converter: set-up (0, or -1 with nothing left held), fill of the block (bytes
// of PCM, 0 at the end), seek to a frame, PCM size, close. Unavailable converters fail set-up.
int SetupAcmWaveConv(SOUNDCONV *conv);
int SetupAcmMp3Conv(SOUNDCONV *conv);
int FillAcmConv(SOUNDCONV *conv);
int SeekAcmConv(SOUNDCONV *conv, int64_t frame);
int64_t AcmConvPcmSize(SOUNDCONV *conv);
void CloseAcmConv(SOUNDCONV *conv);

int SetupOggConv(SOUNDCONV *conv);
int FillOggConv(SOUNDCONV *conv);
int SeekOggConv(SOUNDCONV *conv, int64_t frame);
int64_t OggConvPcmSize(SOUNDCONV *conv);
void CloseOggConv(SOUNDCONV *conv);

int SetupGraphMp3Conv(SOUNDCONV *conv);

#endif
