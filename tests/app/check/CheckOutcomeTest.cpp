// What one check found, and the listeners it is published to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/check/uCheckOutcome.h"

namespace {

// Remove waits for a call in progress: once it returns, the listener is
// neither running nor called again (its captures may go).
TEST(CheckListeners, RemoveWaitsForACallInProgress) {
  TCheckListeners listeners;
  std::atomic<bool> inside{false}, entered{false}, removed{false}, calledAfter{false};
  const int id = listeners.Add([&](const TCheckOutcome&) {
    if (removed) calledAfter = true;
    inside = true;
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    inside = false;
  });
  std::thread publisher([&] {
    for (int i = 0; i < 20; ++i) listeners.Publish(TCheckOutcome());
  });
  while (!entered) std::this_thread::yield();
  listeners.Remove(id);
  removed = true;
  EXPECT_FALSE(inside);
  publisher.join();
  EXPECT_FALSE(calledAfter);
}

}  // namespace
