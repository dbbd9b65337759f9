// The tick schedule against a coarse timer: on Windows a wait ends only at the system timer's
// next beat, every 15.625 ms unless a finer period is asked for. Driven with a simulated clock
// for three minutes, the loop must still tick 20 times a second on average and never leave
// more than one interval and one beat between two ticks. Then the missed ticks, with a
// simulated clock too: a week with nobody playing is caught up on in bounded work, and a stall
// counts its ticks by the same rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "host/main_loop.hpp"
#include "trainer_fixture.hpp"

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

// ---- missed ticks ----

constexpr auto week = std::chrono::hours(7 * 24);

// The number of schedule slots between the server's start and `now`: what the tick number
// reads when every slot counts.
std::uint32_t slots_by(Instant start, Instant now) {
    return static_cast<std::uint32_t>((now - start) / tick_interval);
}

// The loop's passes while nobody plays, by hand: each sleeps until the first tick that has work
// (at most until `until`), catches up on the ticks slept through and runs the one that is due.
// How many passes that took.
std::size_t idle_passes(TickSchedule& schedule, Server& server, Instant until) {
    std::size_t passes = 0;
    for (Instant idle_until = Instant::min(); passes < 100; ++passes) {
        const Instant wake =
            idle_until == Instant::max() ? until : schedule.first_tick_from(idle_until);
        if (wake >= until) {
            break;
        }
        catch_up(schedule, server, wake, idle_until);
        if (tick_when_due(schedule, server, wake)) {
            idle_until = server.idle_until();
        }
    }
    return passes;
}

TEST(MissedTicks, AWeekWithNobodyPlayingIsCaughtUpInOneStepAndTheNextDatagramIsAnswered) {
    using halvard::testing::at;
    using halvard::testing::loop_addr;
    using halvard::testing::Trainer;
    Config settings = halvard::testing::test_config();
    settings.world = WorldMode::Fixed;
    settings.minute_secs = 2;
    settings.time = {12, 0};
    const Instant start = at(0);
    Server server(settings, start);
    TickSchedule schedule(start);
    // Ann leaves join bookkeeping behind: her budget goes after 2 s, her pending join after 60 s.
    Trainer ann{loop_addr(1), "Ann"};
    ASSERT_TRUE(ann.join(server, at(0.01)));
    ann.send(server, ann.leave(), at(0.02));

    // Three passes: the tick that settles Ann's leaving, and one for each piece of bookkeeping.
    EXPECT_EQ(idle_passes(schedule, server, start + week), 3u);
    EXPECT_TRUE(server.join_budgets.empty());
    EXPECT_TRUE(server.pending_joins.empty());
    EXPECT_EQ(server.idle_until(), Instant::max());

    // The week's other ticks, about twelve million, in one step when a datagram wakes the loop.
    const Instant woken = start + week + 13ms;
    EXPECT_EQ(catch_up(schedule, server, woken, server.idle_until()),
              slots_by(start, woken) - slots_by(start, at(60.05)));
    EXPECT_EQ(server.tick_count, slots_by(start, woken));
    EXPECT_EQ(schedule.next_tick, start + week + tick_interval);
    // 7 days at 2 s a game minute are 210 game days: noon again.
    EXPECT_NEAR(server.clock, 12 * 60, 1e-6);

    Trainer ben{loop_addr(2), "Ben"};
    ASSERT_TRUE(ben.join(server, woken));
    ben.send(server, ben.state(halvard::testing::on_foot({0, 0, 0})), woken);
    EXPECT_EQ(catch_up(schedule, server, woken + 1ms, server.idle_until()), 0u);
    const auto batch = tick_when_due(schedule, server, start + week + tick_interval);
    ASSERT_TRUE(batch.has_value());
    const auto snap = halvard::testing::snapshot_to(*batch, ben.addr);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->tick, slots_by(start, start + week + tick_interval));
    ASSERT_TRUE(snap->world.has_value());
    EXPECT_EQ(snap->world->hour, 12);
    EXPECT_EQ(snap->world->minute, 0);
}

TEST(MissedTicks, AStallRunsOneTickThatCountsEverySlotItHeldUp) {
    using halvard::testing::at;
    using halvard::testing::at_ms;
    Server server(halvard::testing::test_config(), at(0));
    TickSchedule schedule(at(0));
    halvard::testing::Trainer ann{halvard::testing::loop_addr(1), "Ann"};
    ASSERT_TRUE(ann.join(server, at(0.01)));
    ann.send(server, ann.state(halvard::testing::on_foot({0, 0, 0})), at(0.02));
    ASSERT_TRUE(tick_when_due(schedule, server, at_ms(50)).has_value());
    // Slots 100 to 450 ms pass while the loop is held up: one tick, with one snapshot, that
    // counts them all; the next is due at the next slot.
    EXPECT_EQ(catch_up(schedule, server, at_ms(460), server.idle_until()), 0u);
    const auto batch = tick_when_due(schedule, server, at_ms(460));
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->size(), 1u);
    const auto snap = halvard::testing::snapshot_to(*batch, ann.addr);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->tick, 9u);
    EXPECT_EQ(server.tick_count, slots_by(at(0), at_ms(460)));
    EXPECT_EQ(server.last_tick, at_ms(460));
    EXPECT_EQ(schedule.next_tick, at_ms(500));
    EXPECT_FALSE(tick_when_due(schedule, server, at_ms(499)).has_value());
}

}  // namespace
