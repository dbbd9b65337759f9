// The tick schedule against a coarse timer: on Windows a wait ends only at the system timer's
// next beat, every 15.625 ms unless a finer period is asked for. Driven with a simulated clock
// for three minutes, the loop must still tick 20 times a second on average and never leave
// more than one interval and one beat between two ticks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "host/main_loop.hpp"

using namespace halvard;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds windows_beat = 15625us;
constexpr std::chrono::seconds simulated = 180s;

// How a wait of the loop ends on a coarse timer.
enum class Wake {
    // At the first beat of the system timer after the wait is over.
    NextBeat,
    // After the wait rounded up to whole beats, counted from its start.
    WholeBeats,
};

struct CoarseTimerCase {
    std::string name;
    Wake wake;
    std::chrono::nanoseconds beat;
    std::chrono::nanoseconds start;  // where the first tick's wait starts between two beats
};

void PrintTo(const CoarseTimerCase& c, std::ostream* os) {
    *os << c.name;
}

std::chrono::nanoseconds round_up(std::chrono::nanoseconds v, std::chrono::nanoseconds beat) {
    return (v + beat - 1ns) / beat * beat;
}

// When a wait of `wait` started at `now` (nanoseconds since the clock's origin) ends.
std::chrono::nanoseconds woken(const CoarseTimerCase& c, std::chrono::nanoseconds now,
                               std::chrono::nanoseconds wait) {
    if (c.wake == Wake::NextBeat) {
        return round_up(now + wait, c.beat);
    }
    return now + round_up(wait, c.beat);
}

class TickScheduleOnACoarseTimer : public ::testing::TestWithParam<CoarseTimerCase> {};

TEST_P(TickScheduleOnACoarseTimer, Keeps20ASecondAndNoIntervalBeyond50msAndOneBeat) {
    const CoarseTimerCase& c = GetParam();
    const Instant origin = Instant{} + 1h;
    std::chrono::nanoseconds now = c.start;
    TickSchedule schedule(origin + now);
    std::size_t ticks = 0;
    std::chrono::nanoseconds first_tick{0}, last_tick{0}, longest{0};
    // An idle loop: every pass waits as long as the schedule allows, then ticks when due. A
    // pass that waits not at all ticks, and the next one waits at least one beat, so the
    // passes are bounded by twice the beats in the simulated time.
    const std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(c.beat, tick_interval);
    const auto passes = 2 * static_cast<std::size_t>(simulated / step) + 2;
    for (std::size_t pass = 0; pass < passes && now < simulated; ++pass) {
        now = woken(c, now, schedule.wait(origin + now));
        if (!schedule.take(origin + now)) {
            continue;
        }
        if (ticks == 0) {
            first_tick = now;
        } else {
            longest = std::max(longest, now - last_tick);
        }
        last_tick = now;
        ++ticks;
    }
    ASSERT_GT(ticks, 1u);
    const double seconds = std::chrono::duration<double>(last_tick - first_tick).count();
    const double per_second = static_cast<double>(ticks - 1) / seconds;
    EXPECT_NEAR(per_second, 20.0, 0.01);
    EXPECT_LE(longest, tick_interval + c.beat) << "longest interval " << longest.count() << " ns";
}

INSTANTIATE_TEST_SUITE_P(
    Table, TickScheduleOnACoarseTimer,
    ::testing::Values(CoarseTimerCase{"WindowsDefaultBeat", Wake::NextBeat, windows_beat, 0ns},
                      CoarseTimerCase{"WindowsDefaultBeatStartingBetweenBeats", Wake::NextBeat,
                                      windows_beat, 7ms},
                      CoarseTimerCase{"EveryWaitRoundedUpToWholeBeats", Wake::WholeBeats,
                                      windows_beat, 0ns},
                      CoarseTimerCase{"FineTimerOf1ms", Wake::NextBeat, 1ms, 300us}),
    [](const auto& info) { return info.param.name; });

}  // namespace
