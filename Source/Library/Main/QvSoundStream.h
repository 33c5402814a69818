// QvSoundStream: the ring of a streaming sound.
//
// Owns SOUNDSTREAM, the bookkeeping of a one-second ring of PCM that is fed from up to three
// pieces of stream data with their loop counts: where the next bytes go, how far the play cursor
// has come, which piece and which play of it delivers next, where a loop begins on the sound's
// time line, and when the data has been played out. The PCM itself comes from the caller's
// SOUNDSTREAM_IO (converters under the sound handles, a plain array in the tests), and so does the
// ring's memory (a play buffer's lock). Platform-free: no device, no lock, no allocation; the
// caller holds the sound lock around every call.
#ifndef QV_SOUND_STREAM_H
#define QV_SOUND_STREAM_H

#include <cstdint>

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

enum {
    SOUNDSTREAM_MAX_ITEMS = 3,
    // Loop marks waiting for the play cursor: where on the ring the sound's time line jumps back.
    // More loops than this between two refills (pieces of a few milliseconds looping endlessly)
    // still play; only the play time between the oldest marks gets coarser.
    SOUNDSTREAM_MAX_MARKS = 32,
    // The loop count that plays a piece for ever.
    SOUNDSTREAM_LOOP_ENDLESS = -1,
    SOUNDSTREAM_MAX_LOOP_COUNT = 127,
    // The play rates a ring accepts, in Hz.
    SOUNDSTREAM_MIN_RATE = 100,
    SOUNDSTREAM_MAX_RATE = 384000,
};

// What RefillSoundStream asks of its caller.
enum {
    SOUNDSTREAM_KEEP_PLAYING = 0,
    // The data has been played out: stop the ring's play buffer. The stream is rewound already.
    SOUNDSTREAM_STOP_BUFFER = 1,
};

// One piece of stream data.
struct SOUNDSTREAM_ITEM {
    int LoopCount;        // plays = LoopCount + 1; SOUNDSTREAM_LOOP_ENDLESS: for ever
    int64_t LoopStart;    // sample frame where an endless loop starts again (0)
    int64_t LoopEnd;      // sample frame where a play of the piece ends, -1 = its end
    int64_t Size;         // PCM bytes of the piece, for the time line
};

// Where the PCM comes from and where it goes. Read and Seek name the piece by its index.
struct SOUNDSTREAM_IO {
    void *Context;
    // At most bytes bytes of the piece's PCM from its current position: the count delivered, 0 (or
    // less) when the piece has no more.
    int (*Read)(void *context, int item, void *buffer, int bytes);
    // Puts the piece's position at a sample frame. 0, or -1 (the reads then tell the rest).
    int (*Seek)(void *context, int item, int64_t frame);
    // The ring bytes from offset for bytes bytes, which may run past the ring's end: the second
    // part then starts at the ring's beginning (null and 0 when there is none). 0 or -1.
    int (*Lock)(void *context, int offset, int bytes, void **part1, int *size1, void **part2,
                int *size2);
    int (*Unlock)(void *context, void *part1, int size1, void *part2, int size2);
};

// A point of the ring's byte count where the sound's time line goes on at Time.
struct SOUNDSTREAM_MARK {
    int64_t Ring;    // ring bytes written before the point (SOUNDSTREAM::Written)
    int64_t Time;    // the time line's byte there
};

// One stream. All fields 0 before InitializeSoundStream. "Ring bytes" count every byte written
// into the ring since the stream was prepared, silence included, never wrapping.
struct SOUNDSTREAM {
    // The format and the ring.
    int Rate;
    int BlockAlign;
    int BitsPerSample;
    int BytesPerSecond;    // Rate x BlockAlign
    int RingSize;          // one second of PCM
    // The pieces.
    int ItemCount;
    SOUNDSTREAM_ITEM Items[SOUNDSTREAM_MAX_ITEMS];
    int LoopPlay;          // 1: after the last piece the first comes again (PLAYKIND_LOOP)
    // Reading.
    int CurrentItem;
    int Plays;             // plays of the current piece finished
    int64_t ItemOffset;    // PCM bytes taken from the current play of the current piece
    int64_t SinceLoop;     // PCM bytes written since the last loop back (0: a loop of nothing)
    // The ring.
    int Started;           // prepared and not played out since
    int Filled;            // the first fill after the preparation is done
    int WritePosition;     // ring offset of the next byte
    int LastCursor;        // the play cursor at the last update
    int64_t Written;       // ring bytes written
    int Writing;           // bytes put into the ring by the write in progress
    int Ahead;             // ring bytes written and not played yet (never above 7/8 s)
    int Underruns;         // times the cursor had overtaken the written bytes
    // The end.
    int Ended;             // the last piece has delivered its last byte at least once
    int EndReached;        // a play that does not loop has no more data: silence follows
    int64_t DataEnd;       // ring bytes up to the data's end
    // The time line.
    SOUNDSTREAM_MARK Marks[SOUNDSTREAM_MAX_MARKS];    // Marks[0] has been passed, the rest not yet
    int MarkCount;
    int64_t PlayedTime;    // the time line's byte the cursor is at
};

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

// Clears the stream for PCM of this rate, block align and sample size. 0; -1 for a rate outside
// SOUNDSTREAM_MIN_RATE to SOUNDSTREAM_MAX_RATE, a block align outside 1 to 64 or not a whole
// number of samples, or a sample size other than 8, 16, 24 or 32 bits.
int InitializeSoundStream(SOUNDSTREAM *stream, int rate, int blockAlign, int bitsPerSample);
// Adds a piece of size PCM bytes: its index, or -1 when three are there already or the loop count
// is outside -1 to 127.
int AddSoundStreamItem(SOUNDSTREAM *stream, int loopCount, int64_t size);

// Back to the first piece's beginning; the next play prepares the ring again.
void RewindSoundStream(SOUNDSTREAM *stream);
// Fills the first three quarters of a second from ring offset 0, the cursor at 0 (the caller has
// put its buffer there), and marks the stream started. Does nothing when it is started already.
// 0, or -1 when the ring cannot be locked.
int PrepareSoundStream(SOUNDSTREAM *stream, const SOUNDSTREAM_IO *io);
// Counts what the play cursor (a ring offset) has passed since the last call, and with writeCursor
// (the first offset the device lets the caller write, the play cursor where there is no such
// thing) takes up writing after an underrun.
void UpdateSoundStreamCursor(SOUNDSTREAM *stream, int playCursor, int writeCursor);
// One refill: the cursor update, then while playing whatever keeps between three eighths and three
// quarters of a second ahead of the cursor, silence after the end, and the end's stop once the
// cursor has passed the data. Not playing, only the first fill after the preparation writes.
// SOUNDSTREAM_KEEP_PLAYING or SOUNDSTREAM_STOP_BUFFER; -1 when the ring cannot be locked.
int RefillSoundStream(SOUNDSTREAM *stream, int playCursor, int writeCursor, int playing,
                      const SOUNDSTREAM_IO *io);

// The byte of the time line being played (all pieces after each other; a loop back goes to its
// start again), and the time line's length (the pieces' sizes added).
int64_t SoundStreamPlayedBytes(const SOUNDSTREAM *stream);
int64_t SoundStreamTotalBytes(const SOUNDSTREAM *stream);

#endif
