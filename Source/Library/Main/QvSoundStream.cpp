// QvSoundStream: the ring of a streaming sound.
//
// Every count of the ring is kept as bytes written and bytes still ahead of the cursor rather
// than as ring offsets, so that "the cursor has passed the data's end" and "a loop's first byte
// has been played" are plain comparisons that no wrap-around can confuse, and an underrun (a
// cursor that overtook the writing) is seen as such instead of as almost a second still buffered.
#include "QvSoundStream.h"

#include <cstring>

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

static int WholeBlocks(const SOUNDSTREAM *stream, int64_t bytes)
{
    if (bytes <= 0) return 0;
    return (int)(bytes - bytes % stream->BlockAlign);
}

static int EighthSecond(const SOUNDSTREAM *stream) { return WholeBlocks(stream, stream->BytesPerSecond / 8); }
static int ThreeQuarters(const SOUNDSTREAM *stream)
{
    return WholeBlocks(stream, (int64_t)stream->BytesPerSecond * 3 / 4);
}
// The most the ring ever holds unplayed: three quarters and the eighth written on top of them.
static int MostAhead(const SOUNDSTREAM *stream)
{
    return WholeBlocks(stream, (int64_t)stream->BytesPerSecond * 7 / 8);
}

// Where the piece's byte lies on the time line: the pieces before it, then the byte.
static int64_t TimeOfItemByte(const SOUNDSTREAM *stream, int item, int64_t offset)
{
    int64_t time = offset;
    for (int i = 0; i < item && i < stream->ItemCount; i++) time += stream->Items[i].Size;
    return time;
}

static void AddMark(SOUNDSTREAM *stream, int64_t ring, int64_t time)
{
    // Full: the newest mark moves on, so that the sound goes on and only the time gets coarser.
    if (stream->MarkCount == SOUNDSTREAM_MAX_MARKS) stream->MarkCount--;
    stream->Marks[stream->MarkCount].Ring = ring;
    stream->Marks[stream->MarkCount].Time = time;
    stream->MarkCount++;
}

// The ring bytes written, those of a write still in progress included.
static int64_t WrittenSoFar(const SOUNDSTREAM *stream) { return stream->Written + stream->Writing; }

static int64_t PlayedRingBytes(const SOUNDSTREAM *stream) { return stream->Written - stream->Ahead; }

// Drops the marks the cursor has passed and places the time line under the cursor.
static void UpdatePlayedTime(SOUNDSTREAM *stream)
{
    if (stream->MarkCount == 0) return;
    int64_t played = PlayedRingBytes(stream);
    if (stream->EndReached && played > stream->DataEnd) played = stream->DataEnd;
    int passed = 0;
    while (passed + 1 < stream->MarkCount && stream->Marks[passed + 1].Ring <= played) passed++;
    if (passed > 0) {
        memmove(&stream->Marks[0], &stream->Marks[passed],
                sizeof(SOUNDSTREAM_MARK) * (size_t)(stream->MarkCount - passed));
        stream->MarkCount -= passed;
    }
    int64_t time = stream->Marks[0].Time + (played - stream->Marks[0].Ring);
    stream->PlayedTime = time < 0 ? 0 : time;
}

static void SeekCurrentItem(SOUNDSTREAM *stream, const SOUNDSTREAM_IO *io)
{
    io->Seek(io->Context, stream->CurrentItem, stream->ItemOffset / stream->BlockAlign);
}

// No more data for a play that does not loop: silence follows and the cursor is awaited.
static int FinishData(SOUNDSTREAM *stream)
{
    stream->EndReached = 1;
    stream->DataEnd = WrittenSoFar(stream);
    return 0;
}

// The current piece has no more for this play: the next play, the next piece, the first piece of
// a looping play, or the end. 1 when data follows, 0 at the end of the data.
static int NextStreamItem(SOUNDSTREAM *stream, const SOUNDSTREAM_IO *io)
{
    const SOUNDSTREAM_ITEM *item = &stream->Items[stream->CurrentItem];
    if (item->LoopCount == SOUNDSTREAM_LOOP_ENDLESS) {
        // A loop that delivered nothing would come round again at once, for ever.
        if (stream->SinceLoop == 0) return FinishData(stream);
        stream->ItemOffset = item->LoopStart * stream->BlockAlign;
        AddMark(stream, WrittenSoFar(stream), TimeOfItemByte(stream, stream->CurrentItem, stream->ItemOffset));
        stream->SinceLoop = 0;
    } else if (++stream->Plays > item->LoopCount) {
        stream->Plays = 0;
        stream->ItemOffset = 0;
        if (stream->CurrentItem + 1 < stream->ItemCount) {
            stream->CurrentItem++;
        } else {
            stream->Ended = 1;
            if (!stream->LoopPlay || stream->SinceLoop == 0) return FinishData(stream);
            stream->CurrentItem = 0;
            AddMark(stream, WrittenSoFar(stream), 0);
            stream->SinceLoop = 0;
        }
    } else {
        stream->ItemOffset = 0;
    }
    SeekCurrentItem(stream, io);
    return 1;
}

// At most bytes of the current piece into dst, stopping at its loop end.
static int ReadItem(SOUNDSTREAM *stream, const SOUNDSTREAM_IO *io, unsigned char *dst, int bytes)
{
    const SOUNDSTREAM_ITEM *item = &stream->Items[stream->CurrentItem];
    if (item->LoopEnd >= 0) {
        const int64_t left = item->LoopEnd * stream->BlockAlign - stream->ItemOffset;
        if (left <= 0) return 0;
        if (left < bytes) bytes = (int)left;
    }
    bytes = WholeBlocks(stream, bytes);
    int got = 0;
    // A converter may hand out part of a frame; the rest of it follows, unless the piece ends
    // there (a last frame cut short is dropped).
    do {
        const int more = io->Read(io->Context, stream->CurrentItem, dst + got, bytes - got);
        if (more <= 0 || more > bytes - got) break;
        got += more;
    } while (got % stream->BlockAlign != 0);
    return WholeBlocks(stream, got);
}

// Copies the pieces' PCM into one contiguous part of the locked ring. The bytes written.
static int FillPart(SOUNDSTREAM *stream, const SOUNDSTREAM_IO *io, unsigned char *dst, int bytes)
{
    int written = 0;
    while (written < bytes && !stream->EndReached) {
        const int got = ReadItem(stream, io, dst + written, bytes - written);
        if (got == 0) {
            if (!NextStreamItem(stream, io)) break;
            continue;
        }
        stream->ItemOffset += got;
        stream->SinceLoop += got;
        stream->Writing += got;
        written += got;
    }
    return written;
}

static void AdvanceWrite(SOUNDSTREAM *stream, int bytes)
{
    stream->WritePosition = (int)(((int64_t)stream->WritePosition + bytes) % stream->RingSize);
    stream->Written += bytes;
    stream->Ahead += bytes;
}

static int LockRing(SOUNDSTREAM *stream, const SOUNDSTREAM_IO *io, int bytes, unsigned char **part1,
                    int *size1, unsigned char **part2, int *size2)
{
    void *first = nullptr, *second = nullptr;
    *size1 = 0;
    *size2 = 0;
    if (io->Lock(io->Context, stream->WritePosition, bytes, &first, size1, &second, size2) != 0) return -1;
    *part1 = static_cast<unsigned char *>(first);
    *part2 = static_cast<unsigned char *>(second);
    if (*part1 == nullptr || *size1 < 0) *size1 = 0;
    if (*part2 == nullptr || *size2 < 0) *size2 = 0;
    return 0;
}

static int WriteSilence(SOUNDSTREAM *stream, const SOUNDSTREAM_IO *io, int bytes)
{
    bytes = WholeBlocks(stream, bytes);
    if (bytes == 0) return 0;
    unsigned char *part1, *part2;
    int size1, size2;
    if (LockRing(stream, io, bytes, &part1, &size1, &part2, &size2) != 0) return -1;
    // Unsigned 8-bit samples are silent at 128, signed wider ones at 0.
    const int silence = stream->BitsPerSample == 8 ? 0x80 : 0;
    if (size1 > 0) memset(part1, silence, (size_t)size1);
    if (size2 > 0) memset(part2, silence, (size_t)size2);
    io->Unlock(io->Context, part1, size1, part2, size2);
    AdvanceWrite(stream, WholeBlocks(stream, (int64_t)size1 + size2));
    return 0;
}

// The ring bytes to write now: the first fill, or while playing what keeps the lead between three
// eighths and three quarters of a second. Never more than leaves 7/8 s ahead of the cursor.
static int BytesToWrite(const SOUNDSTREAM *stream, int playing)
{
    int bytes;
    if (!playing) {
        if (stream->Filled) return 0;
        bytes = ThreeQuarters(stream);
    } else {
        if (stream->Ahead > ThreeQuarters(stream)) return 0;
        // The lead in 1/512 s: from 3/8 s (192) on an eighth is added, below it is topped up.
        const int64_t lead = (int64_t)stream->Ahead * 512 / stream->BytesPerSecond;
        if (lead >= 192) {
            bytes = EighthSecond(stream);
        } else {
            bytes = WholeBlocks(stream, (192 - lead) * stream->BytesPerSecond / 512);
        }
    }
    const int room = MostAhead(stream) - stream->Ahead;
    if (bytes > room) bytes = WholeBlocks(stream, room);
    return bytes;
}

// The data bytes written, or -1 when the ring cannot be locked.
static int WriteData(SOUNDSTREAM *stream, const SOUNDSTREAM_IO *io, int bytes)
{
    unsigned char *part1, *part2;
    int size1, size2;
    if (LockRing(stream, io, bytes, &part1, &size1, &part2, &size2) != 0) return -1;
    stream->Writing = 0;
    int written = FillPart(stream, io, part1, WholeBlocks(stream, size1));
    if (written == WholeBlocks(stream, size1) && size2 > 0) {
        written += FillPart(stream, io, part2, WholeBlocks(stream, size2));
    }
    io->Unlock(io->Context, part1, size1, part2, size2);
    stream->Writing = 0;
    AdvanceWrite(stream, written);
    return written;
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int InitializeSoundStream(SOUNDSTREAM *stream, int rate, int blockAlign, int bitsPerSample)
{
    memset(stream, 0, sizeof(*stream));
    if (rate < SOUNDSTREAM_MIN_RATE || rate > SOUNDSTREAM_MAX_RATE) return -1;
    if (bitsPerSample != 8 && bitsPerSample != 16 && bitsPerSample != 24 && bitsPerSample != 32) return -1;
    if (blockAlign < 1 || blockAlign > 64 || blockAlign % (bitsPerSample / 8) != 0) return -1;
    stream->Rate = rate;
    stream->BlockAlign = blockAlign;
    stream->BitsPerSample = bitsPerSample;
    stream->BytesPerSecond = rate * blockAlign;
    stream->RingSize = stream->BytesPerSecond;
    return 0;
}

int AddSoundStreamItem(SOUNDSTREAM *stream, int loopCount, int64_t size)
{
    if (stream->ItemCount >= SOUNDSTREAM_MAX_ITEMS) return -1;
    if (loopCount < SOUNDSTREAM_LOOP_ENDLESS || loopCount > SOUNDSTREAM_MAX_LOOP_COUNT) return -1;
    SOUNDSTREAM_ITEM *item = &stream->Items[stream->ItemCount];
    item->LoopCount = loopCount;
    item->LoopStart = 0;
    item->LoopEnd = -1;
    item->Size = size < 0 ? 0 : size;
    return stream->ItemCount++;
}

void RewindSoundStream(SOUNDSTREAM *stream)
{
    stream->CurrentItem = 0;
    stream->Plays = 0;
    stream->ItemOffset = 0;
    stream->SinceLoop = 0;
    stream->Started = 0;
    stream->Filled = 0;
    stream->Ahead = 0;
    stream->Written = 0;
    stream->Ended = 0;
    stream->EndReached = 0;
    stream->DataEnd = 0;
    stream->MarkCount = 0;
    stream->PlayedTime = 0;
}

int PrepareSoundStream(SOUNDSTREAM *stream, const SOUNDSTREAM_IO *io)
{
    if (stream->Started || stream->ItemCount == 0 || stream->RingSize == 0) return 0;
    stream->WritePosition = 0;
    stream->LastCursor = 0;
    stream->Written = 0;
    stream->Ahead = 0;
    stream->Filled = 0;
    stream->EndReached = 0;
    stream->DataEnd = 0;
    stream->SinceLoop = 0;
    stream->MarkCount = 0;
    AddMark(stream, 0, TimeOfItemByte(stream, stream->CurrentItem, stream->ItemOffset));
    stream->PlayedTime = stream->Marks[0].Time;
    stream->Started = 1;
    SeekCurrentItem(stream, io);
    return RefillSoundStream(stream, 0, 0, 0, io) < 0 ? -1 : 0;
}

void UpdateSoundStreamCursor(SOUNDSTREAM *stream, int playCursor, int writeCursor)
{
    if (!stream->Started || stream->RingSize == 0) return;
    const int ring = stream->RingSize;
    playCursor = ((playCursor % ring) + ring) % ring;
    const int moved = ((playCursor - stream->LastCursor) % ring + ring) % ring;
    stream->LastCursor = playCursor;
    if (moved <= stream->Ahead) {
        stream->Ahead -= moved;
    } else {
        // The cursor played past the written bytes. Writing goes on where the device lets it,
        // and the old bytes between the cursor and there count as played filler.
        stream->Underruns++;
        stream->Ahead = 0;
        UpdatePlayedTime(stream);
        const int64_t time = stream->PlayedTime;
        writeCursor = ((writeCursor % ring) + ring) % ring;
        const int gap = WholeBlocks(stream, ((writeCursor - playCursor) % ring + ring) % ring);
        stream->WritePosition = (playCursor + gap) % ring;
        stream->WritePosition -= stream->WritePosition % stream->BlockAlign;
        stream->Written += gap;
        stream->Ahead = gap;
        if (!stream->EndReached) AddMark(stream, stream->Written, time);
    }
    UpdatePlayedTime(stream);
}

int RefillSoundStream(SOUNDSTREAM *stream, int playCursor, int writeCursor, int playing,
                      const SOUNDSTREAM_IO *io)
{
    if (!stream->Started) return SOUNDSTREAM_KEEP_PLAYING;
    UpdateSoundStreamCursor(stream, playCursor, writeCursor);
    if (stream->EndReached) {
        if (PlayedRingBytes(stream) >= stream->DataEnd) {
            RewindSoundStream(stream);
            return SOUNDSTREAM_STOP_BUFFER;
        }
        // Silence keeps the lead data would have, so that the cursor meets no stale bytes
        // before the stop.
        if (playing && WriteSilence(stream, io, BytesToWrite(stream, 1)) != 0) return -1;
        return SOUNDSTREAM_KEEP_PLAYING;
    }
    const int bytes = BytesToWrite(stream, playing);
    stream->Filled = 1;
    if (bytes == 0) return SOUNDSTREAM_KEEP_PLAYING;
    const int written = WriteData(stream, io, bytes);
    if (written < 0) return -1;
    if (stream->EndReached) {
        // The data ended: silence makes up the planned bytes, an eighth of a second at least.
        int silence = bytes - written > EighthSecond(stream) ? bytes - written : EighthSecond(stream);
        const int room = MostAhead(stream) - stream->Ahead;
        if (silence > room) silence = room;
        if (WriteSilence(stream, io, silence) != 0) return -1;
    }
    return SOUNDSTREAM_KEEP_PLAYING;
}

int64_t SoundStreamPlayedBytes(const SOUNDSTREAM *stream)
{
    const int64_t total = SoundStreamTotalBytes(stream);
    return stream->PlayedTime > total ? total : stream->PlayedTime;
}

int64_t SoundStreamTotalBytes(const SOUNDSTREAM *stream)
{
    int64_t total = 0;
    for (int i = 0; i < stream->ItemCount; i++) total += stream->Items[i].Size;
    return total;
}
