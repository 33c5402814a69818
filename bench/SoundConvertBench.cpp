// SoundConvertBench: whole conversion through the converter against bare conversions of the same
// data: 30 seconds of stereo MS ADPCM against one acmStreamConvert call over the whole data (the
// platform's codec with no chunks, no block buffer and no copies), and 30 seconds of stereo float
// against a plain loop with the same clamp rule. The ADPCM ratio is the converter's own price: the
// manager's format proposal (kept for later set-ups of the same format), a second stream waiting at
// the start for backward seeks, conversion chunk by chunk and the copy into the result.
#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <msacm.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BenchTimer.h"
#include "QvFile.h"
#include "QvMemory.h"
#include "QvSoundConvert.h"

namespace {

typedef std::vector<unsigned char> Bytes;

const int Rate = 44100, Seconds = 30;

std::vector<int16_t> MakeTone(void)
{
    std::vector<int16_t> samples((size_t)Rate * Seconds * 2);
    uint32_t seed = 99;
    for (size_t i = 0; i < samples.size(); i++) {
        seed = seed * 1664525u + 1013904223u;
        double t = (double)(i / 2) / Rate;
        samples[i] = (int16_t)(9000 * sin(t * (i % 2 ? 2765.0 : 3141.0)) + (int)(seed >> 24) - 128);
    }
    return samples;
}

void PutChunk(Bytes *out, const char *kind, const void *data, size_t size)
{
    out->insert(out->end(), kind, kind + 4);
    uint32_t length = (uint32_t)size;
    out->insert(out->end(), (unsigned char *)&length, (unsigned char *)&length + 4);
    out->insert(out->end(), (const unsigned char *)data, (const unsigned char *)data + size);
    if (size & 1) out->push_back(0);
}

Bytes WaveFile(const void *format, size_t formatSize, const void *data, size_t size)
{
    Bytes body = {'W', 'A', 'V', 'E'};
    PutChunk(&body, "fmt ", format, formatSize);
    PutChunk(&body, "data", data, size);
    Bytes out = {'R', 'I', 'F', 'F'};
    uint32_t length = (uint32_t)body.size();
    out.insert(out.end(), (unsigned char *)&length, (unsigned char *)&length + 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// One conversion of the whole buffer by the compression manager.
bool ConvertOnce(HACMSTREAM stream, Bytes *source, Bytes *out, DWORD *made)
{
    ACMSTREAMHEADER header;
    memset(&header, 0, sizeof(header));
    header.cbStruct = sizeof(header);
    header.pbSrc = source->data();
    header.cbSrcLength = (DWORD)source->size();
    header.pbDst = out->data();
    header.cbDstLength = (DWORD)out->size();
    if (acmStreamPrepareHeader(stream, &header, 0) != 0) return false;
    MMRESULT result = acmStreamConvert(stream, &header, ACM_STREAMCONVERTF_BLOCKALIGN | ACM_STREAMCONVERTF_START);
    acmStreamUnprepareHeader(stream, &header, 0);
    *made = header.cbDstLengthUsed;
    return result == 0;
}

// 30 seconds of stereo MS ADPCM: the usual format (1024-byte blocks, the seven standard
// coefficient pairs) over blocks whose headers are valid and whose nibbles are noise, which the
// codec decodes like any other data.
void MakeAdpcm(Bytes *format, Bytes *data)
{
    static const int16_t coefficients[14] = {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232};
    const int align = 1024;
    uint16_t perBlock = (align - 14) + 2, count = 7;
    format->assign(sizeof(WAVEFORMATEX) + 4 + sizeof(coefficients), 0);
    WAVEFORMATEX *adpcm = (WAVEFORMATEX *)format->data();
    adpcm->wFormatTag = WAVE_FORMAT_ADPCM;
    adpcm->nChannels = 2;
    adpcm->nSamplesPerSec = Rate;
    adpcm->nBlockAlign = align;
    adpcm->wBitsPerSample = 4;
    adpcm->cbSize = (WORD)(4 + sizeof(coefficients));
    adpcm->nAvgBytesPerSec = Rate * align / perBlock;
    memcpy(format->data() + sizeof(WAVEFORMATEX), &perBlock, 2);
    memcpy(format->data() + sizeof(WAVEFORMATEX) + 2, &count, 2);
    memcpy(format->data() + sizeof(WAVEFORMATEX) + 4, coefficients, sizeof(coefficients));

    int blocks = Rate * Seconds / perBlock;
    data->assign((size_t)blocks * align, 0);
    uint32_t seed = 7;
    for (int b = 0; b < blocks; b++) {
        unsigned char *block = data->data() + (size_t)b * align;
        for (int i = 0; i < align; i++) {
            seed = seed * 1664525u + 1013904223u;
            block[i] = (unsigned char)(seed >> 24);
        }
        block[0] = (unsigned char)(b % 7);
        block[1] = (unsigned char)((b + 3) % 7);
        int16_t delta = 64;
        memcpy(block + 2, &delta, 2);
        memcpy(block + 4, &delta, 2);
    }
}

// Whole conversion through the converter, from memory.
uint32_t ConvertWhole(const Bytes &file)
{
    STREAM_SOURCE source;
    OpenMemorySource(&source, file.data(), (uint32_t)file.size());
    SOUNDCONV conv;
    uint32_t size = 0;
    if (SetupSoundConv(&conv, &source, 0, 2, 0) == 0) {
        WAVEFORMATEX format;
        void *data = nullptr;
        if (ConvertSoundAll(&conv, &format, &data, &size) == 0) MemFree(data);
        CloseSoundConv(&conv);
    }
    CloseSource(&source);
    return size;
}

int16_t Clamp(double scaled)
{
    if (!(scaled == scaled)) return 0;
    if (scaled >= 32767.0) return 32767;
    if (scaled <= -32768.0) return -32768;
    return (int16_t)scaled;
}

} // namespace

int main()
{
    if (StartSoundConvSystem() != 0) {
        printf("SoundConvertBench: no audio compression manager\n");
        return 1;
    }
    std::vector<int16_t> tone = MakeTone();

    Bytes adpcmFormat, adpcmData;
    MakeAdpcm(&adpcmFormat, &adpcmData);
    Bytes adpcmFile = WaveFile(adpcmFormat.data(), adpcmFormat.size(), adpcmData.data(), adpcmData.size());
    uint32_t converted = 0;
    double library = NanosecondsPerOperation(5, [&](int) { converted = ConvertWhole(adpcmFile); });
    WAVEFORMATEX pcm = {WAVE_FORMAT_PCM, 2, Rate, Rate * 4, 4, 16, 0};
    Bytes out(tone.size() * 2 + 65536);
    DWORD made = 0;
    double peer = NanosecondsPerOperation(5, [&](int) {
        HACMSTREAM stream;
        acmStreamOpen(&stream, nullptr, (WAVEFORMATEX *)adpcmFormat.data(), &pcm, nullptr, 0, 0,
                      ACM_STREAMOPENF_NONREALTIME);
        ConvertOnce(stream, &adpcmData, &out, &made);
        acmStreamClose(stream, 0);
    });
    if (converted != made) printf("SoundConvertBench: %u bytes against the peer's %lu\n", converted, made);
    Report("ConvertSoundAll MS ADPCM 30s", library, "one acmStreamConvert", peer);

    std::vector<float> floats(tone.size());
    for (size_t i = 0; i < tone.size(); i++) floats[i] = tone[i] / 30000.0f;
    WAVEFORMATEX floatFormat = {WAVE_FORMAT_IEEE_FLOAT, 2, Rate, Rate * 8, 8, 32, 0};
    Bytes floatFile = WaveFile(&floatFormat, sizeof(floatFormat), floats.data(), floats.size() * 4);
    library = NanosecondsPerOperation(5, [&](int) { converted = ConvertWhole(floatFile); });
    std::vector<int16_t> plain(floats.size());
    peer = NanosecondsPerOperation(5, [&](int) {
        std::vector<float> copy(floats.size());
        memcpy(copy.data(), floatFile.data() + floatFile.size() - floats.size() * 4, floats.size() * 4);
        for (size_t i = 0; i < copy.size(); i++) plain[i] = Clamp((double)copy[i] * 32768.0);
    });
    Report("ConvertSoundAll float 30s", library, "copy and clamp loop", peer);
    StopSoundConvSystem();
    return 0;
}
