// QvaExpandBench: the QVA expander against zlib's inflate on the same content.
//
// The content is a mix a game ships: text, structured binary (pixel rows with noise) and a little
// noise. It is compressed once by QvaCompress and once by zlib at its default level; each run then
// expands the whole content again. Both speeds are in MB/s of expanded output.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "BenchTimer.h"
#include "QvArchive_.h"
#include "QvaWriter.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes MakeContent()
{
    Bytes content;
    unsigned seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    // Text: log-like lines with varying numbers and words.
    const char *words[] = {"player", "enemy", "texture", "sound", "loaded", "frame", "score", "stage"};
    while (content.size() < 3u << 20) {
        const std::string line = std::string(words[next() >> 29]) + " " + std::to_string(next() % 10000) + " " +
                                 words[(next() >> 27) & 7] + " ok\n";
        content.insert(content.end(), line.begin(), line.end());
    }
    // Pixel rows: a gradient with a little noise, 32 bits a pixel.
    for (int y = 0; y < 512; y++) {
        for (int x = 0; x < 1024; x++) {
            const unsigned char noise = (next() >> 28) == 0 ? (unsigned char)(next() >> 24) : 0;
            const unsigned char pixel[4] = {(unsigned char)(x / 4), (unsigned char)(y / 2), (unsigned char)(noise), 255};
            content.insert(content.end(), pixel, pixel + 4);
        }
    }
    // Noise: 256 KiB that neither can compress.
    for (int i = 0; i < 256 * 1024; i++) content.push_back((unsigned char)(next() >> 24));
    return content;
}

Bytes Deflate(const Bytes &content)
{
    uLongf size = compressBound((uLong)content.size());
    Bytes packed(size);
    if (compress2(packed.data(), &size, content.data(), (uLong)content.size(), Z_DEFAULT_COMPRESSION) != Z_OK) return {};
    packed.resize(size);
    return packed;
}

bool Inflate(const Bytes &packed, Bytes *out)
{
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = const_cast<Bytef *>(packed.data());
    stream.avail_in = (uInt)packed.size();
    stream.next_out = out->data();
    stream.avail_out = (uInt)out->size();
    const int result = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    return result == Z_STREAM_END && stream.avail_out == 0;
}

} // namespace

int main()
{
    const Bytes content = MakeContent();
    const Bytes qva = QvaCompress(content.data(), content.size());
    const Bytes zlib = Deflate(content);
    Bytes out(content.size());
    if (QvaExpand(qva.data(), qva.size(), out.data(), out.size()) != (int64_t)content.size() || out != content) {
        fprintf(stderr, "QvaExpand: wrong output\n");
        return 1;
    }
    if (!Inflate(zlib, &out) || out != content) {
        fprintf(stderr, "inflate: wrong output\n");
        return 1;
    }
    printf("content %zu bytes; QVA block %zu bytes (%.1f%%), zlib %zu bytes (%.1f%%)\n", content.size(), qva.size(),
           100.0 * (double)qva.size() / (double)content.size(), zlib.size(),
           100.0 * (double)zlib.size() / (double)content.size());

    const int runs = 20;
    const double qvaNs = NanosecondsPerOperation(runs, [&](int) { QvaExpand(qva.data(), qva.size(), out.data(), out.size()); });
    const double zlibNs = NanosecondsPerOperation(runs, [&](int) { Inflate(zlib, &out); });
    const double megabytes = (double)content.size() / 1e6;
    printf("QvaExpand %.1f MB/s, inflate %.1f MB/s, speed ratio %.2f (QvaExpand / inflate)\n",
           megabytes / (qvaNs * 1e-9), megabytes / (zlibNs * 1e-9), zlibNs / qvaNs);
    Report("QvaExpand (whole content)", qvaNs, "zlib inflate", zlibNs);
    return 0;
}
