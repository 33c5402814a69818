// FuzzSoundConvert: the RIFF walk, the WAVE converter and the MP3 frame scan over a memory stream
// of the input. Set-up must refuse or deliver PCM without reading out of bounds, dividing by a
// field or leaking; reads in pieces, seeks and whole conversion run over whatever was accepted.
// (On the host the compressed converters are unavailable: their set-up fails at once.)
#include <stddef.h>
#include <stdint.h>

#include "QvFile.h"
#include "QvMemory.h"
#include "QvSoundConvert.h"

static void ReadAround(SOUNDCONV *conv, const uint8_t *data, size_t size)
{
    unsigned char buffer[4096];
    int64_t frames = SoundConvPcmSize(conv) / conv->OutFormat.nBlockAlign;
    for (size_t i = 0; i < 6; i++) {
        int want = 1 + (size > i ? data[i] * 16 : 100);
        if (ReadSoundConv(conv, buffer, want) <= 0) break;
    }
    SeekSoundConv(conv, frames / 2);
    ReadSoundConv(conv, buffer, sizeof(buffer));
    SeekSoundConv(conv, frames + 3);
    ReadSoundConv(conv, buffer, sizeof(buffer));
    SeekSoundConv(conv, 1);
    ReadSoundConv(conv, buffer, 3);
    WAVEFORMATEX format;
    void *pcm = nullptr;
    uint32_t pcmSize = 0;
    if (ConvertSoundAll(conv, &format, &pcm, &pcmSize) == 0) MemFree(pcm);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x7FFFFFFF) return 0;
    MP3_STREAM_INFO mp3;
    ScanMp3Memory(data, size, &mp3);
    if (size >= 4) {
        MP3_FRAME_INFO frame;
        ParseMp3FrameHeader(data, &frame);
    }
    STREAM_SOURCE source;
    if (OpenMemorySource(&source, data, (uint32_t)size) != 0) return 0;
    WAVE_CHUNKS chunks;
    WalkRiffWave(&source, &chunks);
    ScanMp3Frames(&source, &mp3);
    SOUNDCONV conv;
    if (SetupSoundConv(&conv, &source, 0, 2, 0) == 0) {
        ReadAround(&conv, data, size);
        CloseSoundConv(&conv);
    }
    CloseSource(&source);
    return 0;
}
