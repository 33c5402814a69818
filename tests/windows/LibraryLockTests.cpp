// The library lock: re-entry by its owner, hand-over in order of arrival, and exclusion under load.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Windows/QvLibrary.h"

namespace {

// Tests a lock shared by the whole process through the entry, leave and destroy calls and its
// count of waiting threads. The helper polls that count, sleeping a millisecond at a time for up
// to 5000 rounds, so a test goes on once its threads are really queued. The count must match
// exactly, so a surplus waiter fails too. A failed ASSERT here leaves only the helper, and the
// calling test carries on.
void WaitForWaiters(int count)
{
    for (int i = 0; i < 5000 && CountLibraryLockWaiters() < count; i++) Sleep(1);
    ASSERT_EQ(CountLibraryLockWaiters(), count);
}

TEST(LibraryLock, OwnerReentersAndOthersWait)
{
    EnterLibraryLock();
    EnterLibraryLock();
    std::atomic<int> taken{0};
    std::thread other([&] {
        EnterLibraryLock();
        taken = 1;
        LeaveLibraryLock();
    });
    WaitForWaiters(1);
    LeaveLibraryLock();
    // One of two entries is still open; the pause gives a wrong early hand-over time to show in
    // taken.
    Sleep(20);
    EXPECT_EQ(taken, 0) << "still held once";
    LeaveLibraryLock();
    other.join();
    EXPECT_EQ(taken, 1);
}

TEST(LibraryLock, QueuedThreadsGetItInArrivalOrder)
{
    const int count = 24;
    std::vector<int> order;
    std::vector<std::thread> threads;
    EnterLibraryLock();
    for (int i = 0; i < count; i++) {
        threads.emplace_back([&order, i] {
            EnterLibraryLock();
            EnterLibraryLock();
            order.push_back(i);
            LeaveLibraryLock();
            LeaveLibraryLock();
        });
        // The next thread starts only once this one is queued, which makes arrival order equal i.
        WaitForWaiters(i + 1);
    }
    LeaveLibraryLock();
    for (std::thread &thread : threads) thread.join();
    std::vector<int> expected;
    for (int i = 0; i < count; i++) expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(CountLibraryLockWaiters(), 0);
}

TEST(LibraryLock, ExcludesUnderContention)
{
    int counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; i++) {
        threads.emplace_back([&counter] {
            for (int n = 0; n < 500; n++) {
                EnterLibraryLock();
                int seen = counter;
                // Giving up the time slice between read and write invites a lost update: two
                // threads both seeing 7 would both store 8, and the total would fall short of
                // 8000.
                if (n % 50 == 0) Sleep(0);
                counter = seen + 1;
                LeaveLibraryLock();
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(counter, 16 * 500);
}

TEST(LibraryLock, IsCreatedAfreshAfterItWasDestroyed)
{
    EnterLibraryLock();
    LeaveLibraryLock();
    DestroyLibraryLock();
    // A second destroy in a row must be harmless, and the next entry has to build a working lock
    // again.
    DestroyLibraryLock();
    EnterLibraryLock();
    std::thread other([] {
        EnterLibraryLock();
        LeaveLibraryLock();
    });
    WaitForWaiters(1);
    LeaveLibraryLock();
    other.join();
}

}  // namespace
