// The handle manager: a random run against a small model of the tables, check numbers, wanted
// handles, the list of live records, the callbacks, resizing, the load hooks and several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <list>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "QvHandle.h"
#include "QvMemory.h"

namespace {

// Handle bits spelled out again here, apart from the library's helpers.
int TypeBitsOf(int value) { return (value >> 26) & 31; }
// The mask keeps the ten bits above the slot. Compose(2, 5, 3) is 134545411; shifted right by 16
// it is 2053, and 2053 & 1023 gives back 5.
int CheckBitsOf(int value) { return (value >> 16) & 1023; }
int SlotBitsOf(int value) { return value & 0xFFFF; }
// Nothing is masked here, so the caller keeps each part in range: type 0 to 31, check 0 to 1023,
// slot 0 to 65535. A type of at most 31 leaves the sign bit clear, so the result is never
// negative.
int Compose(int type, int check, int slot) { return (type << 26) | (check << 16) | slot; }

// Cast to int so that sums and comparisons with the int sizes stay signed; -HeaderSize below has
// to be a real negative number.
const int HeaderSize = (int)sizeof(HANDLE_HEADER);

// The owner part of a test record: bytes after the header.
unsigned char *Body(HANDLE_HEADER *record) { return reinterpret_cast<unsigned char *>(record) + HeaderSize; }

// The handles on a type's list, head to tail, after checking every node's links both ways and
// that each node is its record's own and the record its slot's.
std::vector<int> ListedHandles(int type)
{
    const HANDLE_TYPE_TABLE &table = HandleTypeTables[type];
    std::vector<int> handles;
    const HANDLE_LINK *node = &table.ListHead;
    EXPECT_EQ(node->Previous, nullptr);
    // Both ends are sentinels inside the table, so the walk stops at the tail's address. An empty
    // list gives no iterations and an empty vector.
    while (node->Next != &table.ListTail) {
        const HANDLE_LINK *next = node->Next;
        // ADD_FAILURE records the failure and carries on, so the break is what keeps the lines
        // below from following a null pointer.
        if (next == nullptr) {
            ADD_FAILURE() << "list ends before the tail";
            break;
        }
        EXPECT_EQ(next->Previous, node);
        const HANDLE_HEADER *record = static_cast<const HANDLE_HEADER *>(next->Record);
        EXPECT_EQ(&record->Link, next);
        EXPECT_EQ(record->Handle, next->Handle);
        EXPECT_EQ(table.Slots[SlotBitsOf(next->Handle)], record);
        handles.push_back(next->Handle);
        node = next;
    }
    // Here node is the last record's link, or the head itself when the list is empty; the tail
    // must point back to it in both cases.
    EXPECT_EQ(table.ListTail.Previous, node);
    EXPECT_EQ(table.ListTail.Next, nullptr);
    return handles;
}

// Initialises the types a test asks for and terminates them, and takes the load hooks off.
class Handles : public testing::Test {
protected:
    // A failing ASSERT returns from Use alone, and the type is then not added to used, so TearDown
    // does not try to terminate a type that was never set up.
    void Use(int type, int recordSize, int maxCount, HANDLE_RECORD_FUNCTION onCreate = nullptr,
             HANDLE_RECORD_FUNCTION onDelete = nullptr)
    {
        ASSERT_EQ(InitializeHandleType(type, recordSize, maxCount, onCreate, onDelete, "test"), 0);
        used.push_back(type);
    }
    void TearDown() override
    {
        // The hooks go first, so the terminations below run without the fake loader.
        SetHandleLoadHooks(nullptr);
        // EXPECT rather than ASSERT, so one failing type does not keep the others from being
        // terminated.
        for (int type : used) EXPECT_EQ(TerminateHandleType(type), 0);
    }
    // Each entry must still be initialised when TearDown runs, because terminating an
    // uninitialised type returns -1. A test that ends its type itself has to clear this or
    // initialise the type again.
    std::vector<int> used;
};

//------------------------------------------------------------------------------------------------
// A random run against the model
//------------------------------------------------------------------------------------------------

// What the tables should hold: live handles by slot, the list order, the check counter.
struct TableModel {
    int type;
    int maxCount;
    // The check number given last, not the next one; Create steps it before use.
    int counter;
    // The map is sorted by slot, so its first and last keys are the table's Lowest and Highest.
    std::map<int, int> live;    // slot -> handle
    std::list<int> order;       // newest first
    std::map<int, int> sizes;   // handle -> record size

    // The sign has to be tested apart from the type, since TypeBitsOf masks bit 31 away: INT_MIN |
    // Compose(type, 700, 3) has the right type, check and slot bits and is refused only for being
    // negative.
    bool Honours(int wanted) const
    {
        return wanted >= 0 && TypeBitsOf(wanted) == type && CheckBitsOf(wanted) != 1023 &&
               SlotBitsOf(wanted) < maxCount && live.count(SlotBitsOf(wanted)) == 0;
    }
    // Picks the slot above the highest, else the one below the lowest, else the first hole. With
    // maxCount 12 and slots 0 and 11 live, 12 is out of range and -1 too, so the scan returns 1.
    int FreshSlot() const
    {
        if (live.empty()) return 0;
        int lowest = live.begin()->first, highest = live.rbegin()->first;
        if (highest + 1 < maxCount) return highest + 1;
        if (lowest - 1 >= 0) return lowest - 1;
        // The loop has no upper bound; it ends because Create has already turned away a full
        // table, so a hole exists.
        for (int slot = 0;; slot++) {
            if (live.count(slot) == 0) return slot;
        }
    }
    int Create(int wanted, int recordSize)
    {
        // Fullness is tested before the wanted handle is looked at, so a full table refuses even a
        // well-formed wanted value and leaves the counter alone.
        if ((int)live.size() == maxCount) return -1;
        int handle;
        if (Honours(wanted)) {
            handle = wanted;
        } else {
            // The step wraps before reaching 1023: after 1022 comes 0. An honoured handle skips
            // this branch and does not use up a number.
            counter = counter + 1 == 1023 ? 0 : counter + 1;
            handle = Compose(type, counter, FreshSlot());
        }
        live[SlotBitsOf(handle)] = handle;
        order.push_front(handle);
        sizes[handle] = recordSize;
        return handle;
    }
    // The whole value is compared, not just the slot, so a stale handle whose slot has been given
    // to a newer one is not live.
    bool IsLive(int handle) const
    {
        auto found = live.find(SlotBitsOf(handle));
        return handle >= 0 && TypeBitsOf(handle) == type && found != live.end() && found->second == handle;
    }
    // The caller must have checked IsLive: the first erase goes by slot, so a stale handle would
    // remove the newer handle living there.
    void Delete(int handle)
    {
        live.erase(SlotBitsOf(handle));
        order.remove(handle);
        sizes.erase(handle);
    }
};

// Each byte depends on the handle and on its offset from the start of the record, so a body that
// is shifted or belongs to a neighbouring slot shows up: slot 1 gives bytes 7 higher than slot 0,
// modulo 256. Unsigned arithmetic lets the product wrap without signed overflow.
void FillBody(HANDLE_HEADER *record, int size, int handle)
{
    for (int i = HeaderSize; i < size; i++) Body(record)[i - HeaderSize] = (unsigned char)((unsigned)handle * 7 + (unsigned)i);
}

// The size may not exceed what FillBody last wrote, which is why callers that have just resized
// pass the smaller of the old and new sizes.
bool BodyIntact(HANDLE_HEADER *record, int size, int handle)
{
    for (int i = HeaderSize; i < size; i++) {
        if (Body(record)[i - HeaderSize] != (unsigned char)((unsigned)handle * 7 + (unsigned)i)) return false;
    }
    return true;
}

// The ASSERT leaves this helper only, not the test that called it, so the caller has to look at
// HasFatalFailure itself.
void ExpectTableMatches(const TableModel &model)
{
    const HANDLE_TYPE_TABLE &table = HandleTypeTables[model.type];
    ASSERT_EQ(table.Count, (int)model.live.size());
    // An empty table is expected to report 0 for both bounds, the same as a table with slot 0
    // alone; Count tells the two apart.
    EXPECT_EQ(table.Lowest, model.live.empty() ? 0 : model.live.begin()->first);
    EXPECT_EQ(table.Highest, model.live.empty() ? 0 : model.live.rbegin()->first);
    EXPECT_EQ(table.CheckCounter, model.counter);
    std::vector<int> expected(model.order.begin(), model.order.end());
    EXPECT_EQ(ListedHandles(model.type), expected);
}

TEST_F(Handles, RandomRunMatchesTheModel)
{
    // Twelve slots are few enough for the run to meet full tables, holes and reused slots again
    // and again.
    const int type = HANDLE_TYPE_GRAPHIC, foreign = HANDLE_TYPE_SOUND, maxCount = 12;
    const int recordSize = HeaderSize + 24;
    Use(type, recordSize, maxCount);
    Use(foreign, HeaderSize, 4);
    const int foreignHandle = CreateHandle(foreign, -1);
    ASSERT_GE(foreignHandle, 0);

    // The counter is taken from the table instead of starting at 0, since it outlives termination
    // and an earlier test may have moved it.
    TableModel model{type, maxCount, HandleTypeTables[type].CheckCounter, {}, {}, {}};
    std::vector<int> seen;    // every handle of the type ever created
    // One handle is created before the loop so that seen is never empty; pick(0) would divide by
    // zero.
    seen.push_back(CreateHandle(type, -1));
    ASSERT_EQ(seen[0], model.Create(-1, recordSize));
    FillBody(LookupHandle(seen[0]), recordSize, seen[0]);
    // A fixed seed gives the same sequence on each run, so a failing step can be reached again.
    std::mt19937 random(20240611);
    // Returns 0 to n - 1, and n must be above 0. The modulo is done unsigned, so the result cannot
    // be negative.
    auto pick = [&](int n) { return (int)(random() % (unsigned)n); };
    // Needs at least one live handle, which callers check first. Since the map is sorted, the same
    // draw picks the same handle on each run.
    auto anyLive = [&] {
        auto at = model.live.begin();
        std::advance(at, pick((int)model.live.size()));
        return at->second;
    };

    for (int step = 0; step < 6000; step++) {
        SCOPED_TRACE(step);
        // Out of ten draws four create, three delete, one resizes and two look up everything seen
        // so far.
        const int op = pick(10);
        if (op < 4) {
            int wanted = -1;
            // A draw of 0 has no case and leaves wanted at -1, the plain request for a fresh
            // handle.
            switch (pick(8)) {
            case 1: wanted = seen[pick((int)seen.size())]; break;    // stale, live or foreign
            case 2: if (!model.live.empty()) wanted = anyLive(); break;
            case 3: wanted = pick(2) ? foreignHandle : Compose(foreign, pick(1023), pick(maxCount)); break;
            // Negative values from both ends of the range: INT_MIN to INT_MIN + 999, and -2 down
            // to -1001. The value -1 is left out because it already means no wish.
            case 4: wanted = pick(2) ? INT_MIN + pick(1000) : -2 - pick(1000); break;
            case 5: wanted = Compose(type, 1023, pick(maxCount)); break;
            // Slots from maxCount up to 65535: the largest draw is 12 + 65523. Type and check
            // number are good, so the slot alone is the ground for refusal.
            case 6: wanted = Compose(type, 1 + pick(1022), maxCount + pick(65536 - maxCount)); break;
            case 7: wanted = Compose(type, pick(1023), pick(maxCount)); break;
            }
            // The model decides first, from its own state, whether the wanted value is honoured
            // and which slot and check number result; on a full table both sides must say -1.
            const int expected = model.Create(wanted, recordSize);
            const int handle = CreateHandle(type, wanted);
            ASSERT_EQ(handle, expected) << "wanted " << wanted;
            if (handle >= 0) {
                HANDLE_HEADER *record = LookupHandle(handle);
                ASSERT_NE(record, nullptr);
                EXPECT_EQ(record->CheckNumber, CheckBitsOf(handle));
                EXPECT_EQ(record->RecordSize, recordSize);
                // A new record starts zeroed even if its memory held an earlier record's pattern.
                for (int i = HeaderSize; i < recordSize; i++) EXPECT_EQ(Body(record)[i - HeaderSize], 0);
                FillBody(record, recordSize, handle);
                seen.push_back(handle);
            }
        } else if (op < 7) {
            // Two times out of three a live handle, if there is one; otherwise any handle ever
            // seen, which is often stale and must then be refused with -1.
            const int handle = !model.live.empty() && pick(3) != 0 ? anyLive() : seen[pick((int)seen.size())];
            const bool live = model.IsLive(handle);
            ASSERT_EQ(DeleteHandle(handle), live ? 0 : -1) << handle;
            if (live) model.Delete(handle);
        } else if (op < 8) {
            // Nothing has changed in this step, so skipping the table comparison below loses
            // nothing.
            if (model.live.empty()) continue;
            const int handle = anyLive();
            const int oldSize = model.sizes[handle];
            // From the bare header up to 199 body bytes, so both shrinking and growing occur, down
            // to an empty body.
            const int size = HeaderSize + pick(200);
            ASSERT_EQ(ResizeHandleRecord(handle, size), 0);
            HANDLE_HEADER *record = LookupHandle(handle);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->RecordSize, size);
            // The part common to both sizes must survive. Growing from 24 to 100 body bytes checks
            // 24 bytes of pattern here and 76 zeros below; shrinking from 100 to 10 checks ten and
            // the zero loop does not run.
            EXPECT_TRUE(BodyIntact(record, std::min(size, oldSize), handle));
            for (int i = oldSize; i < size; i++) EXPECT_EQ(Body(record)[i - HeaderSize], 0) << i;
            // The grown part is zero at this point, so the whole body is rewritten to make later
            // BodyIntact calls hold for the new size.
            FillBody(record, size, handle);
            model.sizes[handle] = size;
        } else {
            // Goes over stale handles as well as live ones. A value can be in seen more than once,
            // when it was recreated on request, so IsLive decides what to expect.
            for (int handle : seen) {
                HANDLE_HEADER *record = LookupHandle(handle);
                if (!model.IsLive(handle)) {
                    ASSERT_EQ(record, nullptr) << handle;
                    ASSERT_EQ(GetHandleRecord(type, handle), nullptr);
                    ASSERT_EQ(IsHandleLoading(handle), -1);
                    continue;
                }
                ASSERT_NE(record, nullptr) << handle;
                EXPECT_EQ(record->Handle, handle);
                EXPECT_EQ(GetHandleRecord(type, handle), record);
                // The record exists, but asking for it under another type must give nothing.
                EXPECT_EQ(GetHandleRecord(foreign, handle), nullptr);
                EXPECT_TRUE(BodyIntact(record, model.sizes[handle], handle));
            }
        }
        ExpectTableMatches(model);
        // Stops at the first bad step. Once table and model differ, the following steps would fail
        // as well and bury the cause.
        if (HasFatalFailure() || HasFailure()) return;
    }
    // The other type's handle was never touched by anything done to this one.
    EXPECT_NE(LookupHandle(foreignHandle), nullptr);
    EXPECT_EQ(GetHandleRecord(type, foreignHandle), nullptr);
    EXPECT_EQ(HandleTypeTables[foreign].Count, 1);
}

//------------------------------------------------------------------------------------------------
// Check numbers, slots and limits
//------------------------------------------------------------------------------------------------

TEST_F(Handles, CheckNumbersCycleFromOneToZeroAndSurviveReinitialisation)
{
    // No other test uses this type: its counter starts with the process.
    const int type = 30;
    // With a single slot each handle lands in slot 0, so successive handles differ in the check
    // number alone.
    Use(type, HeaderSize, 1);
    std::vector<int> checks;
    // 2051 handles: two full cycles of 1023 check numbers and five more, so the wrap is crossed
    // twice.
    for (int i = 0; i < 1023 * 2 + 5; i++) {
        const int handle = CreateHandle(type, -1);
        ASSERT_GE(handle, 0);
        EXPECT_EQ(SlotBitsOf(handle), 0);
        EXPECT_EQ(TypeBitsOf(handle), type);
        checks.push_back(CheckBitsOf(handle));
        ASSERT_EQ(DeleteHandle(handle), 0);
        if (i == 700) {
            // The counter lives on across termination: the next handle does not repeat one.
            ASSERT_EQ(TerminateHandleType(type), 0);
            // Calls the library directly instead of Use, which would add the type to used a second
            // time and make TearDown terminate it twice.
            ASSERT_EQ(InitializeHandleType(type, HeaderSize, 1, nullptr, nullptr, "test"), 0);
        }
    }
    EXPECT_EQ(checks[0], 1);
    // Entry i holds (i + 1) % 1023, provided the counter started at 0.
    EXPECT_EQ(checks[1021], 1022);
    EXPECT_EQ(checks[1022], 0);    // the 1023rd handle
    EXPECT_EQ(checks[1023], 1);
    for (size_t i = 1; i < checks.size(); i++) {
        EXPECT_NE(checks[i], 1023);
        // Also covers entry 701, the first one after the re-initialisation, which has to follow on
        // from 701 with 702.
        EXPECT_EQ(checks[i], (checks[i - 1] + 1) % 1023) << i;
    }
}

TEST_F(Handles, ReusedSlotLeavesTheOldHandleInvalid)
{
    Use(HANDLE_TYPE_FONT, HeaderSize, 2);
    const int old = CreateHandle(HANDLE_TYPE_FONT, -1);
    ASSERT_EQ(DeleteHandle(old), 0);
    // The table is empty again, so the slot choice starts over at 0 and only the check number
    // separates the new handle from the old.
    const int fresh = CreateHandle(HANDLE_TYPE_FONT, -1);
    EXPECT_EQ(SlotBitsOf(fresh), SlotBitsOf(old));
    EXPECT_NE(fresh, old);
    EXPECT_EQ(LookupHandle(old), nullptr);
    EXPECT_EQ(DeleteHandle(old), -1);
    EXPECT_EQ(ResizeHandleRecord(old, HeaderSize + 8), -1);
    EXPECT_NE(LookupHandle(fresh), nullptr);
}

TEST_F(Handles, SlotChoiceGoesAboveThenBelowThenScans)
{
    const int type = HANDLE_TYPE_MASK;
    Use(type, HeaderSize, 6);
    int h[6];
    for (int i = 0; i < 6; i++) {
        h[i] = CreateHandle(type, -1);
        ASSERT_EQ(SlotBitsOf(h[i]), i);
    }
    // Used 3 to 5: below the lowest first.
    for (int i : {0, 1, 2}) ASSERT_EQ(DeleteHandle(h[i]), 0);
    // With 0, 1 and 2 gone, the lowest live slot is 3. Slot 5 + 1 is out of range for six slots,
    // so the next three handles step down through 2, 1 and 0.
    EXPECT_EQ(HandleTypeTables[type].Lowest, 3);
    EXPECT_EQ(SlotBitsOf(CreateHandle(type, -1)), 2);
    EXPECT_EQ(SlotBitsOf(CreateHandle(type, -1)), 1);
    EXPECT_EQ(SlotBitsOf(CreateHandle(type, -1)), 0);
    // Lowest 0 and highest at the top: the hole in the middle is found by the scan.
    ASSERT_EQ(DeleteHandle(h[4]), 0);
    EXPECT_EQ(SlotBitsOf(CreateHandle(type, -1)), 4);
    // Removing the highest moves it down past free slots.
    ASSERT_EQ(DeleteHandle(h[5]), 0);
    ASSERT_EQ(DeleteHandle(h[3]), 0);
    // Deleting 5 brings the highest down to 4 and deleting 3 does not change it. The next handle
    // takes 4 + 1 = 5, although slot 3 is free as well, because the scan for holes comes last.
    EXPECT_EQ(HandleTypeTables[type].Highest, 4);
    EXPECT_EQ(SlotBitsOf(CreateHandle(type, -1)), 5);
}

TEST_F(Handles, FullTableRefusesAndRecovers)
{
    Use(HANDLE_TYPE_MOVIE, HeaderSize, 3);
    std::vector<int> handles;
    for (int i = 0; i < 3; i++) handles.push_back(CreateHandle(HANDLE_TYPE_MOVIE, -1));
    EXPECT_EQ(CreateHandle(HANDLE_TYPE_MOVIE, -1), -1);
    // A wanted handle gets no exception from a full table.
    EXPECT_EQ(CreateHandle(HANDLE_TYPE_MOVIE, Compose(HANDLE_TYPE_MOVIE, 5, 1)), -1);
    EXPECT_EQ(HandleTypeTables[HANDLE_TYPE_MOVIE].Count, 3);
    ASSERT_EQ(DeleteHandle(handles[1]), 0);
    // Slots 0 and 2 are live: 3 is out of range and there is nothing below 0, so the scan finds
    // the hole at 1.
    EXPECT_EQ(SlotBitsOf(CreateHandle(HANDLE_TYPE_MOVIE, -1)), 1);
}

TEST_F(Handles, WantedHandleIsRecreatedOnlyWhenTheManagerCanHonourIt)
{
    const int type = HANDLE_TYPE_SHADER;
    Use(type, HeaderSize, 8);
    const int taken = CreateHandle(type, -1);
    const int stale = CreateHandle(type, -1);
    ASSERT_EQ(DeleteHandle(stale), 0);

    // Honoured: the very value comes back, and the counter does not move.
    const int counter = HandleTypeTables[type].CheckCounter;
    const int wanted = Compose(type, 500, 6);
    EXPECT_EQ(CreateHandle(type, wanted), wanted);
    // A deleted handle can be brought back with its old value as long as its slot is free; here
    // slot 1 is.
    EXPECT_EQ(CreateHandle(type, stale), stale);
    EXPECT_EQ(HandleTypeTables[type].CheckCounter, counter);

    // Not honoured: a fresh handle with the next check number, never the wanted check bits.
    const int refused[] = {
        Compose(type, 900, SlotBitsOf(taken)),    // slot in use: would revive a stale value
        Compose(HANDLE_TYPE_GRAPHIC, 700, 3),     // another type
        Compose(type, 1023, 3),                   // a check number the counter never gives
        Compose(type, 700, 8),                    // slot out of range
        Compose(type, 700, 0xFFFF),
        -2,
        INT_MIN | Compose(type, 700, 3),          // negative, with this type's bits below
    };
    // Follows the counter by hand through the refusals: each must advance it by exactly one step.
    int expectedCheck = counter;
    for (int value : refused) {
        const int handle = CreateHandle(type, value);
        ASSERT_GE(handle, 0) << value;
        expectedCheck = expectedCheck + 1 == 1023 ? 0 : expectedCheck + 1;
        EXPECT_EQ(CheckBitsOf(handle), expectedCheck) << value;
        EXPECT_EQ(TypeBitsOf(handle), type);
        EXPECT_NE(SlotBitsOf(handle), SlotBitsOf(taken));
        // Three handles stay live in eight slots, so without this delete the table would be full
        // after five of the seven values.
        ASSERT_EQ(DeleteHandle(handle), 0);
    }
    EXPECT_NE(LookupHandle(taken), nullptr);
}

TEST_F(Handles, AllSixteenSlotBitsAreUsable)
{
    const int type = 28;
    // 65536 is the largest count accepted; the initialisation test below has 65537 refused.
    Use(type, HeaderSize, 65536);
    const int top = Compose(type, 3, 0xFFFF);
    EXPECT_EQ(CreateHandle(type, top), top);
    EXPECT_EQ(LookupHandle(top)->Handle, top);
    EXPECT_EQ(HandleTypeTables[type].Highest, 0xFFFF);
    // Above 65535 there is no slot, so the choice goes to the one below the lowest: 65535 - 1 =
    // 0xFFFE.
    EXPECT_EQ(SlotBitsOf(CreateHandle(type, -1)), 0xFFFE);
}

TEST_F(Handles, InitialisationRefusesBadTypesSizesAndCounts)
{
    // Each row has one bad value and two good ones, so a refusal can be put down to that value.
    struct {
        int type, recordSize, maxCount;
    } refused[] = {
        {-1, HeaderSize, 10},       {32, HeaderSize, 10},      {INT_MIN, HeaderSize, 10},
        {27, HeaderSize - 1, 10},   {27, 0, 10},               {27, -HeaderSize, 10},
        {27, HeaderSize, 0},        {27, HeaderSize, -1},      {27, HeaderSize, 65537},
        {27, HeaderSize, INT_MAX},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(InitializeHandleType(c.type, c.recordSize, c.maxCount, nullptr, nullptr, "x"), -1)
            << c.type << " " << c.recordSize << " " << c.maxCount;
    }
    // The refused attempts must leave no half-initialised type behind; the Use after this relies
    // on it.
    EXPECT_EQ(HandleTypeTables[27].Initialized, 0);
    Use(27, HeaderSize, 1);
    // A type that is already initialised refuses a second initialisation, even with the same
    // arguments.
    EXPECT_EQ(InitializeHandleType(27, HeaderSize, 1, nullptr, nullptr, "x"), -1);
}

TEST_F(Handles, UninitialisedTypesAndNegativeValuesAreInvalidEverywhere)
{
    // Well formed in all its bits; what makes it invalid is that its type is not initialised. Of
    // the negative values, INT_MIN would read as type 0, check 0, slot 0 if its sign were ignored.
    const int network = Compose(HANDLE_TYPE_NETWORK, 1, 0);
    for (int handle : {network, -1, INT_MIN, -2}) {
        EXPECT_EQ(LookupHandle(handle), nullptr);
        EXPECT_EQ(DeleteHandle(handle), -1);
        EXPECT_EQ(ResizeHandleRecord(handle, HeaderSize + 4), -1);
        EXPECT_EQ(IsHandleLoading(handle), -1);
        EXPECT_EQ(IncrementHandleLoadCount(handle, 0), -1);
        EXPECT_EQ(DecrementHandleLoadCount(handle), -1);
        EXPECT_EQ(SetHandleDeleteFlag(handle, nullptr), -1);
    }
    // The cast makes the three elements int, since a braced list in a range-based for needs a
    // single element type.
    for (int type : {(int)HANDLE_TYPE_NETWORK, -1, 32}) {
        EXPECT_EQ(CreateHandle(type, -1), -1);
        EXPECT_EQ(DeleteAllHandles(type, nullptr), -1);
        EXPECT_EQ(TerminateHandleType(type), -1);
        EXPECT_EQ(GetHandleRecord(type, network), nullptr);
    }
}

TEST_F(Handles, TypeNameIsCutOnACharacterBoundary)
{
    // "ab" and then double-byte characters: 63 bytes would end inside one.
    std::string name = "ab";
    for (int i = 0; i < 40; i++) name += "\x83\x74";    // フ
    ASSERT_EQ(InitializeHandleType(26, HeaderSize, 1, nullptr, nullptr, name.c_str()), 0);
    // The type was initialised without Use, because the name matters here, so it is added by hand
    // for TearDown to terminate.
    used.push_back(26);
    // "ab" and 30 double-byte characters are 2 + 60 = 62 bytes; a 31st character would need 64,
    // and cutting at 63 would leave its first byte alone.
    EXPECT_EQ(std::string(HandleTypeTables[26].TypeName), name.substr(0, 62));
}

//------------------------------------------------------------------------------------------------
// Lists, callbacks and resizing
//------------------------------------------------------------------------------------------------

TEST(HandleLinks, InsertAfterAnyNodeAndRemove)
{
    // The links live on the stack and belong to no table, so this tests the list functions by
    // themselves. The int only lends its address as a record pointer.
    HANDLE_LINK head, tail, a, b, c;
    int record;
    EXPECT_EQ(InitializeHandleLinkList(&head, &tail), 0);
    EXPECT_EQ(head.Handle, -1);
    EXPECT_EQ(tail.Record, nullptr);
    EXPECT_EQ(head.Next, &tail);
    EXPECT_EQ(tail.Previous, &head);
    AddHandleLink(&head, &a, 1, &record);
    AddHandleLink(&head, &b, 2, nullptr);
    AddHandleLink(&b, &c, 3, nullptr);    // head b c a tail
    auto forward = [&] {
        std::vector<int> handles;
        for (HANDLE_LINK *node = head.Next; node != &tail; node = node->Next) handles.push_back(node->Handle);
        return handles;
    };
    // Walked separately, because a wrong Previous link does not show in the forward walk.
    auto backward = [&] {
        std::vector<int> handles;
        for (HANDLE_LINK *node = tail.Previous; node != &head; node = node->Previous) handles.push_back(node->Handle);
        return handles;
    };
    EXPECT_EQ(forward(), (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(backward(), (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(a.Record, &record);
    // The three removals cover a node between two others, then the one next to the tail, then the
    // last one left.
    RemoveHandleLink(&c);
    EXPECT_EQ(forward(), (std::vector<int>{2, 1}));
    EXPECT_EQ(backward(), (std::vector<int>{1, 2}));
    RemoveHandleLink(&a);
    RemoveHandleLink(&b);
    EXPECT_EQ(head.Next, &tail);
    EXPECT_EQ(tail.Previous, &head);
    EXPECT_EQ(head.Previous, nullptr);
    EXPECT_EQ(tail.Next, nullptr);
}

// A global, because the callbacks are plain functions that receive nothing but the record. It
// keeps its contents between tests, so a test that uses it resets it first.
struct CallbackLog {
    std::vector<int> created;
    std::vector<int> deleted;
    int keepOnDelete = 0;
    bool listedWhenCreated = true;
} Callbacks;

int OnCreate(HANDLE_HEADER *record)
{
    Callbacks.created.push_back(record->Handle);
    // Set up before the call: its handle, size and place at the head of the list.
    const HANDLE_TYPE_TABLE &table = HandleTypeTables[TypeBitsOf(record->Handle)];
    // Combined with the earlier result, so one bad call keeps the flag false. LookupHandle is
    // called from inside the callback, so the manager has to accept calls from there.
    Callbacks.listedWhenCreated = Callbacks.listedWhenCreated && table.ListHead.Next == &record->Link &&
                                  record->RecordSize == table.RecordSize &&
                                  LookupHandle(record->Handle) == record;
    return 0;
}

// The return value decides the record's fate: 0 lets the deletion go on, 1 keeps the record.
int OnDelete(HANDLE_HEADER *record)
{
    Callbacks.deleted.push_back(record->Handle);
    return Callbacks.keepOnDelete;
}

TEST_F(Handles, CallbacksSeeTheRecordAndOnDeleteCanKeepIt)
{
    Callbacks = CallbackLog{};
    const int type = HANDLE_TYPE_MUSIC;
    Use(type, HeaderSize + 8, 4, OnCreate, OnDelete);
    // The declarators are evaluated left to right, so a is created before b; the expected orders
    // in this and the following tests build on that.
    const int a = CreateHandle(type, -1), b = CreateHandle(type, -1);
    EXPECT_EQ(Callbacks.created, (std::vector<int>{a, b}));
    EXPECT_TRUE(Callbacks.listedWhenCreated);

    int flag = 5;
    ASSERT_EQ(SetHandleDeleteFlag(a, &flag), 0);
    Callbacks.keepOnDelete = 1;
    // A kept record still counts as success: the call returns 0 and the flag is set to -1, yet the
    // handle, the count and the list position stay as they were.
    EXPECT_EQ(DeleteHandle(a), 0);
    EXPECT_EQ(flag, -1);
    EXPECT_NE(LookupHandle(a), nullptr);
    EXPECT_EQ(HandleTypeTables[type].Count, 2);
    EXPECT_EQ(ListedHandles(type), (std::vector<int>{b, a}));

    Callbacks.keepOnDelete = 0;
    // The record kept before is deleted in the ordinary way now, and the callback runs again,
    // which is why a appears twice in the log.
    EXPECT_EQ(DeleteHandle(a), 0);
    EXPECT_EQ(LookupHandle(a), nullptr);
    EXPECT_EQ(Callbacks.deleted, (std::vector<int>{a, a}));
    EXPECT_EQ(ListedHandles(type), (std::vector<int>{b}));
    // Termination deletes the rest through the callback too.
    EXPECT_EQ(TerminateHandleType(type), 0);
    // The type is already terminated; left in used, it would make TearDown's own call return -1.
    used.clear();
    EXPECT_EQ(Callbacks.deleted, (std::vector<int>{a, a, b}));
    EXPECT_EQ(LookupHandle(b), nullptr);
}

// Callbacks that move their record: the manager must go on with the moved one.
int GrowOnCreate(HANDLE_HEADER *record) { return ResizeHandleRecord(record->Handle, HeaderSize + 5000); }
// Passes on the resize result, which is 0 on success and so lets the deletion proceed with the
// record at its new address. A failed resize would return -1 instead.
int GrowOnDelete(HANDLE_HEADER *record) { return ResizeHandleRecord(record->Handle, HeaderSize + 9000); }

TEST_F(Handles, CallbacksMayMoveTheirRecord)
{
    const int type = HANDLE_TYPE_SHADOWMAP;
    Use(type, HeaderSize, 4, GrowOnCreate, GrowOnDelete);
    const int handle = CreateHandle(type, -1);
    ASSERT_GE(handle, 0);
    // The record is looked up afresh, since a pointer taken before the resize may no longer be
    // valid.
    EXPECT_EQ(LookupHandle(handle)->RecordSize, HeaderSize + 5000);
    EXPECT_EQ(ListedHandles(type), std::vector<int>{handle});
    EXPECT_EQ(DeleteHandle(handle), 0);
    EXPECT_EQ(LookupHandle(handle), nullptr);
    EXPECT_EQ(HandleTypeTables[type].Count, 0);
}

int KeepAlways(HANDLE_HEADER *) { return 1; }

TEST_F(Handles, TerminationLeavesKeptRecordsToTheirOwnerOffTheList)
{
    const int type = HANDLE_TYPE_MODEL_BASE;
    // Not through Use, because the test terminates the type itself and has to inspect the records
    // before a second initialisation.
    ASSERT_EQ(InitializeHandleType(type, HeaderSize, 4, nullptr, KeepAlways, "test"), 0);
    const int a = CreateHandle(type, -1), b = CreateHandle(type, -1);
    // Taken before termination: afterwards the handles lead nowhere and these pointers are the one
    // way left to reach the kept records.
    HANDLE_HEADER *records[] = {LookupHandle(a), LookupHandle(b)};
    EXPECT_EQ(TerminateHandleType(type), 0);
    EXPECT_EQ(LookupHandle(a), nullptr);
    for (HANDLE_HEADER *record : records) {
        EXPECT_EQ(record->Link.Previous, nullptr);
        EXPECT_EQ(record->Link.Next, nullptr);
        // The records now belong to the test, which has to free them.
        MemFree(record);
    }
    // A new list after re-initialisation is not reached through the old records.
    Use(type, HeaderSize, 4);
    EXPECT_EQ(ListedHandles(type), std::vector<int>{});
}

// As a filter for DeleteAllHandles, 1 keeps the record and 0 lets it go. The first body byte holds
// the tag the test writes.
int KeepOddTags(HANDLE_HEADER *record) { return Body(record)[0] & 1; }

TEST_F(Handles, DeleteAllKeepsWhatTheFilterKeeps)
{
    const int type = HANDLE_TYPE_SOFTIMAGE;
    Use(type, HeaderSize + 4, 64);
    std::vector<int> kept, gone;
    // Handle i lands in slot i of the fresh table, so kept holds the odd slots and gone the even
    // ones, both in rising order.
    for (int i = 0; i < 40; i++) {
        const int handle = CreateHandle(type, -1);
        Body(LookupHandle(handle))[0] = (unsigned char)i;
        (i % 2 ? kept : gone).push_back(handle);
    }
    // Holes at both ends and in the middle.
    ASSERT_EQ(DeleteHandle(gone[0]), 0);
    // The three deletions free slots 0, 39 and 20, so the run over the table meets empty slots at
    // both bounds and in between.
    ASSERT_EQ(DeleteHandle(kept.back()), 0);
    kept.pop_back();
    ASSERT_EQ(DeleteHandle(gone[10]), 0);

    EXPECT_EQ(DeleteAllHandles(type, KeepOddTags), 0);
    for (int handle : gone) EXPECT_EQ(LookupHandle(handle), nullptr);
    for (int handle : kept) EXPECT_NE(LookupHandle(handle), nullptr);
    EXPECT_EQ(HandleTypeTables[type].Count, (int)kept.size());
    // The survivors are the odd slots 1 to 37, 19 records, so both bounds have to be worked out
    // again.
    EXPECT_EQ(HandleTypeTables[type].Lowest, SlotBitsOf(kept.front()));
    EXPECT_EQ(HandleTypeTables[type].Highest, SlotBitsOf(kept.back()));
    std::vector<int> listed = ListedHandles(type);
    // The list runs newest first while kept rises by slot. Sorting by slot rather than by value
    // keeps a wrap of the check number from upsetting the order.
    std::sort(listed.begin(), listed.end(), [](int x, int y) { return SlotBitsOf(x) < SlotBitsOf(y); });
    EXPECT_EQ(listed, kept);

    EXPECT_EQ(DeleteAllHandles(type, nullptr), 0);
    EXPECT_EQ(HandleTypeTables[type].Count, 0);
    EXPECT_EQ(ListedHandles(type), std::vector<int>{});
}

TEST_F(Handles, ResizeKeepsContentsZeroFillsGrowthAndRelinks)
{
    const int type = HANDLE_TYPE_FILE;
    Use(type, HeaderSize + 16, 8);
    // The middle record has a live neighbour on each side, so moving it tests both links that
    // point at it.
    const int first = CreateHandle(type, -1), middle = CreateHandle(type, -1), last = CreateHandle(type, -1);
    FillBody(LookupHandle(middle), HeaderSize + 16, middle);
    int flag = 0;
    SetHandleDeleteFlag(middle, &flag);

    // Large steps make the block move, so the neighbours' links have to follow it; a small growth
    // after a shrink stays in place, on bytes that held the pattern or the heap's own bookkeeping.
    const int sizes[] = {HeaderSize + 4096, HeaderSize + 100000, HeaderSize + 16, HeaderSize,
                         HeaderSize + 40, HeaderSize + 100000, HeaderSize};
    // The body size that FillBody has covered so far; up to it the pattern is expected, beyond it
    // zeros.
    int previous = HeaderSize + 16;
    for (int size : sizes) {
        ASSERT_EQ(ResizeHandleRecord(middle, size), 0) << size;
        HANDLE_HEADER *record = LookupHandle(middle);
        EXPECT_EQ(record->RecordSize, size);
        EXPECT_EQ(record->Handle, middle);
        EXPECT_EQ(record->DeleteFlag, &flag);
        EXPECT_TRUE(BodyIntact(record, std::min(size, previous), middle));
        // ASSERT stops at the first wrong byte; EXPECT could report up to 100000 of them.
        for (int i = previous; i < size; i++) ASSERT_EQ(Body(record)[i - HeaderSize], 0) << i;
        FillBody(record, size, middle);
        EXPECT_EQ(ListedHandles(type), (std::vector<int>{last, middle, first}));
        previous = size;
    }
    EXPECT_EQ(ResizeHandleRecord(middle, HeaderSize), 0);    // same size
    // A record can never be smaller than its header. The refusals must leave the record as it was,
    // which the size check below confirms.
    EXPECT_EQ(ResizeHandleRecord(middle, HeaderSize - 1), -1);
    EXPECT_EQ(ResizeHandleRecord(middle, -1), -1);
    EXPECT_EQ(LookupHandle(middle)->RecordSize, HeaderSize);
    EXPECT_EQ(DeleteHandle(middle), 0);
    // The flag's address was set before the first resize, so it has travelled with the record
    // through each move.
    EXPECT_EQ(flag, -1);
    EXPECT_EQ(ResizeHandleRecord(middle, HeaderSize + 8), -1);
}

//------------------------------------------------------------------------------------------------
// Load counts and the load threads' hooks
//------------------------------------------------------------------------------------------------

TEST_F(Handles, LoadCountsWithoutLoadThreads)
{
    const int type = HANDLE_TYPE_SOFTSOUND;
    Use(type, HeaderSize, 4);
    const int handle = CreateHandle(type, -1);
    EXPECT_EQ(IsHandleLoading(handle), 0);
    EXPECT_EQ(DecrementHandleLoadCount(handle), -1);    // never below 0
    EXPECT_EQ(IncrementHandleLoadCount(handle, 17), 0);
    EXPECT_EQ(IncrementHandleLoadCount(handle, 18), 0);
    // The record remembers the job of the latest increment, not the first.
    EXPECT_EQ(LookupHandle(handle)->LoadJob, 18);
    // The answer is 1 for loading, not the count, which is 2 here. Two decrements are therefore
    // needed before the record is ready.
    EXPECT_EQ(IsHandleLoading(handle), 1);
    EXPECT_EQ(GetReadyHandleRecord(type, handle), nullptr);
    EXPECT_EQ(DecrementHandleLoadCount(handle), 0);
    EXPECT_EQ(IsHandleLoading(handle), 1);
    EXPECT_EQ(DecrementHandleLoadCount(handle), 0);
    EXPECT_EQ(IsHandleLoading(handle), 0);
    EXPECT_EQ(GetReadyHandleRecord(type, handle), LookupHandle(handle));
    // Without load threads a pending count has no job behind it: deleting does not wait.
    EXPECT_EQ(IncrementHandleLoadCount(handle, 3), 0);
    EXPECT_EQ(DeleteHandle(handle), 0);
    EXPECT_EQ(LookupHandle(handle), nullptr);
}

// A stand-in for the load threads: per handle what cancelling its jobs answers, and what was asked.
struct FakeLoader {
    // An answer of 0 means the job was taken off the queue, -2 that it is running and must be
    // waited for, and -1 that no such job is known.
    std::map<int, int> answers;    // handle -> result for the main thread (absent: -1)
    std::map<int, int> cancels;    // handle -> calls
    // Atomic, because the deleting thread raises it while the job thread polls it in
    // WaitForServes.
    std::atomic<int> serves{0};
    std::thread::id mainThread;
} Loader;

int FakeCancel(int handle)
{
    Loader.cancels[handle]++;
    // A job deleting its own handle from its own thread is never "running" to itself.
    if (std::this_thread::get_id() != Loader.mainThread) return -1;
    // Uses find, since operator[] would add an entry of 0, which would read as a job removed from
    // the queue.
    auto found = Loader.answers.find(handle);
    return found == Loader.answers.end() ? -1 : found->second;
}

// Called over and over while a deletion waits, so its count shows both that a wait took place and
// that it is still going on.
int FakeServe(void)
{
    Loader.serves++;
    return 0;
}

class LoadHooks : public Handles {
protected:
    void SetUp() override
    {
        Loader.answers.clear();
        Loader.cancels.clear();
        Loader.serves = 0;
        // SetUp runs on the same thread as the test body, so this is the thread whose deletions
        // get the prepared answers.
        Loader.mainThread = std::this_thread::get_id();
        HANDLE_LOAD_HOOKS hooks = {FakeCancel, FakeServe};
        SetHandleLoadHooks(&hooks);
        Use(type, HeaderSize + 8, 16);
    }
    // A load thread: waits until the deletion is serving requests, so that the wait is under way.
    static void WaitForServes() { while (Loader.serves < 3) std::this_thread::yield(); }
    // Initialised when the fixture is constructed, before SetUp passes it to Use.
    const int type = HANDLE_TYPE_SOUND;
};

TEST_F(LoadHooks, QueuedJobIsCancelledWithoutWaiting)
{
    const int handle = CreateHandle(type, -1);
    IncrementHandleLoadCount(handle, 42);
    // The load count stays at 1, but with the job off the queue nobody will lower it, so the
    // deletion must not wait for that. One cancel and no serve prove it did not.
    Loader.answers[handle] = 0;
    EXPECT_EQ(DeleteHandle(handle), 0);
    EXPECT_EQ(Loader.cancels[handle], 1);
    EXPECT_EQ(Loader.serves, 0);
    EXPECT_EQ(LookupHandle(handle), nullptr);
}

TEST_F(LoadHooks, RunningJobIsWaitedForWithTheLockReleased)
{
    const int handle = CreateHandle(type, -1);
    IncrementHandleLoadCount(handle, 7);
    // Makes the deletion below wait. The job thread starts work after three serves, and its
    // decrement from 1 to 0 is what lets DeleteHandle finish.
    Loader.answers[handle] = -2;
    int created = -1;
    std::thread job([&] {
        WaitForServes();
        // The job still creates and resizes handles of the type: the lock must be free.
        created = CreateHandle(type, -1);
        // The record may move while the other thread is waiting to delete it, so the deletion
        // cannot rely on a pointer it took before the wait.
        EXPECT_EQ(ResizeHandleRecord(handle, HeaderSize + 64), 0);
        EXPECT_EQ(DecrementHandleLoadCount(handle), 0);
    });
    EXPECT_EQ(DeleteHandle(handle), 0);
    // The join has to come before created is read, since the job thread writes it without any
    // other synchronisation.
    job.join();
    EXPECT_GE(Loader.serves, 3);
    EXPECT_EQ(LookupHandle(handle), nullptr);
    EXPECT_NE(LookupHandle(created), nullptr);
    EXPECT_EQ(ListedHandles(type), (std::vector<int>{created}));
}

TEST_F(LoadHooks, JobThatDeletesItsOwnHandleEndsTheWait)
{
    const int handle = CreateHandle(type, -1);
    IncrementHandleLoadCount(handle, 9);
    Loader.answers[handle] = -2;
    std::thread job([&] {
        WaitForServes();
        // From this thread FakeCancel answers -1, so the job does not wait for itself. The
        // deletion in the main thread then finds the handle gone and still returns 0.
        EXPECT_EQ(DeleteHandle(handle), 0);    // a failed load deletes its handle instead
    });
    EXPECT_EQ(DeleteHandle(handle), 0);
    job.join();
    EXPECT_EQ(LookupHandle(handle), nullptr);
    EXPECT_EQ(HandleTypeTables[type].Count, 0);
}

TEST_F(LoadHooks, DeleteAllCancelsQueuedJobsFirstAndWaitsForRunningOnes)
{
    const int queued = CreateHandle(type, -1), running = CreateHandle(type, -1);
    // The idle handle has no load count, so the loader is not asked about it and it is absent from
    // the expected cancels. The unknown one has a count but no prepared answer, which gives -1.
    const int idle = CreateHandle(type, -1), unknown = CreateHandle(type, -1);
    IncrementHandleLoadCount(queued, 1);
    IncrementHandleLoadCount(running, 2);
    IncrementHandleLoadCount(unknown, 3);
    Loader.answers[queued] = 0;
    Loader.answers[running] = -2;
    std::thread job([&] {
        WaitForServes();
        DecrementHandleLoadCount(running);
    });
    // The two answers of -2 for the running job come from the first pass and from the wait; the
    // wait ends when the job thread lowers the count to 0.
    EXPECT_EQ(DeleteAllHandles(type, nullptr), 0);
    job.join();
    for (int handle : {queued, running, idle, unknown}) EXPECT_EQ(LookupHandle(handle), nullptr);
    // A removed or unknown job counts as done at once; the running one is asked again when waited for.
    EXPECT_EQ(Loader.cancels, (std::map<int, int>{{queued, 1}, {running, 2}, {unknown, 1}}));
}

//------------------------------------------------------------------------------------------------
// Several threads
//------------------------------------------------------------------------------------------------

TEST_F(Handles, ThreadsCreateDeleteResizeAndLookUpTheirOwnHandles)
{
    const int type = HANDLE_TYPE_VERTEX_BUFFER, threads = 4;
    // Half of the draws create and a quarter delete, so each thread ends up with about 3000 / 4 =
    // 750 handles, some 3000 in all, which fits into 4096.
    Use(type, HeaderSize + 8, 4096);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        // Captured by value, because t changes in the loop while the worker is already running.
        workers.emplace_back([=] {
            std::mt19937 random(t + 1);
            std::vector<int> mine;
            for (int i = 0; i < 3000; i++) {
                const unsigned op = random() % 8;
                // An empty list forces a creation, which also keeps the modulo by mine.size()
                // below from dividing by zero.
                if (op < 4 || mine.empty()) {
                    const int handle = CreateHandle(type, -1);
                    ASSERT_GE(handle, 0);
                    // The body holds the handle in its first four bytes and the thread number in
                    // the fifth. memcpy avoids assuming that the body is aligned for an int.
                    memcpy(Body(LookupHandle(handle)), &handle, sizeof(handle));
                    Body(LookupHandle(handle))[4] = (unsigned char)t;
                    mine.push_back(handle);
                } else if (op < 6) {
                    const size_t at = random() % mine.size();
                    ASSERT_EQ(DeleteHandle(mine[at]), 0);
                    ASSERT_EQ(LookupHandle(mine[at]), nullptr);
                    mine.erase(mine.begin() + (long)at);
                } else if (op < 7) {
                    // Never below the original eight body bytes, so the five marked bytes survive
                    // each resize.
                    ASSERT_EQ(ResizeHandleRecord(mine[random() % mine.size()], HeaderSize + 8 + (int)(random() % 256)), 0);
                } else {
                    for (int handle : mine) {
                        HANDLE_HEADER *record = LookupHandle(handle);
                        ASSERT_NE(record, nullptr);
                        int stored;
                        memcpy(&stored, Body(record), sizeof(stored));
                        ASSERT_EQ(stored, handle);
                        ASSERT_EQ(Body(record)[4], (unsigned char)t);
                    }
                }
            }
            // Each worker clears up its own handles, so the table must be empty once the threads
            // have been joined.
            for (int handle : mine) ASSERT_EQ(DeleteHandle(handle), 0);
        });
    }
    for (std::thread &worker : workers) worker.join();
    EXPECT_EQ(HandleTypeTables[type].Count, 0);
    EXPECT_EQ(ListedHandles(type), std::vector<int>{});
}

TEST_F(Handles, ResizeRacingDeleteNeverTouchesAFreedRecord)
{
    const int type = HANDLE_TYPE_INDEX_BUFFER, count = 2000;
    Use(type, HeaderSize, count);
    std::vector<int> handles;
    for (int i = 0; i < count; i++) handles.push_back(CreateHandle(type, -1));
    // Holds the resizer back until the deletions are about to begin, so that the two loops
    // overlap.
    std::atomic<bool> go{false};
    std::thread resizer([&] {
        while (!go) std::this_thread::yield();
        for (int round = 0; round < 4; round++) {
            // The result is ignored, as 0 and -1 are both right depending on who gets to the
            // handle first. The round shifts the size, so it differs from the previous one: for i
            // = 49 the body goes from 400 bytes to 8.
            for (int i = 0; i < count; i++) ResizeHandleRecord(handles[i], HeaderSize + 8 * (1 + (i + round) % 50));
        }
    });
    go = true;
    // Each deletion must succeed whatever the resizer is doing, because a resize keeps the
    // handle's value.
    for (int handle : handles) ASSERT_EQ(DeleteHandle(handle), 0);
    resizer.join();
    EXPECT_EQ(HandleTypeTables[type].Count, 0);
}

}  // namespace
