// QvRingBuffer: byte queues that grow on demand.
//
// Owns RING_BUFFER, a queue of bytes in one block that wraps at its capacity and is reallocated,
// larger, when a writer needs more room. Uses the tracked heap (QvMemory) and the log.
#ifndef QV_RING_BUFFER_H
#define QV_RING_BUFFER_H

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

// All fields 0: an empty buffer that owns no memory. The stored bytes run from Start, wrapping at
// Capacity, for DataSize bytes; End = (Start + DataSize) modulo Capacity. Start or End may equal
// Capacity, which means 0.
struct RING_BUFFER {
    unsigned char *Data;    // from MemAlloc, owned by the buffer
    int Start;              // read position
    int End;                // write position
    int DataSize;           // bytes stored
    int Capacity;           // bytes allocated
};

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

// Takes count bytes from the front into dst; with peek set they stay in the buffer. 0, or -1 (and
// nothing changed) when fewer than count bytes are stored or count is negative.
int RingBufferGet(RING_BUFFER *ring, void *dst, int count, int peek);

// Makes room for extra more bytes, growing to extra + DataSize x 3 / 2 + 1000 bytes (at most
// INT_MAX) when the capacity is too small; the stored bytes then start at 0. 0 on success. -1 when
// the allocation fails: the data is freed, all fields cleared, and the size attempted logged. -1
// also, the buffer unchanged, when extra is negative or DataSize + extra exceeds INT_MAX.
int RingBufferReserve(RING_BUFFER *ring, int extra);

// Appends count bytes of src: reserves room, copies in at most two pieces around the wrap, then
// advances End and DataSize. 0, or -1 as RingBufferReserve.
int RingBufferPut(RING_BUFFER *ring, const void *src, int count);

// A Start or End equal to the capacity becomes 0.
void RingBufferNormalise(RING_BUFFER *ring);

// Frees the data (if any) and clears all fields.
void RingBufferRelease(RING_BUFFER *ring);

#endif
