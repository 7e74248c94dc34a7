/*
 * Checks the process-wide quit cancellation: RequestQuit records the first signal, children made
 * from QuitCancellation() pass it on through their descriptors, and ThrowIfCancelled raises a text
 * naming it. A quit stays recorded until ClearQuitRequest runs, so the fixture clears it after
 * each test. The last test sends a real SIGTERM between installing and removing the handling.
 */
#include "transport/quit_signal.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "protocol/exceptions.h"
#include "transport/quit_signal_testing.h"

namespace tarnwick {
namespace {

// An empty result means nothing was thrown, that is, not cancelled.
std::string ReasonOf(const Cancellation& cancellation) {
  try {
    cancellation.ThrowIfCancelled();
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
  } cases[] = {{SIGINT, "Interrupted by SIGINT"},
               {SIGTERM, "Interrupted by SIGTERM"},
               {SIGHUP, "Interrupted by SIGHUP"},
               {0, "Interrupted"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FALSE(QuitCancellation()->Cancelled());
    EXPECT_EQ(ReasonOf(*QuitCancellation()), "");
    RequestQuit(c.signal_number);
    EXPECT_TRUE(QuitCancellation()->Cancelled());
    EXPECT_EQ(ReasonOf(*QuitCancellation()), c.message);
    EXPECT_EQ(ReasonOf(*QuitCancellation()), c.message) << "asking does not use it up";
    RequestQuit(SIGINT);
    EXPECT_EQ(ReasonOf(*QuitCancellation()), c.message) << "the first quit stays";
    ClearQuitRequest();
  }
}

TEST_F(QuitSignalTest, AQuitReachesWaitsGivenAChildMadeBeforeOrAfterIt) {
  const RefPtr<Cancellation> before = MakeRef<Cancellation>(QuitCancellation());
  RequestQuit(SIGTERM);
  const RefPtr<Cancellation> after = MakeRef<Cancellation>(QuitCancellation());
  for (const RefPtr<Cancellation>& child : {before, after}) {
    // The zero timeout demands that the child is readable already, even when it was made from a
    // parent that had been cancelled before.
    pollfd fd{child->Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&fd, 1, 0), 1) << "a poll wait wakes";
    EXPECT_EQ(ReasonOf(*child), "Interrupted by SIGTERM");
  }
}

TEST_F(QuitSignalTest, SigtermWhileNothingWaitsIsRecordedAndTheProcessGoesOn) {
  InstallQuitSignalHandling();  // before any thread of this test starts
  const RefPtr<Cancellation> quit = QuitCancellation();
  kill(getpid(), SIGTERM);
  // Waits up to 30 seconds instead of expecting the quit to be recorded by the time kill returns.
  pollfd fd{quit->Fd(), POLLIN, 0};
  EXPECT_EQ(poll(&fd, 1, 30000), 1);
  EXPECT_TRUE(quit->Cancelled());
  EXPECT_EQ(ReasonOf(*quit), "Interrupted by SIGTERM");
  RemoveQuitSignalHandling();
}

}  // namespace
}  // namespace tarnwick
