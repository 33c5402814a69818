// The stream ring against a model player: a cursor that moves by random steps over a plain ring,
// taking every byte it passes. Whatever the steps, the bytes taken must be the pieces in their
// order and loop counts, every lock must leave unplayed bytes alone, the end must stop the buffer
// only after the last data byte, and the play time must follow the time line.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "QvSoundStream.h"

namespace {

// Never a byte of a piece nor silence.
const unsigned char Poison = 0xEE;

// A piece of PCM whose every byte tells the piece and its place in it (1 to 147).
std::vector<unsigned char> Piece(int index, int bytes)
{
    std::vector<unsigned char> data((size_t)bytes);
    for (int i = 0; i < bytes; i++) data[(size_t)i] = (unsigned char)(1 + index * 50 + (i * 7 + i / 253) % 47);
    return data;
}

// The ring's memory, the pieces behind the converters, and the player.
struct Harness {
    SOUNDSTREAM Stream = {};
    SOUNDSTREAM_IO Io = {};
    std::vector<std::vector<unsigned char>> Pieces;
    std::vector<size_t> Position;           // per piece, as a converter's position
    std::vector<unsigned char> Ring;
    std::vector<char> Pending;              // written and not yet passed by the cursor
    std::vector<char> ThisCall;             // locked in the current call of the stream
    int Cursor = 0;
    std::vector<unsigned char> Taken;       // what the cursor passed that was written for it
    long long StaleTaken = 0;               // bytes passed that nobody wrote since
    int LockedOffset = -1, LockedBytes = 0;
    std::string Fault;
    int ReadLimit = 0;                      // >0: a converter delivers at most this per read

    explicit Harness(int rate, int blockAlign, int bits)
    {
        EXPECT_EQ(InitializeSoundStream(&Stream, rate, blockAlign, bits), 0);
        Ring.assign((size_t)Stream.RingSize, 0xEE);
        Pending.assign((size_t)Stream.RingSize, 0);
        Io.Context = this;
        Io.Read = [](void *c, int item, void *buffer, int bytes) {
            Harness *h = static_cast<Harness *>(c);
            const std::vector<unsigned char> &piece = h->Pieces[(size_t)item];
            size_t &at = h->Position[(size_t)item];
            int n = (int)std::min<size_t>((size_t)bytes, piece.size() - std::min(at, piece.size()));
            if (h->ReadLimit > 0 && n > h->ReadLimit) n = h->ReadLimit;
            if (n > 0) memcpy(buffer, piece.data() + at, (size_t)n);
            at += (size_t)n;
            return n;
        };
        Io.Seek = [](void *c, int item, int64_t frame) {
            Harness *h = static_cast<Harness *>(c);
            h->Position[(size_t)item] = (size_t)(frame * h->Stream.BlockAlign);
            return 0;
        };
        Io.Lock = [](void *c, int offset, int bytes, void **p1, int *s1, void **p2, int *s2) {
            return static_cast<Harness *>(c)->Lock(offset, bytes, p1, s1, p2, s2);
        };
        Io.Unlock = [](void *c, void *p1, int s1, void *p2, int s2) {
            return static_cast<Harness *>(c)->Unlock(p1, s1, p2, s2);
        };
    }

    void Add(int loopCount, const std::vector<unsigned char> &piece)
    {
        Pieces.push_back(piece);
        Position.push_back(0);
        ASSERT_GE(AddSoundStreamItem(&Stream, loopCount, (int64_t)piece.size()), 0);
    }

    int Lock(int offset, int bytes, void **p1, int *s1, void **p2, int *s2)
    {
        const int ring = Stream.RingSize;
        if (offset < 0 || offset >= ring || bytes <= 0 || bytes > ring) {
            Fault = "lock out of range " + std::to_string(offset) + "+" + std::to_string(bytes);
            return -1;
        }
        EndCall();
        for (int i = 0; i < bytes; i++) {
            if (Pending[(size_t)((offset + i) % ring)]) {
                Fault = "lock over unplayed byte at " + std::to_string((offset + i) % ring);
                return -1;
            }
        }
        // What a device leaves in a locked range: anything. Bytes still holding it at the unlock
        // were not written.
        for (int i = 0; i < bytes; i++) Ring[(size_t)((offset + i) % ring)] = Poison;
        LockedOffset = offset;
        LockedBytes = bytes;
        *p1 = Ring.data() + offset;
        *s1 = std::min(bytes, ring - offset);
        *p2 = bytes > *s1 ? Ring.data() : nullptr;
        *s2 = bytes - *s1;
        return 0;
    }

    int Unlock(void *, int, void *, int)
    {
        for (int i = 0; i < LockedBytes; i++) {
            const size_t at = (size_t)((LockedOffset + i) % Stream.RingSize);
            Pending[at] = Ring[at] != Poison;
            ThisCall[at] = 1;
        }
        LockedOffset = -1;
        return 0;
    }

    void Step(int bytes)
    {
        for (int i = 0; i < bytes; i++) {
            const size_t at = (size_t)Cursor;
            if (Pending[at]) {
                Taken.push_back(Ring[at]);
                Pending[at] = 0;
            } else {
                StaleTaken++;
            }
            Cursor = (Cursor + 1) % Stream.RingSize;
        }
    }

    int Refill(int playing, int writeGap = 0)
    {
        BeginCall();
        const int result = RefillSoundStream(&Stream, Cursor, (Cursor + writeGap) % Stream.RingSize, playing, &Io);
        EndCall();
        return result;
    }
    int Prepare()
    {
        BeginCall();
        const int result = PrepareSoundStream(&Stream, &Io);
        EndCall();
        return result;
    }
    void BeginCall() { ThisCall.assign((size_t)Stream.RingSize, 0); }
    // Bytes written in this call from the write position on are not counted as written: what the
    // stream wrote of a frame it then dropped. The next write goes over them.
    void EndCall()
    {
        for (int i = 0; i < Stream.RingSize; i++) {
            const size_t at = (size_t)((Stream.WritePosition + i) % Stream.RingSize);
            if (!ThisCall[at]) break;
            Pending[at] = 0;
        }
    }
};

std::vector<unsigned char> Repeat(const std::vector<unsigned char> &piece, int times)
{
    std::vector<unsigned char> all;
    for (int i = 0; i < times; i++) all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

std::vector<unsigned char> Concat(std::vector<std::vector<unsigned char>> parts)
{
    std::vector<unsigned char> all;
    for (auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Plays until the stream asks for the stop (or maxSteps), steps of 0 to maxStep whole frames.
// The number of steps taken; -1 when the stream never stopped.
int PlayOut(Harness &h, std::mt19937 &random, int maxStep, int maxSteps, std::vector<int64_t> *times = nullptr)
{
    const int frames = maxStep / h.Stream.BlockAlign;
    for (int step = 0; step < maxSteps; step++) {
        h.Step((int)(random() % (unsigned)(frames + 1)) * h.Stream.BlockAlign);
        const int result = h.Refill(1);
        if (!h.Fault.empty()) return -1;
        if (result == SOUNDSTREAM_STOP_BUFFER) return step;
        if (times != nullptr) times->push_back(SoundStreamPlayedBytes(&h.Stream));
        EXPECT_EQ(result, SOUNDSTREAM_KEEP_PLAYING);
        EXPECT_LE(h.Stream.Ahead, h.Stream.BytesPerSecond * 7 / 8);
    }
    return -1;
}

// The cases of pieces, loop counts and play kinds, each played with random cursor steps.
struct StreamCase {
    const char *Name;
    std::vector<std::pair<int, int>> Pieces;    // loop count, size in frames
    int LoopPlay;
    int Rate, BlockAlign, Bits;
};

std::vector<unsigned char> ExpectedOnce(const StreamCase &c, const std::vector<std::vector<unsigned char>> &pieces)
{
    std::vector<unsigned char> all;
    for (size_t i = 0; i < pieces.size(); i++) {
        std::vector<unsigned char> plays = Repeat(pieces[i], c.Pieces[i].first + 1);
        all.insert(all.end(), plays.begin(), plays.end());
    }
    return all;
}

TEST(SoundStream, PiecesPlayInOrderWithTheirLoopCountsAndStopAfterTheLastByte)
{
    const StreamCase cases[] = {
        {"one piece shorter than the first fill", {{0, 5000}}, 0, 44100, 4, 16},
        {"one piece of several seconds", {{0, 44100 * 3 + 17}}, 0, 44100, 4, 16},
        {"a piece played twice", {{1, 30000}}, 0, 44100, 4, 16},
        {"three pieces with loop counts", {{2, 7000}, {0, 50000}, {3, 1234}}, 0, 22050, 2, 16},
        {"8-bit mono", {{0, 9000}, {1, 4000}}, 0, 8000, 1, 8},
        {"six channels of 24 bits", {{1, 20000}}, 0, 48000, 18, 24},
        {"pieces far shorter than a refill", {{5, 100}, {0, 3}, {9, 40}}, 0, 44100, 4, 16},
    };
    for (const StreamCase &c : cases) {
        SCOPED_TRACE(c.Name);
        for (unsigned seed = 1; seed <= 6; seed++) {
            std::mt19937 random(seed);
            Harness h(c.Rate, c.BlockAlign, c.Bits);
            std::vector<std::vector<unsigned char>> pieces;
            for (size_t i = 0; i < c.Pieces.size(); i++) {
                pieces.push_back(Piece((int)i, c.Pieces[i].second * c.BlockAlign));
                h.Add(c.Pieces[i].first, pieces.back());
            }
            ASSERT_EQ(h.Prepare(), 0) << h.Fault;
            const int maxStep = (int)(random() % 3 + 1) * h.Stream.BytesPerSecond / 8;
            ASSERT_GE(PlayOut(h, random, maxStep, 100000), 0) << h.Fault;
            const std::vector<unsigned char> expected = ExpectedOnce(c, pieces);
            // The data, then only silence: the stop came after the last data byte was played.
            ASSERT_GE(h.Taken.size(), expected.size());
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), h.Taken.begin())) << seed;
            const unsigned char silence = c.Bits == 8 ? 0x80 : 0;
            for (size_t i = expected.size(); i < h.Taken.size(); i++) ASSERT_EQ(h.Taken[i], silence) << i;
            EXPECT_EQ(h.StaleTaken, 0);
            EXPECT_EQ(h.Stream.Underruns, 0);
            // Played out: the stream starts from the top again.
            EXPECT_EQ(h.Stream.Started, 0);
            EXPECT_EQ(h.Stream.CurrentItem, 0);
        }
    }
}

TEST(SoundStream, ALoopingPlayComesBackToTheFirstPieceWithoutAGapOrARepeat)
{
    const StreamCase cases[] = {
        {"one piece", {{0, 30011}}, 1, 44100, 4, 16},
        {"two pieces with loop counts", {{1, 9000}, {2, 20000}}, 1, 44100, 4, 16},
        {"three short pieces", {{0, 500}, {0, 300}, {1, 200}}, 1, 32000, 2, 16},
    };
    for (const StreamCase &c : cases) {
        SCOPED_TRACE(c.Name);
        std::mt19937 random(77);
        Harness h(c.Rate, c.BlockAlign, c.Bits);
        std::vector<std::vector<unsigned char>> pieces;
        for (size_t i = 0; i < c.Pieces.size(); i++) {
            pieces.push_back(Piece((int)i, c.Pieces[i].second * c.BlockAlign));
            h.Add(c.Pieces[i].first, pieces.back());
        }
        h.Stream.LoopPlay = 1;
        ASSERT_EQ(h.Prepare(), 0) << h.Fault;
        ASSERT_EQ(PlayOut(h, random, h.Stream.BytesPerSecond / 4, 3000), -1) << h.Fault;
        ASSERT_TRUE(h.Fault.empty()) << h.Fault;
        const std::vector<unsigned char> once = ExpectedOnce(c, pieces);
        const int rounds = (int)(h.Taken.size() / once.size());
        ASSERT_GE(rounds, 3);
        std::vector<unsigned char> expected = Repeat(once, rounds + 1);
        ASSERT_TRUE(std::equal(h.Taken.begin(), h.Taken.end(), expected.begin()));
        EXPECT_EQ(h.StaleTaken, 0);
        EXPECT_EQ(h.Stream.Ended, 1);
    }
}

TEST(SoundStream, AnEndlessPieceLoopsFromItsLoopStartEvenWhenItIsTiny)
{
    // The last piece loops for ever: whatever its length, the cursor never meets stale bytes.
    for (int frames : {37, 1000, 60000}) {
        SCOPED_TRACE(frames);
        std::mt19937 random((unsigned)frames);
        Harness h(44100, 4, 16);
        const std::vector<unsigned char> intro = Piece(0, 8000 * 4), loop = Piece(1, frames * 4);
        h.Add(0, intro);
        h.Add(SOUNDSTREAM_LOOP_ENDLESS, loop);
        ASSERT_EQ(h.Prepare(), 0) << h.Fault;
        ASSERT_EQ(PlayOut(h, random, 44100 * 4 / 4, 2000), -1) << h.Fault;
        ASSERT_TRUE(h.Fault.empty()) << h.Fault;
        std::vector<unsigned char> expected =
            Concat({intro, Repeat(loop, (int)(h.Taken.size() / loop.size()) + 1)});
        ASSERT_GT(h.Taken.size(), (size_t)44100 * 4 * 10);
        ASSERT_TRUE(std::equal(h.Taken.begin(), h.Taken.end(), expected.begin()));
        EXPECT_EQ(h.StaleTaken, 0);
    }
}

TEST(SoundStream, PlayTimeFollowsTheTimeLineAndGoesBackAtEachLoop)
{
    // Two pieces, the whole play looping: the time is the byte of the time line under the cursor,
    // and starts again at 0 where the first piece comes again.
    std::mt19937 random(5);
    Harness h(44100, 4, 16);
    const int first = 20000 * 4, second = 30000 * 4;
    h.Add(0, Piece(0, first));
    h.Add(0, Piece(1, second));
    h.Stream.LoopPlay = 1;
    ASSERT_EQ(h.Prepare(), 0) << h.Fault;
    EXPECT_EQ(SoundStreamTotalBytes(&h.Stream), first + second);
    for (int step = 0; step < 400; step++) {
        h.Step((int)(random() % 2000) * 4);
        ASSERT_EQ(h.Refill(1), SOUNDSTREAM_KEEP_PLAYING);
        ASSERT_EQ(SoundStreamPlayedBytes(&h.Stream), (int64_t)(h.Taken.size() % (size_t)(first + second))) << step;
    }

    // A piece played three times counts on (to the total at most), as its plays are one piece.
    std::mt19937 random2(6);
    Harness once(44100, 4, 16);
    once.Add(2, Piece(0, first));
    ASSERT_EQ(once.Prepare(), 0);
    std::vector<int64_t> times;
    ASSERT_GE(PlayOut(once, random2, 44100 * 4 / 8, 10000, &times), 0);
    for (size_t i = 1; i < times.size(); i++) {
        EXPECT_GE(times[i], times[i - 1]);
        EXPECT_LE(times[i], first);
    }
}

TEST(SoundStream, StoppingAndPlayingAgainGoesOnWithTheBytesInTheRing)
{
    std::mt19937 random(9);
    Harness h(44100, 4, 16);
    const std::vector<unsigned char> piece = Piece(0, 44100 * 4 * 10);
    h.Add(0, piece);
    ASSERT_EQ(h.Prepare(), 0) << h.Fault;
    for (int round = 0; round < 20; round++) {
        for (int step = 0; step < 15; step++) {
            h.Step((int)(random() % 1500) * 4);
            ASSERT_NE(h.Refill(1), -1);
        }
        // Stopped: the cursor stands, refills write nothing, the preparation does nothing.
        const int64_t written = h.Stream.Written;
        for (int step = 0; step < 5; step++) ASSERT_EQ(h.Refill(0), SOUNDSTREAM_KEEP_PLAYING);
        ASSERT_EQ(h.Prepare(), 0) << h.Fault;
        ASSERT_EQ(h.Stream.Written, written);
    }
    ASSERT_GE(PlayOut(h, random, 44100 * 4 / 8, 100000), 0) << h.Fault;
    ASSERT_TRUE(std::equal(piece.begin(), piece.end(), h.Taken.begin()));
    EXPECT_EQ(h.StaleTaken, 0);
}

TEST(SoundStream, ACursorThatOvertakesTheWritingLosesNoDataAndNeverMeetsAnUnplayedLock)
{
    // Steps up to almost the whole ring: the device ran ahead of the refills. Every data byte
    // still reaches the cursor once, in order; only filler plays between.
    for (unsigned seed = 1; seed <= 8; seed++) {
        std::mt19937 random(seed);
        Harness h(44100, 4, 16);
        const std::vector<unsigned char> a = Piece(0, 44100 * 4 * 2), b = Piece(1, 5000 * 4);
        h.Add(0, a);
        h.Add(2, b);
        ASSERT_EQ(h.Prepare(), 0) << h.Fault;
        int result = SOUNDSTREAM_KEEP_PLAYING, steps = 0;
        while (result == SOUNDSTREAM_KEEP_PLAYING && steps++ < 100000) {
            h.Step((int)(random() % 44000) * 4);
            result = h.Refill(1, (int)(random() % 500) * 4);
            ASSERT_TRUE(h.Fault.empty()) << h.Fault;
        }
        ASSERT_EQ(result, SOUNDSTREAM_STOP_BUFFER);
        const std::vector<unsigned char> expected = Concat({a, Repeat(b, 3)});
        ASSERT_GE(h.Taken.size(), expected.size());
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), h.Taken.begin())) << seed;
        EXPECT_GT(h.Stream.Underruns, 0);
    }
}

TEST(SoundStream, PiecesWithoutDataEndTheStreamInsteadOfLoopingForEver)
{
    struct Case {
        const char *Name;
        std::vector<std::pair<int, int>> Pieces;
        int LoopPlay;
    } cases[] = {
        {"an empty endless piece", {{SOUNDSTREAM_LOOP_ENDLESS, 0}}, 0},
        {"an empty endless piece after data", {{0, 3000}, {SOUNDSTREAM_LOOP_ENDLESS, 0}}, 0},
        {"a looping play of empty pieces", {{3, 0}, {0, 0}}, 1},
        {"an empty piece between two", {{0, 3000}, {5, 0}, {0, 2000}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::mt19937 random(3);
        Harness h(44100, 4, 16);
        std::vector<unsigned char> expected;
        for (size_t i = 0; i < c.Pieces.size(); i++) {
            std::vector<unsigned char> piece = Piece((int)i, c.Pieces[i].second * 4);
            h.Add(c.Pieces[i].first, piece);
            expected = Concat({expected, piece});
        }
        h.Stream.LoopPlay = c.LoopPlay;
        ASSERT_EQ(h.Prepare(), 0) << h.Fault;
        ASSERT_GE(PlayOut(h, random, 44100 * 4 / 8, 1000), 0) << h.Fault;
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), h.Taken.begin()));
    }
}

TEST(SoundStream, AShortLastFrameAndShortReadsKeepTheFramesWhole)
{
    // The converter delivers 6 bytes at a time of 4-byte frames, and the piece ends in half a
    // frame: the ring holds whole frames only, the half frame is dropped.
    std::mt19937 random(11);
    Harness h(44100, 4, 16);
    h.ReadLimit = 6;
    std::vector<unsigned char> piece = Piece(0, 3000 * 4 + 2);
    h.Add(1, piece);
    ASSERT_EQ(h.Prepare(), 0) << h.Fault;
    ASSERT_GE(PlayOut(h, random, 44100 * 4 / 8, 1000), 0) << h.Fault;
    piece.resize(3000 * 4);
    const std::vector<unsigned char> expected = Repeat(piece, 2);
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), h.Taken.begin()));
    EXPECT_EQ(h.Stream.WritePosition % 4, 0);
}

TEST(SoundStream, RefusesFormatsLoopCountsAndPiecesItCannotPlay)
{
    SOUNDSTREAM stream;
    struct Format {
        int Rate, BlockAlign, Bits, Result;
    } formats[] = {
        {44100, 4, 16, 0},  {8000, 1, 8, 0},   {99, 2, 16, -1},   {384001, 4, 16, -1}, {0, 4, 16, -1},
        {44100, 0, 16, -1}, {44100, 3, 16, -1}, {44100, 4, 12, -1}, {44100, 65, 8, -1}, {44100, 6, 24, 0},
    };
    for (const Format &f : formats) {
        EXPECT_EQ(InitializeSoundStream(&stream, f.Rate, f.BlockAlign, f.Bits), f.Result)
            << f.Rate << " " << f.BlockAlign << " " << f.Bits;
    }
    ASSERT_EQ(InitializeSoundStream(&stream, 44100, 4, 16), 0);
    EXPECT_EQ(AddSoundStreamItem(&stream, -2, 100), -1);
    EXPECT_EQ(AddSoundStreamItem(&stream, 128, 100), -1);
    EXPECT_EQ(AddSoundStreamItem(&stream, 127, 100), 0);
    EXPECT_EQ(AddSoundStreamItem(&stream, -1, 100), 1);
    EXPECT_EQ(AddSoundStreamItem(&stream, 0, 100), 2);
    EXPECT_EQ(AddSoundStreamItem(&stream, 0, 100), -1);
    EXPECT_EQ(stream.ItemCount, 3);
}

} // namespace
