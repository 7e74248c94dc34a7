/*
 * Exercises HandOffQueue in two forms: the transport queue, whose descriptor polls readable
 * exactly while entries wait, and the reply queue, which has no descriptor and is waited on
 * through Wait. Block builds entries whose signature acts as a label, and SignatureOf reads it
 * back to show which entry came out. Wait and Purge pass entries to a selector that answers take,
 * drop or leave, and Wait also ends on a stop predicate or a cancellation. The threaded tests rely
 * on each wait-ending condition being in place before the waiter is woken.
 */
#include "transport/hand_off_queue.h"

#include <poll.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/data_block.h"
#include "protocol/exceptions.h"

namespace tarnwick {
namespace {

using Verdict = HandOffQueue::Verdict;

// A zero timeout makes this a snapshot: poll returns 1 only if the descriptor is readable at this
// moment, so a signal that comes late is not hidden by waiting for it.
bool SignalFdReadable(const HandOffQueue& queue) {
  pollfd fd{queue.SignalFd(), POLLIN, 0};
  return poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN);
}

HandOffEntry Block(HandOffKind kind, int32_t signature, uint64_t source = 0) {
  RefPtr<IDataBlock> block = NewDataBlock();
  block->WriteSignature(signature);
  HandOffEntry entry = HandOffEntry::WithBlock(kind, block);
  entry.source = source;
  return entry;
}

// Needs an entry that carries a block, so it is not for entries made by Signal or Failure, which
// are given none.
int32_t SignatureOf(const HandOffEntry& entry) { return entry.block->ReadSignature(); }

TEST(HandOffQueueTest, TransportQueueKeepsOrderAndSignalsExactlyWhileEntriesWait) {
  RefPtr<HandOffQueue> queue = HandOffQueue::MakeTransportQueue();
  ASSERT_GE(queue->SignalFd(), 0);
  EXPECT_FALSE(SignalFdReadable(*queue));

  queue->Post(Block(HandOffKind::kSendRequest, 0xDA01));
  queue->Post(Block(HandOffKind::kSendRequest, 0xDA02));
  queue->Post(Block(HandOffKind::kSendRequest, 0xDA03));
  EXPECT_TRUE(SignalFdReadable(*queue));

  std::optional<HandOffEntry> first = queue->TryTake();
  ASSERT_TRUE(first);
  EXPECT_EQ(SignatureOf(*first), 0xDA01);
  EXPECT_TRUE(SignalFdReadable(*queue)) << "two entries still wait";
  std::optional<HandOffEntry> second = queue->TryTake();
  ASSERT_TRUE(second);
  EXPECT_EQ(SignatureOf(*second), 0xDA02);
  std::optional<HandOffEntry> third = queue->TryTake();
  ASSERT_TRUE(third);
  EXPECT_EQ(SignatureOf(*third), 0xDA03);

  EXPECT_FALSE(SignalFdReadable(*queue));
  EXPECT_FALSE(queue->TryTake());

  // Signalled again by the next entry after being drained.
  queue->Post(Block(HandOffKind::kSendRequest, 0xDA04));
  EXPECT_TRUE(SignalFdReadable(*queue));
}

TEST(HandOffQueueTest, ReplyQueueHasNoDescriptor) { EXPECT_EQ(HandOffQueue::MakeReplyQueue()->SignalFd(), -1); }

TEST(HandOffQueueTest, WaitAppliesEachVerdictInArrivalOrder) {
  RefPtr<HandOffQueue> queue = HandOffQueue::MakeReplyQueue();
  queue->Post(Block(HandOffKind::kBlockArrived, 0xDB01, /*source=*/1));  // from an old opening
  queue->Post(HandOffEntry::Signal(HandOffKind::kSendDone));
  queue->Post(Block(HandOffKind::kBlockArrived, 0xDB02, 2));
  queue->Post(Block(HandOffKind::kBlockArrived, 0xDB03, 2));

  // Over the four entries: the source 1 block is dropped, SendDone is left in place, and 0xDB02 is
  // taken and ends the wait. SendDone and 0xDB03 remain, hence a size of 2.
  auto select = [](const HandOffEntry& entry) {
    if (entry.source == 1) return Verdict::kDrop;
    return entry.kind == HandOffKind::kBlockArrived ? Verdict::kTake : Verdict::kLeave;
  };
  // A stop predicate that never fires, so only a taken entry ends the wait. If nothing matched,
  // the test would hang rather than fail.
  auto never = [] { return false; };

  std::optional<HandOffEntry> taken = queue->Wait(nullptr, select, never);
  ASSERT_TRUE(taken);
  EXPECT_EQ(SignatureOf(*taken), 0xDB02);
  // The old opening's block is gone; the SendDone stays ahead of the rest.
  ASSERT_EQ(queue->Size(), 2u);
  std::optional<HandOffEntry> left = queue->TryTake();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->kind, HandOffKind::kSendDone);
}

TEST(HandOffQueueTest, WaitLooksOnlyAtTheKindsItWatchesYetKeepsPostingOrder) {
  RefPtr<HandOffQueue> queue = HandOffQueue::MakeReplyQueue();
  // A backlog of requests from the peer, then what the wait is for.
  for (int i = 0; i < 10000; ++i) queue->Post(Block(HandOffKind::kBlockArrived, 0xDA04));
  queue->Post(HandOffEntry::Signal(HandOffKind::kSendDone));
  queue->Post(Block(HandOffKind::kBlockArrived, 0xDB02, /*source=*/1));
  queue->Post(HandOffEntry::Signal(HandOffKind::kThreadFailure));
  // Counts selector calls, which is how the test sees that unwatched entries were skipped without
  // being offered to the selector.
  int looked_at = 0;
  auto take = [&](const HandOffEntry&) {
    ++looked_at;
    return Verdict::kTake;
  };
  auto never = [] { return false; };

  std::optional<HandOffEntry> done = queue->Wait(nullptr, take, never, KindBit(HandOffKind::kSendDone));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->kind, HandOffKind::kSendDone);
  EXPECT_EQ(looked_at, 1) << "the backlog was passed over";

  // Across watched kinds the first posted comes first.
  looked_at = 0;
  auto first =
      queue->Wait(nullptr, take, never, KindBit(HandOffKind::kThreadFailure) | KindBit(HandOffKind::kBlockArrived));
  ASSERT_TRUE(first);
  EXPECT_EQ(SignatureOf(*first), 0xDA04);
  EXPECT_EQ(looked_at, 1);
  // This selector would drop the source 1 block if it were shown it, but the mask leaves out
  // kBlockArrived. Of 10003 posted entries three have been taken by now, so 10000 remain: 9999 of
  // the backlog and 0xDB02.
  auto failure = queue->Wait(
      nullptr, [](const HandOffEntry& entry) { return entry.source == 1 ? Verdict::kDrop : Verdict::kTake; }, never,
      KindBit(HandOffKind::kThreadFailure) | KindBit(HandOffKind::kSendRequest));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, HandOffKind::kThreadFailure);
  EXPECT_EQ(queue->Size(), 10000u) << "the unwatched old block is still queued";

  // Taking without a selector still follows posting order across kinds.
  EXPECT_EQ(SignatureOf(*queue->TryTake()), 0xDA04);
}

TEST(HandOffQueueTest, WaitSleepsUntilAMatchingEntryIsPostedFromAnotherThread) {
  RefPtr<HandOffQueue> queue = HandOffQueue::MakeReplyQueue();
  // The block is posted first, so the wait may wake for an entry it has to leave and must then go
  // on waiting. The outcome is the same if both posts happen before Wait starts.
  std::thread poster([queue] {
    queue->Post(Block(HandOffKind::kBlockArrived, 0xDA10));
    queue->Post(HandOffEntry::Signal(HandOffKind::kSendDone));
  });
  std::optional<HandOffEntry> done = queue->Wait(
      nullptr,
      [](const HandOffEntry& entry) { return entry.kind == HandOffKind::kSendDone ? Verdict::kTake : Verdict::kLeave; },
      [] { return false; });
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the process.
  poster.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->kind, HandOffKind::kSendDone);
  // The entry it passed over is still there for the next taker.
  ASSERT_EQ(queue->Size(), 1u);
  EXPECT_EQ(SignatureOf(*queue->TryTake()), 0xDA10);
}

TEST(HandOffQueueTest, WaitGivesUpWhenToldSoAfterNotify) {
  RefPtr<HandOffQueue> queue = HandOffQueue::MakeReplyQueue();
  std::atomic<bool> over{false};
  std::thread ender([&] {
    // The flag is set before Notify so that a wait woken by it reads true. The other way round,
    // the wait could read false and sleep again with nothing left to wake it.
    over = true;
    queue->Notify();
  });
  std::optional<HandOffEntry> entry = queue->Wait(
      nullptr, [](const HandOffEntry&) { return Verdict::kTake; }, [&] { return over.load(); });
  ender.join();
  EXPECT_FALSE(entry);
}

TEST(HandOffQueueTest, FailureEntryCarriesTheVeryExceptionObject) {
  RefPtr<HandOffQueue> queue = HandOffQueue::MakeReplyQueue();
  std::exception_ptr failure = std::make_exception_ptr(ESocketError("boom"));
  queue->Post(HandOffEntry::Failure(failure));
  std::optional<HandOffEntry> entry = queue->TryTake();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->kind, HandOffKind::kThreadFailure);
  // Two exception_ptr values are equal only when they refer to the same exception object, so a
  // copy with the same text would not pass.
  EXPECT_EQ(entry->failure, failure);
}

TEST(HandOffQueueTest, ACancelEndsAWaitWithNothingWhateverIsQueued) {
  RefPtr<HandOffQueue> queue = HandOffQueue::MakeReplyQueue();
  const RefPtr<Cancellation> cancel = MakeRef<Cancellation>();
  auto take = [](const HandOffEntry&) { return Verdict::kTake; };
  auto never = [] { return false; };
  std::thread canceller([&] {
    // Only once the wait sleeps, so that the cancel has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel->Cancel(nullptr);
  });
  // The queue is empty and the predicate never fires, which leaves the cancel as the one thing
  // that can end this wait.
  EXPECT_FALSE(queue->Wait(cancel, take, never));
  canceller.join();

  // An entry posted after the cancel (a failure it caused) does not outrun
  // it, in this wait or a later one.
  queue->Post(HandOffEntry::Signal(HandOffKind::kSendDone));
  EXPECT_FALSE(queue->Wait(cancel, take, never));
  EXPECT_EQ(queue->Size(), 1u) << "left queued";
  EXPECT_TRUE(queue->Wait(nullptr, take, never)) << "a wait without the cancel still takes it";
}

TEST(HandOffQueueTest, PurgeDropsOnlyWhatTheSelectorDrops) {
  RefPtr<HandOffQueue> queue = HandOffQueue::MakeTransportQueue();
  queue->Post(Block(HandOffKind::kBlockArrived, 0xDB01, 7));
  queue->Post(Block(HandOffKind::kBlockArrived, 0xDB02, 8));
  queue->Purge([](const HandOffEntry& entry) { return entry.source == 7 ? Verdict::kDrop : Verdict::kLeave; });
  ASSERT_EQ(queue->Size(), 1u);
  EXPECT_EQ(SignatureOf(*queue->TryTake()), 0xDB02);

  // The queue is empty again here, so this post raises the signal anew and the purge, not a take,
  // has to lower it.
  queue->Post(Block(HandOffKind::kBlockArrived, 0xDB03, 7));
  queue->Purge([](const HandOffEntry&) { return Verdict::kDrop; });
  EXPECT_FALSE(SignalFdReadable(*queue)) << "an emptied queue stops signalling";
}

}  // namespace
}  // namespace tarnwick
