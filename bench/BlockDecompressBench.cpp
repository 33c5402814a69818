// DecompressBlocks of a 2048 x 2048 DXT5 image read from a file. The benchmark writes the file
// (pseudo-random blocks, so every colour and alpha mode occurs), decodes it with DecodeDds and
// times the decompression alone. Its peer is PIL's block decoder on the same file, timed by
// bench/block_decompress_peer.py after the Wine run; the time measured here is left in
// BlockDecompress.time for it to print beside its own.
#include <cstdio>
#include <cstring>
#include <vector>

#include "BenchTimer.h"
#include "QvFile.h"
#include "QvImageDecoders.h"
#include "QvMemory.h"

static const int Side = 2048;
static const char FileName[] = "BlockDecompress.dds";

static void PutU32(unsigned char *at, unsigned int value)
{
    for (int i = 0; i < 4; i++) at[i] = (unsigned char)(value >> (8 * i));
}

static std::vector<unsigned char> MakeDxt5File(void)
{
    std::vector<unsigned char> file(128 + (size_t)(Side / 4) * (Side / 4) * 16);
    memcpy(file.data(), "DDS ", 4);
    PutU32(&file[4], 124);
    PutU32(&file[8], 0x81007);
    PutU32(&file[12], Side);
    PutU32(&file[16], Side);
    PutU32(&file[20], (unsigned int)(file.size() - 128));
    PutU32(&file[76], 32);
    PutU32(&file[80], 0x4);
    memcpy(&file[84], "DXT5", 4);
    PutU32(&file[108], 0x1000);
    unsigned int state = 12345;
    for (size_t i = 128; i < file.size(); i++) {
        state = state * 1103515245u + 12345u;
        file[i] = (unsigned char)(state >> 16);
    }
    return file;
}

int main()
{
    const std::vector<unsigned char> written = MakeDxt5File();
    FILE *out = fopen(FileName, "wb");
    if (out == nullptr) return 1;
    fwrite(written.data(), 1, written.size(), out);
    fclose(out);

    std::vector<unsigned char> bytes(written.size());
    FILE *in = fopen(FileName, "rb");
    if (in == nullptr || fread(bytes.data(), 1, bytes.size(), in) != bytes.size()) return 1;
    fclose(in);
    STREAM_SOURCE source;
    PIXEL_IMAGE compressed;
    if (OpenMemorySource(&source, bytes.data(), (uint32_t)bytes.size()) != 0) return 1;
    const int decoded = DecodeDds(&source, &compressed);
    CloseSource(&source);
    if (decoded != 0) return 1;

    // Each round decompresses a fresh copy of the blocks; only DecompressBlocks is timed.
    const int rounds = 10;
    const int blockBytes = (int)(bytes.size() - 128);
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    double total = 0;
    for (int round = 0; round < rounds; round++) {
        PIXEL_IMAGE image = compressed;
        image.Pixels = static_cast<uint8_t *>(MemAlloc(blockBytes, __FILE__, __LINE__));
        memcpy(image.Pixels, compressed.Pixels, (size_t)blockBytes);
        QueryPerformanceCounter(&start);
        const int result = DecompressBlocks(&image);
        QueryPerformanceCounter(&end);
        if (result != 0) return 1;
        total += (double)(end.QuadPart - start.QuadPart) * 1e9 / (double)frequency.QuadPart;
        ReleaseImage(&image);
    }
    ReleaseImage(&compressed);
    const double nanoseconds = total / rounds;
    printf("%-28s %10.1f ns/op   (2048x2048 DXT5; peer: PIL, printed by block_decompress_peer.py)\n",
           "DecompressBlocks", nanoseconds);
    FILE *time = fopen("BlockDecompress.time", "w");
    if (time == nullptr) return 1;
    fprintf(time, "%.1f\n", nanoseconds);
    fclose(time);
    return 0;
}
