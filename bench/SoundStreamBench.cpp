// Streams: an Ogg Vorbis file decoded through a stream's ring (converter, loop bookkeeping, ring
// writes in refill steps) against bare ov_read over the same bytes; then the processor time the
// sound service takes with 32 Vorbis streams playing, against the same process with none.
#include <windows.h>

#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "BenchTimer.h"
#include "QvFile.h"
#include "QvLib.h"
#include "QvSoundConvert.h"
#include "QvSoundStream.h"
#include "Windows/QvSoundDevice.h"
#include "Windows/QvSystemApi.h"

namespace {

// Seconds of stereo music-like sound (chords and a little noise) encoded at quality 0.4.
std::vector<unsigned char> EncodeVorbis(int seconds, int rate)
{
    vorbis_info info;
    vorbis_info_init(&info);
    vorbis_encode_init_vbr(&info, 2, rate, 0.4f);
    vorbis_comment comment;
    vorbis_comment_init(&comment);
    vorbis_dsp_state dsp;
    // The encoder state is built on the configured info and the block on that state, so these
    // calls cannot change places.
    vorbis_analysis_init(&dsp, &info);
    vorbis_block block;
    vorbis_block_init(&dsp, &block);
    ogg_stream_state stream;
    ogg_stream_init(&stream, 1);
    std::vector<unsigned char> out;
    // Both parts of a page are copied at once, because libogg owns the page memory and reuses it
    // on later calls on the stream.
    auto take = [&](ogg_page *page) {
        out.insert(out.end(), page->header, page->header + page->header_len);
        out.insert(out.end(), page->body, page->body + page->body_len);
    };
    ogg_packet header, commentPacket, codeBook;
    vorbis_analysis_headerout(&dsp, &comment, &header, &commentPacket, &codeBook);
    ogg_stream_packetin(&stream, &header);
    ogg_stream_packetin(&stream, &commentPacket);
    ogg_stream_packetin(&stream, &codeBook);
    // A Vorbis stream starts with its three header packets. Flushing here closes their last page,
    // so the first audio packet begins on a fresh page.
    ogg_page page;
    while (ogg_stream_flush(&stream, &page)) take(&page);
    // The constant seed gives the same noise on every run, so results from different runs compare
    // the same input.
    std::mt19937 random(1);
    const int chunk = 1024;
    for (int at = 0; at <= seconds * rate; at += chunk) {
        const int frames = at < seconds * rate ? chunk : 0;
        float **buffer = vorbis_analysis_buffer(&dsp, chunk);
        for (int i = 0; i < frames; i++) {
            const double t = (double)(at + i) / rate;
            // The noise lies within ±0.025 and goes to both channels. With the two sines at 0.3
            // and 0.2 the sum stays within ±0.525, inside the encoder's range of ±1.
            const double noise = ((int)(random() % 2001) - 1000) / 40000.0;
            buffer[0][i] = (float)(0.3 * sin(6.283185307179586 * 220 * t) + 0.2 * sin(6.283185307179586 * 330 * t) + noise);
            buffer[1][i] = (float)(0.3 * sin(6.283185307179586 * 277 * t) + 0.2 * sin(6.283185307179586 * 440 * t) + noise);
        }
        vorbis_analysis_wrote(&dsp, frames);
        // One chunk may complete no block or several, because the encoder picks its own block
        // sizes; hence a loop and not a single call.
        while (vorbis_analysis_blockout(&dsp, &block) == 1) {
            // No packet is passed here, since the finished packets are fetched from the bitrate
            // manager below.
            vorbis_analysis(&block, nullptr);
            vorbis_bitrate_addblock(&block);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&dsp, &packet)) {
                ogg_stream_packetin(&stream, &packet);
                while (ogg_stream_pageout(&stream, &page)) take(&page);
            }
        }
    }
    while (ogg_stream_flush(&stream, &page)) take(&page);
    // Teardown runs in reverse order of setup; the info goes last because the encoder state refers
    // to it.
    ogg_stream_clear(&stream);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return out;
}

// A read cursor over bytes that the caller owns and must keep alive. Position stays between 0 and
// the size, which keeps the unsigned subtraction in ReadMemory from wrapping.
struct MemoryFile {
    const std::vector<unsigned char> *Data;
    size_t Position;
};

// Follows fread: it returns whole elements, and a short count or 0 tells vorbisfile that the data
// has ended.
size_t ReadMemory(void *buffer, size_t size, size_t count, void *source)
{
    MemoryFile *file = static_cast<MemoryFile *>(source);
    size_t bytes = size * count, left = file->Data->size() - file->Position;
    if (bytes > left) bytes = left;
    memcpy(buffer, file->Data->data() + file->Position, bytes);
    file->Position += bytes;
    return size == 0 ? 0 : bytes / size;
}

// Follows fseek: 0 on success, -1 with the position unchanged when the target lies outside the
// data. The end itself is a valid target, which vorbisfile needs to find the length of the file.
int SeekMemory(void *source, ogg_int64_t offset, int origin)
{
    MemoryFile *file = static_cast<MemoryFile *>(source);
    const ogg_int64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? (ogg_int64_t)file->Position
                                                                           : (ogg_int64_t)file->Data->size();
    if (base + offset < 0 || base + offset > (ogg_int64_t)file->Data->size()) return -1;
    file->Position = (size_t)(base + offset);
    return 0;
}

long TellMemory(void *source) { return (long)static_cast<MemoryFile *>(source)->Position; }

// The peer: the whole file through ov_read in 4096-byte reads, as the converter asks for them.
long long BareDecode(const std::vector<unsigned char> &file, std::vector<unsigned char> &out)
{
    MemoryFile memory = {&file, 0};
    // Without a close callback ov_clear leaves the source alone; the bytes belong to the caller.
    ov_callbacks callbacks = {ReadMemory, SeekMemory, nullptr, TellMemory};
    OggVorbis_File vorbis;
    if (ov_open_callbacks(&memory, &vorbis, nullptr, 0, callbacks) != 0) return -1;
    long long total = 0;
    int section = 0;
    for (;;) {
        // Keeps room for one full read. The buffer keeps its size between rounds, so only the
        // first decode pays for growing it.
        if (out.size() < (size_t)total + 4096) out.resize((size_t)total + 65536);
        // The arguments after the length ask for little-endian, 16-bit, signed samples.
        const long got = ov_read(&vorbis, (char *)out.data() + total, 4096, 0, 2, 1, &section);
        if (got <= 0) break;
        total += got;
    }
    ov_clear(&vorbis);
    return total;
}

// The ring of the library's stream over a plain block; the cursor moves an eighth of a second
// before each refill, as a playing buffer between two service passes.
struct PlainRing {
    std::vector<unsigned char> Memory;
    SOUNDCONV Conv;
};

// Feeds a memory source through the converter into the stream's ring and returns the stream's byte
// total, or -1 when the source or converter cannot be set up; the checksum is then not written.
long long StreamDecode(const std::vector<unsigned char> &file, long long *checksum)
{
    STREAM_SOURCE source;
    if (OpenMemorySource(&source, file.data(), (uint32_t)file.size()) != 0) return -1;
    PlainRing ring;
    if (SetupSoundConv(&ring.Conv, &source, 0, 2, 0) != 0) {
        CloseSource(&source);
        return -1;
    }
    WAVEFORMATEX format;
    SoundConvFormat(&ring.Conv, &format);
    SOUNDSTREAM stream;
    InitializeSoundStream(&stream, (int)format.nSamplesPerSec, format.nBlockAlign, format.wBitsPerSample);
    AddSoundStreamItem(&stream, 0, SoundConvPcmSize(&ring.Conv));
    ring.Memory.assign((size_t)stream.RingSize, 0);
    SOUNDSTREAM_IO io;
    io.Context = &ring;
    // The callbacks capture nothing and reach the ring through Context, so it must outlive the
    // refill loop.
    io.Read = [](void *c, int, void *buffer, int bytes) {
        return ReadSoundConv(&static_cast<PlainRing *>(c)->Conv, buffer, bytes);
    };
    io.Seek = [](void *c, int, int64_t frame) { return SeekSoundConv(&static_cast<PlainRing *>(c)->Conv, frame); };
    // Splits a range that passes the end of the ring. With a ring of 1000 bytes, offset 900 and
    // 300 bytes, the first part is 100 bytes at 900 and the second 200 at the start; a range that
    // fits leaves the second null and empty.
    io.Lock = [](void *c, int offset, int bytes, void **p1, int *s1, void **p2, int *s2) {
        PlainRing *r = static_cast<PlainRing *>(c);
        const int size = (int)r->Memory.size();
        *p1 = r->Memory.data() + offset;
        *s1 = bytes < size - offset ? bytes : size - offset;
        *p2 = bytes > *s1 ? r->Memory.data() : nullptr;
        *s2 = bytes - *s1;
        return 0;
    };
    io.Unlock = [](void *, void *, int, void *, int) { return 0; };
    PrepareSoundStream(&stream, &io);
    int cursor = 0;
    // Rounded down to whole sample frames, so the cursor never lands inside one: 176400 bytes per
    // second with 4-byte frames gives 22050, then 22048.
    const int step = stream.BytesPerSecond / 8 / stream.BlockAlign * stream.BlockAlign;
    long long sum = 0;
    // The cursor advances without waiting for real time, so the loop runs as fast as decoding
    // allows.
    while (RefillSoundStream(&stream, cursor, cursor, 1, &io) == SOUNDSTREAM_KEEP_PLAYING) {
        cursor = (cursor + step) % stream.RingSize;
        sum += ring.Memory[(size_t)cursor];
    }
    *checksum = sum;
    // The converter was set up on the source, so it is closed first.
    CloseSoundConv(&ring.Conv);
    CloseSource(&source);
    return SoundStreamTotalBytes(&stream);
}

// The service step timed from inside: the refills of every stream, under the sound lock.
void (*ServiceStep)(void);
LONGLONG ServiceTicks;
volatile LONG ServiceCalls;
// Takes the hook's place and calls the saved step, which must be set before the hook is replaced.
// It measures elapsed time, so any wait inside the step counts too.
void TimedServiceStep(void)
{
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    ServiceStep();
    QueryPerformanceCounter(&end);
    ServiceTicks += end.QuadPart - start.QuadPart;
    ServiceCalls++;
}

double ProcessMilliseconds(void)
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    // FILETIME counts units of 100 ns in two halves; joined and summed, 10000 of them make a
    // millisecond.
    ULARGE_INTEGER k, u;
    k.LowPart = kernel.dwLowDateTime;
    k.HighPart = kernel.dwHighDateTime;
    u.LowPart = user.dwLowDateTime;
    u.HighPart = user.dwHighDateTime;
    return (double)(k.QuadPart + u.QuadPart) / 10000.0;
}

// Processor milliseconds per second of the process while it pumps its window for two seconds.
double LoadWhilePumping(void)
{
    const double start = ProcessMilliseconds();
    const DWORD begin = GetTickCount();
    // The unsigned difference stays right even if the tick count wraps to zero during the wait.
    while (GetTickCount() - begin < 2000) {
        ProcessWindowMessages();
        Sleep(10);
    }
    return (ProcessMilliseconds() - start) / 2.0;
}

} // namespace

int main()
{
    LoadSystemApis();
    const std::vector<unsigned char> file = EncodeVorbis(20, 44100);
    std::vector<unsigned char> bare;
    long long bytes = 0, checksum = 0, streamed = 0;
    // Alternating, so that both meet the same state of the machine; the best of each counts.
    double bareNs = 1e30, streamNs = 1e30;
    for (int round = 0; round < 6; round++) {
        const double b = NanosecondsPerOperation(1, [&](int) { bytes = BareDecode(file, bare); });
        const double s = NanosecondsPerOperation(1, [&](int) { streamed = StreamDecode(file, &checksum); });
        if (b < bareNs) bareNs = b;
        if (s < streamNs) streamNs = s;
    }
    printf("Vorbis file of 20 s: %zu bytes, %lld PCM bytes (stream %lld)\n", file.size(), bytes, streamed);
    Report("stream refill (20 s)", streamNs, "bare ov_read", bareNs);
    // Below 1 means the stream is slower: 100 ms bare against 125 ms streamed prints 0.80x.
    printf("stream speed: %.2fx of bare ov_read\n", bareNs / streamNs);

    ChangeWindowMode(TRUE);
    SetKeepRunningWhileInactive(1);
    // The decode results are already printed, so a failed start still ends with success.
    if (InitializeLibrary() != 0) {
        printf("no library start: the service benchmark is skipped\n");
        return 0;
    }
    ServiceStep = SoundHandleHooks.ServiceStep;
    if (ServiceStep != nullptr) SoundHandleHooks.ServiceStep = TimedServiceStep;
    // Measured with the timing hook already in place and before any sound is loaded, so the
    // streams are what differs in the second measurement.
    const double idle = LoadWhilePumping();
    SetSoundDataType(SOUND_LOAD_ENCODED);
    std::vector<int> handles;
    for (int i = 0; i < 32; i++) {
        const int handle = LoadSoundMemory(file.data(), (int)file.size(), 1);
        // Only handles that really started are counted, so the printed number of streams may be
        // below 32.
        if (handle >= 0 && PlaySoundHandle(handle, PLAYKIND_LOOP, 1) == 0) handles.push_back(handle);
    }
    // Cleared after loading, so that the totals cover the pumping below and not the start of the
    // streams.
    ServiceTicks = 0;
    ServiceCalls = 0;
    const double playing = LoadWhilePumping();
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // Ticks become milliseconds and are halved for the two seconds of pumping: 400000 ticks at 10
    // MHz are 40 ms, printed as 20 ms per second. The 2.0 must follow the duration in
    // LoadWhilePumping.
    printf("service step: %.2f ms per wall-clock second for %zu streams (%ld passes, %.3f ms each)\n",
           (double)ServiceTicks * 1000.0 / (double)frequency.QuadPart / 2.0, handles.size(), (long)ServiceCalls,
           ServiceCalls > 0 ? (double)ServiceTicks * 1000.0 / (double)frequency.QuadPart / ServiceCalls : 0.0);
    // The whole process, the output's own mixing included (the test machine's sink is not paced).
    printf("process time: %zu Vorbis streams playing %.1f ms/s, none %.1f ms/s (output %s)\n", handles.size(),
           playing, idle, GetSoundOutputMode() == QV_SOUND_OUTPUT_DIRECTSOUND ? "DirectSound" : "XAudio2");
    DeleteAllSoundHandles();
    SoundHandleHooks.ServiceStep = ServiceStep;
    TerminateLibrary();
    return 0;
}
