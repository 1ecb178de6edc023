/*
 * Pins down how code can pause and be woken through a Clock. ManualClock keeps its own time, which
 * sleep, wait and advance move, so its tests compare exact seconds; a StopEvent ends a wait early
 * on the manual and the system clock alike.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orvane {
namespace {

TEST(ManualClock, PausesMoveTheClockAndAreRecorded) {
  ManualClock clock(100);
  std::vector<double> seen_at;
  clock.on_pause([&](double) { seen_at.push_back(clock.now()); });
  StopEvent never;
  clock.sleep(2);
  EXPECT_FALSE(clock.wait(never, 5));
  clock.advance(0.5);
  // 100 + 2 + 5 + 0.5 gives 107.5, while steady counts from construction; advance moves both but
  // is no pause.
  EXPECT_DOUBLE_EQ(clock.now(), 107.5);
  EXPECT_DOUBLE_EQ(clock.steady(), 7.5);
  EXPECT_EQ(clock.pauses(), (std::vector<double>{2, 5}));
  EXPECT_EQ(seen_at, (std::vector<double>{100, 102}));  // the hook runs before the clock moves
}

TEST(ManualClock, ASetEventEndsTheWaitWithoutMovingTheClock) {
  ManualClock clock(0);
  StopEvent stop;
  stop.set();
  EXPECT_TRUE(clock.wait(stop, 30));
  EXPECT_DOUBLE_EQ(clock.now(), 0);
  EXPECT_TRUE(clock.pauses().empty());

  // the event set during the pause (by the hook, as another thread would) is reported
  StopEvent later;
  clock.on_pause([&](double) { later.set(); });
  EXPECT_TRUE(clock.wait(later, 3));
  EXPECT_DOUBLE_EQ(clock.now(), 3);
}

TEST(StopEvent, AnEndlessWaitReturnsOnceAnotherThreadSetsIt) {
  for (Clock* clock : {static_cast<Clock*>(&system_clock()), static_cast<Clock*>(new ManualClock())}) {
    StopEvent stop;
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stop.set();
    });
    // A negative timeout waits without limit, so only the event set after 20 ms can end this.
    EXPECT_TRUE(clock->wait(stop, -1));
    setter.join();
    if (clock != &system_clock()) delete clock;
  }
  StopEvent idle;
  EXPECT_FALSE(system_clock().wait(idle, 0.01));
  idle.set();
  idle.clear();
  EXPECT_FALSE(idle.is_set());
}

}  // namespace
}  // namespace orvane
