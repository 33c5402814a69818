// QvRingBuffer: byte queues that grow on demand.
//
// Positions and sizes are ints, as the network layer keeps them; every sum that could pass
// INT_MAX is taken in 64 bits first.
#include "QvRingBuffer.h"

#include <climits>
#include <cstring>

#include "QvLog.h"
#include "QvMemory.h"

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

static void ClearRing(RING_BUFFER *ring)
{
    ring->Data = nullptr;
    ring->Start = 0;
    ring->End = 0;
    ring->DataSize = 0;
    ring->Capacity = 0;
}

// Copies count bytes out of the buffer from position at, wrapping at the capacity.
static void CopyOut(const RING_BUFFER *ring, int at, unsigned char *dst, int count)
{
    // Example: with Capacity 10, at 8 and count 5, first is 2, so the bytes at 8 and 9 are copied
    // and the remaining 3 come from offset 0.
    int first = ring->Capacity - at < count ? ring->Capacity - at : count;
    memcpy(dst, ring->Data + at, (size_t)first);
    if (count > first) memcpy(dst + first, ring->Data, (size_t)(count - first));
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

void RingBufferNormalise(RING_BUFFER *ring)
{
    if (ring->Start == ring->Capacity) ring->Start = 0;
    if (ring->End == ring->Capacity) ring->End = 0;
}

int RingBufferGet(RING_BUFFER *ring, void *dst, int count, int peek)
{
    // DataSize, not the positions, tells a full buffer from an empty one: Start equals End in both
    // cases.
    if (count < 0 || ring->DataSize < count) return -1;
    if (count == 0) return 0;
    RingBufferNormalise(ring);
    CopyOut(ring, ring->Start, static_cast<unsigned char *>(dst), count);
    // A peek leaves before Start and DataSize move, so the next get sees the same bytes.
    if (peek) return 0;
    // Start + count may pass the capacity once: the read wrapped.
    ring->Start = ring->Capacity - ring->Start < count ? count - (ring->Capacity - ring->Start)
                                                        : ring->Start + count;
    ring->DataSize -= count;
    return 0;
}

int RingBufferReserve(RING_BUFFER *ring, int extra)
{
    RingBufferNormalise(ring);
    const long long needed = (long long)ring->DataSize + extra;
    if (extra < 0 || needed > INT_MAX) {
        WriteLogFormat("リングバッファに確保できないサイズです(追加サイズ %d byte)", extra);
        return -1;
    }
    // Reserving 0 bytes on a buffer that owns no memory also ends here, with Data still null.
    if (ring->Capacity >= needed) return 0;

    // Example: 1000 stored bytes and extra 500 give 500 + 1500 + 1000 = 3000. Cutting to INT_MAX
    // still leaves enough room, because needed was checked against INT_MAX above.
    long long grown = (long long)extra + ring->DataSize * 3LL / 2 + 1000;
    const int capacity = grown > INT_MAX ? INT_MAX : (int)grown;
    unsigned char *data = static_cast<unsigned char *>(MemAlloc(capacity, __FILE__, __LINE__));
    if (data == nullptr) {
        RingBufferRelease(ring);
        WriteLogFormat("リングバッファの再確保に失敗しました(確保しようとしたサイズ %d byte)", capacity);
        return -1;
    }
    // The old block must be read before it is freed. The copy unrolls a wrapped queue into one run
    // from 0, which is why End becomes DataSize; a buffer with nothing stored may have no block to
    // read.
    if (ring->DataSize > 0) CopyOut(ring, ring->Start, data, ring->DataSize);
    MemFree(ring->Data);
    ring->Data = data;
    ring->Start = 0;
    ring->End = ring->DataSize;
    ring->Capacity = capacity;
    return 0;
}

int RingBufferPut(RING_BUFFER *ring, const void *src, int count)
{
    if (RingBufferReserve(ring, count) != 0) return -1;
    if (count == 0) return 0;
    const unsigned char *bytes = static_cast<const unsigned char *>(src);
    // The reserve guarantees count free bytes, so a second piece written from offset 0 ends at or
    // before Start.
    int first = ring->Capacity - ring->End < count ? ring->Capacity - ring->End : count;
    memcpy(ring->Data + ring->End, bytes, (size_t)first);
    if (count > first) memcpy(ring->Data, bytes + first, (size_t)(count - first));
    // With Capacity 10 and End 8, 2 bytes leave End at 10, which the next normalisation turns into
    // 0, while 5 bytes wrap and leave it at 3.
    ring->End = count > first ? count - first : ring->End + count;
    ring->DataSize += count;
    return 0;
}

void RingBufferRelease(RING_BUFFER *ring)
{
    MemFree(ring->Data);
    ClearRing(ring);
}
