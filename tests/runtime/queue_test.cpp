/*
 * Exercises the pointer queue as a ring buffer: order, wrap-around, growth, batch removal and the
 * waking of blocked consumers. Small integers stand in for items, and a fixture owns the queue
 * that each test sets up with its own capacity. The single-threaded tests look directly at head,
 * tail and capacity, while the threaded ones start consumers on the blocking removal and feed them
 * from the test thread. Where a test needs a consumer to be blocked before it adds, it polls the
 * thread's scheduler state instead of trusting a fixed delay.
 */
#include "runtime/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Carries the number in the pointer value itself, so nothing is allocated and the result must
// never be dereferenced. Item 0 becomes a null pointer.
void *item(intptr_t n)
{
    return reinterpret_cast<void *>(n);
}

intptr_t number(void *p)
{
    return reinterpret_cast<intptr_t>(p);
}

// The scheduler state of a thread of this process ('S' while it sleeps).
char thread_state(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the search runs from the end. In "12 (a) b) S 1" the last one is followed by
    // a space and then the state, hence the offset of 2. An unreadable file gives empty text and
    // so '?'.
    size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// Every test must call queue_init first, because TearDown releases the slot array, the mutex and
// the condition variable without checking them. The items are plain numbers and need no release.
struct QueueFixture : ::testing::Test {
    Queue queue;
    void TearDown() override
    {
        free(queue.items);
        pthread_mutex_destroy(&queue.mutex);
        pthread_cond_destroy(&queue.cond);
    }
};

TEST_F(QueueFixture, GrowsWhenOneSlotIsLeft)
{
    queue_init(&queue, 4);
    for (int i = 1; i <= 3; i++)
        queue_add_fast(&queue, item(i));
    // Three items in four slots leave one free, which is still allowed; the fourth add doubles the
    // array.
    EXPECT_EQ(queue.capacity, 4);
    queue_add_fast(&queue, item(4));
    EXPECT_EQ(queue.capacity, 8);
    EXPECT_EQ(queue.head, 0);
    EXPECT_EQ(queue.tail, 4);
    EXPECT_EQ(queue_length(&queue), 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(number(queue.items[i]), i + 1);
}

TEST_F(QueueFixture, WrappedItemsKeepTheirOrderThroughGrowth)
{
    queue_init(&queue, 4);
    intptr_t next_in = 1, next_out = 1;
    // Each round adds two and removes two, so after three rounds the queue is empty with head at 6
    // mod 4 = 2. The next three items then take slots 2, 3 and 0.
    for (int round = 0; round < 3; round++) {  // walk head and tail around
        queue_add_fast(&queue, item(next_in++));
        queue_add_fast(&queue, item(next_in++));
        EXPECT_EQ(number(queue_remove_wait(&queue)), next_out++);
        EXPECT_EQ(number(queue_remove_wait(&queue)), next_out++);
    }
    queue_add_fast(&queue, item(next_in++));
    queue_add_fast(&queue, item(next_in++));
    queue_add_fast(&queue, item(next_in++));
    ASSERT_NE(queue.head, 0) << "the items should wrap for this case";
    queue_add_fast(&queue, item(next_in++));  // grows with wrapped items
    EXPECT_EQ(queue.capacity, 8);
    while (!queue_is_empty(&queue))
        EXPECT_EQ(number(queue_remove_wait(&queue)), next_out++);
    // Equal counters show that growth neither lost nor duplicated an item.
    EXPECT_EQ(next_out, next_in);
}

TEST_F(QueueFixture, BatchRemovalFromSlotZero)
{
    queue_init(&queue, 16);
    for (int i = 1; i <= 5; i++)
        queue_add(&queue, item(i));
    void *out[10];
    ASSERT_EQ(queue_remove_many(&queue, out, 2), 2);
    EXPECT_EQ(number(out[0]), 1);
    EXPECT_EQ(number(out[1]), 2);
    EXPECT_EQ(queue.head, 2);
    ASSERT_EQ(queue_remove_many(&queue, out, 10), 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(number(out[i]), i + 3);
    // Emptying the queue by batch moves both indices back to slot 0, while the partial batch
    // before it only advanced head to 2.
    EXPECT_EQ(queue.head, 0);
    EXPECT_EQ(queue.tail, 0);
    // On an empty queue the batch removal returns 0 and does not block.
    EXPECT_EQ(queue_remove_many(&queue, out, 10), 0);
}

TEST_F(QueueFixture, BatchRemovalOfWrappedItems)
{
    queue_init(&queue, 4);
    void *out[4];
    queue_add(&queue, item(1));
    queue_add(&queue, item(2));
    queue_add(&queue, item(3));
    EXPECT_EQ(number(queue_remove_wait(&queue)), 1);
    EXPECT_EQ(number(queue_remove_wait(&queue)), 2);
    // Item 4 goes to slot 3, the last one, and tail wraps to 0.
    queue_add(&queue, item(4));
    queue_add(&queue, item(5));  // slot 0: wrapped
    ASSERT_EQ(queue.head, 2);
    ASSERT_EQ(queue.tail, 1);
    ASSERT_EQ(queue_remove_many(&queue, out, 4), 3);
    EXPECT_EQ(number(out[0]), 3);
    EXPECT_EQ(number(out[1]), 4);
    EXPECT_EQ(number(out[2]), 5);
    EXPECT_EQ(queue.head, 0);
    EXPECT_EQ(queue.tail, 0);
    EXPECT_EQ(queue_length(&queue), 0);
}

TEST_F(QueueFixture, RemoveWaitReturnsQueuedItemAtOnce)
{
    queue_init(&queue, 4);
    queue_add(&queue, item(7));
    EXPECT_EQ(number(queue_remove_wait(&queue)), 7);
}

TEST_F(QueueFixture, AddWakesBlockedConsumer)
{
    queue_init(&queue, 4);
    std::atomic<intptr_t> got{0};
    std::atomic<pid_t> tid{0};
    std::thread consumer([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        got = number(queue_remove_wait(&queue));
    });
    // Bounded wait until the consumer sleeps in queue_remove_wait.
    bool asleep = false;
    for (int i = 0; i < 2000 && !asleep; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The tid stays 0 until the consumer has stored it, and only then is there a thread to
        // look up.
        asleep = tid != 0 && thread_state(tid) == 'S';
    }
    // Not an ASSERT: returning here would destroy a joinable std::thread, which terminates the
    // process.
    EXPECT_TRUE(asleep);
    EXPECT_EQ(got.load(), 0);
    queue_add(&queue, item(42));
    consumer.join();
    EXPECT_EQ(got.load(), 42);
}

// Three consumers wait; three items come one right after the other, while
// the first consumer woken is still on its way back from the wait. Each
// consumer keeps its item until all three are taken: every item must have
// woken a consumer of its own, not just the one that ended the queue's
// emptiness.
TEST_F(QueueFixture, EveryAddWakesAWaitingConsumer)
{
    constexpr int CONSUMERS = 3;
    queue_init(&queue, 16);
    std::atomic<int> taken{0}, done{0};
    std::atomic<bool> release{false};
    std::atomic<pid_t> tids[CONSUMERS] = {};
    std::vector<std::thread> consumers;
    for (int i = 0; i < CONSUMERS; i++) {
        // The index is captured by value because the loop changes it while the threads run;
        // everything else is shared by reference.
        consumers.emplace_back([&, i] {
            tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
            while (number(queue_remove_wait(&queue)) != 0) {
                taken++;
                // The time limit keeps a consumer from holding its item forever if release is
                // never set.
                auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (!release && std::chrono::steady_clock::now() < give_up)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            done++;
        });
    }
    // Bounded wait until every consumer sleeps in queue_remove_wait.
    auto asleep = [&] {
        for (const std::atomic<pid_t> &tid : tids)
            if (tid == 0 || thread_state(tid) != 'S')
                return false;
        return true;
    };
    for (int i = 0; i < 2000 && !asleep(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(asleep());
    for (int i = 1; i <= CONSUMERS; i++)
        queue_add(&queue, item(i));
    for (int i = 0; i < 2000 && taken < CONSUMERS; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(taken.load(), CONSUMERS) << "items waited while consumers slept";

    // Each consumer ends at an item 0. The broadcast reaches consumers that
    // a signal might have missed, so that this test always ends.
    release = true;
    // One 0 per consumer is enough, since a consumer leaves its loop at the first one it takes.
    for (int i = 0; i < CONSUMERS; i++)
        queue_add(&queue, item(0));
    for (int i = 0; i < 5000 && done < CONSUMERS; i++) {
        pthread_cond_broadcast(&queue.cond);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(done.load(), CONSUMERS);
    for (std::thread &consumer : consumers)
        consumer.join();
}

TEST_F(QueueFixture, ConsumersTakeEveryItemInOrder)
{
    // Starting at the small capacity of 2 makes the queue grow while the consumer is removing,
    // whenever the producer gets ahead.
    queue_init(&queue, 2);
    constexpr int count = 2000;
    std::atomic<int> sum{0};
    std::thread consumer([&] {
        intptr_t expected = 1;
        for (int i = 0; i < count; i++) {
            intptr_t n = number(queue_remove_wait(&queue));
            if (n == expected)
                sum++;
            // Continuing from the number received limits a gap to one miss: for 1, 3, 4 only the 3
            // goes uncounted. The sum reaches count only if all numbers arrive in order.
            expected = n + 1;
        }
    });
    for (int i = 1; i <= count; i++)
        queue_add(&queue, item(i));
    consumer.join();
    EXPECT_EQ(sum.load(), count);
}

}  // namespace
