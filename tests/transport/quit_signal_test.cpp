#include "transport/quit_signal.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "protocol/exceptions.h"
#include "transport/hand_off_queue.h"

namespace tarnwick {
namespace {

std::string QuitMessage() {
  try {
    ThrowIfQuitRequested();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "";
}

class QuitSignalTest : public ::testing::Test {
 protected:
  void TearDown() override { ClearQuitRequest(); }
};

TEST_F(QuitSignalTest, AQuitStaysRecordedWithItsSignalUntilCleared) {
  const struct {
    int signal_number;
    const char* message;
  } cases[] = {{SIGINT, "Interrupted by SIGINT"}, {SIGTERM, "Interrupted by SIGTERM"}, {0, "Interrupted"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FALSE(QuitRequested());
    EXPECT_EQ(QuitMessage(), "");
    RequestQuit(c.signal_number);
    EXPECT_TRUE(QuitRequested());
    EXPECT_EQ(QuitMessage(), c.message);
    EXPECT_EQ(QuitMessage(), c.message) << "asking does not use it up";
    ClearQuitRequest();
  }
}

TEST_F(QuitSignalTest, WakeUpsAreCalledWhileTheyLiveOnly) {
  int first = 0, second = 0;
  {
    QuitWake outer([&] { ++first; });
    {
      QuitWake inner([&] { ++second; });
      RequestQuit();
    }
    RequestQuit();
  }
  RequestQuit();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
}

TEST_F(QuitSignalTest, AWaitThatStartsAfterAQuitFindsItsEntryAtOnce) {
  RefPtr<HandOffQueue> queue = HandOffQueue::MakeReplyQueue();
  EXPECT_FALSE(RequestQuit()) << "nothing waits";
  QuitWatch watch(queue);
  ASSERT_EQ(queue->Size(), 1u);
  EXPECT_EQ(queue->TryTake()->kind, HandOffKind::kQuit);
}

TEST_F(QuitSignalTest, SigtermWhileNothingWaitsIsRecordedAndTheProcessGoesOn) {
  InstallQuitSignalHandling();  // before any thread of this test starts
  std::mutex mutex;
  std::condition_variable woken;
  bool called = false;
  {
    QuitWake wake([&] {
      std::lock_guard lock(mutex);
      called = true;
      woken.notify_all();
    });
    kill(getpid(), SIGTERM);
    std::unique_lock lock(mutex);
    EXPECT_TRUE(woken.wait_for(lock, std::chrono::seconds(30), [&] { return called; }));
  }
  EXPECT_TRUE(QuitRequested());
  EXPECT_EQ(QuitMessage(), "Interrupted by SIGTERM");
  RemoveQuitSignalHandling();
}

}  // namespace
}  // namespace tarnwick
