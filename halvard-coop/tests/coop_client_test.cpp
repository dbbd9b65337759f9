// The client layer of coop.h driven by hand: the time is made up, the server's datagrams are
// made with the protocol library, and what the client hands out to send is decoded with it, as
// the server would read it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvard/coop.h"
#include "halvard/proto/packet.hpp"

namespace halvard {
namespace {

// Token and session differ, so a packet that carries one in place of the other fails the
// comparisons below.
constexpr std::uint32_t token = 0x7E57;
constexpr std::uint32_t session = 0x5E55;

// A client in memory of its own, with the datagrams and events it hands out.
class Client {
public:
    // 64-bit words give the client's memory their alignment, and the extra word makes up for the
    // division's remainder: a size of 100 bytes gets 13 words, which is 104 bytes.
    explicit Client(halvard_coop_client_config config = base_config(), std::uint64_t now = 1000)
        : memory_(new std::uint64_t[halvard_coop_client_size() / sizeof(std::uint64_t) + 1]) {
        EXPECT_EQ(halvard_coop_client_init(memory_.get(), halvard_coop_client_size(), &config, now,
                                           &client_),
                  HALVARD_COOP_OK);
    }

    static halvard_coop_client_config base_config() {
        halvard_coop_client_config c{};
        c.name = "Tess";
        c.flags = HALVARD_COOP_TAKES_PLAYER_UPDATES;
        c.token = token;
        // The time-out test counts on these two limits: 3000 ms from the init at 1000, and 4000 ms
        // from the last datagram heard.
        c.join_timeout_ms = 3000;
        c.silence_timeout_ms = 4000;
        return c;
    }

    halvard_coop_client* get() { return client_; }

    // The packets the update at `now` hands out.
    std::vector<Packet> update(std::uint64_t now) {
        halvard_coop_client_update(client_, now);
        std::vector<Packet> out;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        while (halvard_coop_client_next_datagram(client_, &data, &size) != 0) {
            auto decoded = Packet::decode(ByteView(data, size));
            // A datagram that does not decode fails the test, but the loop still empties the
            // queue, so nothing is left over for the next update.
            EXPECT_TRUE(decoded.ok());
            if (decoded.ok()) {
                out.push_back(decoded.packet());
            }
        }
        return out;
    }

    halvard_coop_result receive(const Packet& p, std::uint64_t now) {
        const Bytes bytes = p.encode();
        return halvard_coop_client_receive(client_, bytes.data(), bytes.size(), now);
    }
    void receive_bytes(const Bytes& bytes, std::uint64_t now) {
        EXPECT_EQ(halvard_coop_client_receive(client_, bytes.data(), bytes.size(), now),
                  HALVARD_COOP_OK);
    }

    // Polling empties the queue, so a call returns what came since the call before it, in order.
    // Tests also call it just to drop earlier events.
    std::vector<halvard_coop_event> events() {
        std::vector<halvard_coop_event> out;
        halvard_coop_event e;
        while (halvard_coop_client_poll(client_, &e) != 0) {
            out.push_back(e);
        }
        return out;
    }

    halvard_coop_client_status status() const { return halvard_coop_client_status_of(client_); }

private:
    // On the heap, so that moving a Client, as playing() may do on its return, leaves the client
    // at the address that client_ holds.
    std::unique_ptr<std::uint64_t[]> memory_;
    halvard_coop_client* client_ = nullptr;
};

// Answers the Hello of base_config(): the client ignores a Welcome whose token is not its own.
// `rate` sets player_rate alone; snapshot_hz stays at 20.
Welcome welcome(std::uint8_t rate = 20) {
    Welcome w;
    w.token = token;
    w.session = session;
    w.player = 3;
    w.snapshot_hz = 20;
    w.players = 1;
    w.max_players = 8;
    w.stream_radius = 800;
    w.server_name = "Hill";
    w.flags = 1;
    w.player_rate = rate;
    return w;
}

std::vector<std::uint8_t> types_of(const std::vector<halvard_coop_event>& events) {
    std::vector<std::uint8_t> out;
    for (const auto& e : events) {
        out.push_back(e.type);
    }
    return out;
}

template <class T>
std::size_t count_of(const std::vector<Packet>& packets) {
    std::size_t n = 0;
    for (const auto& p : packets) {
        // get() gives null for a packet of another type, so the other types add nothing.
        n += p.get<T>() != nullptr ? 1 : 0;
    }
    return n;
}

// A welcomed client at time 1000 whose first State has been taken.
Client playing(std::uint8_t rate = 20) {
    // The order matters: the update at 1000 sends the Hello, the Welcome comes at 1010 and the
    // update at 1010 sends the State with sequence number 1. Dropping the events last hides the
    // Welcome's, so tests start with an empty queue.
    Client c;
    c.update(1000);
    c.receive(welcome(rate), 1010);
    c.update(1010);
    c.events();
    return c;
}

// x is the coordinate by which the tests tell one state of a player from the next; y and z stay at
// 2 and 3.
PlayerEntry entry(std::uint16_t id, std::uint16_t seq, float x) {
    PlayerEntry e;
    e.id = id;
    e.seq = seq;
    e.name = "P" + std::to_string(id);
    e.state.pos = {x, 2, 3};
    return e;
}

// part and parts keep their defaults, which the client takes for a tick that is whole in one
// datagram.
Snapshot snapshot(std::uint32_t tick, std::vector<PlayerEntry> players) {
    Snapshot s;
    s.tick = tick;
    s.players = std::move(players);
    return s;
}

TEST(CoopClient, RepeatsHelloUntilTheWelcomeThenSendsAStateAtOnce) {
    Client c;
    std::vector<Packet> sent;
    // The updates run from 1000 to 1850, five to each 250 ms between Hellos, so a Hello sent with
    // every update would show as a larger count.
    for (std::uint64_t t = 1000; t < 1900; t += 50) {
        for (auto& p : c.update(t)) {
            sent.push_back(p);
        }
    }
    ASSERT_EQ(sent.size(), 4u);  // at 1000, 1250, 1500, 1750
    for (const auto& p : sent) {
        const auto* h = p.get<Hello>();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->token, token);
        EXPECT_EQ(h->name, "Tess");
        EXPECT_EQ(h->flags, HALVARD_COOP_TAKES_PLAYER_UPDATES);
    }
    Welcome other = welcome();
    other.token = token + 1;
    c.receive(other, 1900);  // another attempt's answer changes nothing
    EXPECT_EQ(c.status(), HALVARD_COOP_CLIENT_JOINING);
    c.receive(welcome(), 1910);
    EXPECT_EQ(c.status(), HALVARD_COOP_CLIENT_PLAYING);
    const auto events = c.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, HALVARD_COOP_EVENT_WELCOMED);
    EXPECT_EQ(events[0].body.welcomed.player, 3u);
    EXPECT_EQ(events[0].body.welcomed.session, session);
    EXPECT_EQ(events[0].body.welcomed.player_rate, 20u);
    EXPECT_STREQ(events[0].body.welcomed.server_name.text, "Hill");

    // Updated at the very time of the Welcome: the first State does not wait for an interval of
    // the rate to pass.
    const auto first = c.update(1910);
    ASSERT_EQ(first.size(), 1u);
    const auto* state = first[0].get<State>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->session, session);
    EXPECT_EQ(state->seq, 1u);
    c.receive(welcome(), 1920);  // a repeated Welcome is not a new session
    EXPECT_TRUE(c.events().empty());
}

TEST(CoopClient, PacesStatesAtTheWelcomesRateWithCars) {
    // The rates cover both ends of the range: 0 is expected to give 20 States a second and 200 to
    // be held at 60, while 1, 30 and 60 are taken as they are.
    for (const std::uint8_t rate : {0, 1, 30, 60, 200}) {
        Client c = playing(rate);
        halvard_coop_vehicle_state car{};
        car.ident = 77;
        // A rotation of all zeros would be refused, so the car gets the identity.
        car.rot.w = 1;
        ASSERT_EQ(halvard_coop_client_set_car(c.get(), 5, 0, &car, nullptr), HALVARD_COOP_OK);
        std::size_t states = 0;
        std::size_t updates = 0;
        // A thousand updates 1 ms apart, so that the client's pacing decides the count and not the
        // step of the loop. The second ends before the silence limit of 4000 ms.
        for (std::uint64_t t = 1011; t <= 2010; ++t) {
            const auto sent = c.update(t);
            states += count_of<State>(sent);
            updates += count_of<VehicleUpdate>(sent);
        }
        const std::size_t expected = rate == 0 ? 20 : rate > 60 ? 60 : rate;
        // One second after the first State: the States of that second, less the one already sent.
        EXPECT_NEAR(static_cast<double>(states), static_cast<double>(expected), 1.0)
            << "rate " << +rate;
        // One car is set, so each State must bring exactly one VehicleUpdate with it.
        EXPECT_EQ(updates, states) << "rate " << +rate;
    }
}

TEST(CoopClient, AfterAStallStatesGoOnAtTheRateFromThen) {
    Client c = playing(20);  // its first State went at 1010
    c.receive(Snapshot{}, 1400);
    // The interval is 50 ms, so nine States came due from 1060 to 1460 while no update ran. One
    // State goes out now, not a burst that makes up for them.
    ASSERT_EQ(count_of<State>(c.update(1500)), 1u);
    std::vector<std::uint64_t> times;
    for (std::uint64_t t = 1501; t <= 1700; ++t) {
        if (count_of<State>(c.update(t)) != 0) {
            times.push_back(t);
        }
    }
    // Counted from the late State at 1500. On the old schedule from 1010 the next ones would have
    // fallen at 1510 and 1560.
    EXPECT_EQ(times, (std::vector<std::uint64_t>{1550, 1600, 1650, 1700}));
}

TEST(CoopClient, SequenceNumbersWrapAround) {
    Client c = playing(60);
    // playing() has already sent the State with number 1.
    std::uint16_t last = 1;
    bool wrapped = false;
    std::uint64_t t = 1010;
    // Number 0 comes with the 65535th State after the first, so 66000 rounds leave 465 to spare.
    for (int i = 0; i < 66000; ++i) {
        // At 60 a second the interval is about 16.7 ms, so a step of 17 ms has a State due in each
        // round.
        t += 17;
        // The rounds cover 1122 seconds of made-up time. Without a datagram from the server the
        // client would time out after 4000 ms, about 235 rounds in.
        c.receive(Snapshot{}, t);  // the server is heard from
        for (const auto& p : c.update(t)) {
            const auto* s = p.get<State>();
            ASSERT_NE(s, nullptr);
            // The sum is an int, so the cast is needed for the wrap: after 65535 it gives 0 and
            // not 65536.
            ASSERT_EQ(s->seq, static_cast<std::uint16_t>(last + 1));
            wrapped = wrapped || s->seq == 0;
            last = s->seq;
        }
    }
    EXPECT_TRUE(wrapped);
}

// One way for a session to end. `welcomed` picks the client's state at the start and, without a
// Bye, also which of the two time limits applies.
struct EndCase {
    const char* name;
    std::optional<ByeReason> bye;  // none: the time runs out
    bool welcomed;
    std::uint8_t event;
};

TEST(CoopClient, ByesAndTimeOutsEndTheSessionWithTheirEvents) {
    const EndCase cases[] = {
        {"full", ByeReason::Full, false, HALVARD_COOP_EVENT_BYE},
        {"another version", ByeReason::Version, false, HALVARD_COOP_EVENT_BYE},
        {"timed out by the server", ByeReason::TimedOut, true, HALVARD_COOP_EVENT_BYE},
        {"kicked", ByeReason::Kicked, true, HALVARD_COOP_EVENT_BYE},
        {"no welcome", std::nullopt, false, HALVARD_COOP_EVENT_TIMED_OUT},
        {"silent server", std::nullopt, true, HALVARD_COOP_EVENT_TIMED_OUT},
    };
    for (const auto& k : cases) {
        // The client that is not welcomed is still joining: its time began at 1000 with the init,
        // and no Hello has been asked of it yet.
        Client c = k.welcomed ? playing() : Client{};
        std::uint64_t t = 1010;
        std::vector<halvard_coop_event> events;
        if (k.bye) {
            c.receive(Bye{*k.bye}, t);
            events = c.events();
        } else {
            // The time-out is not early: nothing ends a second before it.
            const std::uint64_t limit = k.welcomed ? 1010 + 4000 : 1000 + 3000;
            // For the silent server the limit is 5010 and this update comes at 4010; for the
            // missing Welcome they are 4000 and 3000.
            c.update(limit - 1000);
            EXPECT_TRUE(c.events().empty()) << k.name;
            // The limit itself already counts as timed out; the client does not wait for a later
            // millisecond.
            c.update(limit);
            events = c.events();
        }
        ASSERT_EQ(types_of(events), std::vector<std::uint8_t>{k.event}) << k.name;
        if (k.bye) {
            EXPECT_EQ(events[0].body.bye.reason, static_cast<std::uint8_t>(*k.bye)) << k.name;
        } else {
            // The event tells the two time-outs apart: 1 for a join without an answer, 0 for a
            // server gone silent while playing.
            EXPECT_EQ(events[0].body.timed_out.joining, k.welcomed ? 0 : 1) << k.name;
        }
        EXPECT_EQ(c.status(), HALVARD_COOP_CLIENT_ENDED) << k.name;
        // This is time 6010, past both limits, so a Hello or State still scheduled would show up
        // here.
        EXPECT_TRUE(c.update(t + 5000).empty()) << k.name << ": nothing is sent after the end";
    }
}

TEST(CoopClient, LeaveSendsTwoLeavesAndThenNothing) {
    Client c = playing();
    halvard_coop_client_leave(c.get());
    const auto sent = c.update(1100);
    ASSERT_EQ(count_of<Leave>(sent), 2u);
    // A State has been due since 1060, yet the two Leaves are the whole output: leaving stops the
    // States at once.
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].get<Leave>()->session, session);
    EXPECT_TRUE(c.update(1200).empty());
    EXPECT_EQ(c.status(), HALVARD_COOP_CLIENT_LEFT);
}

TEST(CoopClient, PlayersAppearUpdateAndLeaveOnlyWhenAWholeTickNoLongerListsThem) {
    Client c = playing();
    c.receive(snapshot(10, {entry(4, 1, 10), entry(5, 1, 20)}), 1100);
    auto events = c.events();
    // The snapshot's own event closes the tick, after the events of the players it lists.
    ASSERT_EQ(types_of(events),
              (std::vector<std::uint8_t>{
                  HALVARD_COOP_EVENT_WORLD, HALVARD_COOP_EVENT_PLAYER_APPEARED,
                  HALVARD_COOP_EVENT_PLAYER_APPEARED, HALVARD_COOP_EVENT_SNAPSHOT}));
    EXPECT_EQ(events[1].body.player.id, 4u);
    EXPECT_STREQ(events[1].body.player.name.text, "P4");
    EXPECT_EQ(events[2].body.player.state.pos.x, 20.0f);

    // A PlayerUpdate between snapshots; the snapshot with the same sequence number adds nothing.
    PlayerUpdate u;
    u.player = 4;
    u.seq = 2;
    u.state.pos = {11, 2, 3};
    c.receive(u, 1110);
    events = c.events();
    ASSERT_EQ(types_of(events), std::vector<std::uint8_t>{HALVARD_COOP_EVENT_PLAYER_UPDATE});
    EXPECT_EQ(events[0].body.player.state.pos.x, 11.0f);
    // The update changes the player kept by the client as well as raising the event, so either way
    // of reading gives the same position.
    EXPECT_EQ(halvard_coop_client_player(c.get(), 4)->state.pos.x, 11.0f);

    // Tick 11 in two parts, of which only the second (player 5) arrives: player 4 has not left.
    Snapshot a = snapshot(11, {entry(4, 2, 11)});
    Snapshot b = snapshot(11, {entry(5, 2, 21)});
    a.part = 0;
    a.parts = 2;
    b.part = 1;
    b.parts = 2;
    // Without part 0 the tick stays open, so there is no snapshot event yet and no conclusion
    // about player 4.
    c.receive(b, 1150);
    events = c.events();
    ASSERT_EQ(types_of(events), std::vector<std::uint8_t>{HALVARD_COOP_EVENT_PLAYER_UPDATE});
    EXPECT_EQ(events[0].body.player.id, 5u);
    EXPECT_EQ(events[0].body.player.state.pos.x, 21.0f);

    // Tick 12 lists player 5 only and arrives whole: tick 11 is over in part, player 4 leaves.
    c.receive(snapshot(12, {entry(5, 3, 22)}), 1200);
    events = c.events();
    // The first part of a newer tick closes the older one, so the partial tick 11 is reported
    // before player 5's update. Player 4's leaving follows the end of tick 12, since a whole tick
    // is needed to know that a player is missing.
    ASSERT_EQ(types_of(events), (std::vector<std::uint8_t>{
                                    HALVARD_COOP_EVENT_SNAPSHOT, HALVARD_COOP_EVENT_PLAYER_UPDATE,
                                    HALVARD_COOP_EVENT_SNAPSHOT, HALVARD_COOP_EVENT_PLAYER_LEFT}));
    EXPECT_EQ(events[0].body.snapshot.tick, 11u);
    EXPECT_EQ(events[0].body.snapshot.parts, 2u);
    EXPECT_EQ(events[0].body.snapshot.received, 1u);
    EXPECT_EQ(events[2].body.snapshot.received, 1u);
    EXPECT_EQ(events[3].body.player.id, 4u);
    EXPECT_EQ(halvard_coop_client_player(c.get(), 4), nullptr);

    // Parts of an older tick, and a part seen before, are dropped.
    c.receive(a, 1210);
    c.receive(snapshot(12, {entry(5, 3, 22)}), 1220);
    EXPECT_TRUE(c.events().empty());
    halvard_coop_client_stats stats{};
    halvard_coop_client_stats_of(c.get(), &stats);
    // Ticks 10 and 12 were whole and tick 11 partial; the dropped datagrams changed neither count.
    EXPECT_EQ(stats.ticks_whole, 2u);
    EXPECT_EQ(stats.ticks_partial, 1u);
}

TEST(CoopClient, APlayerKeepsTheRecordsOfItsSnapshotThroughPlayerUpdatesWithoutThem) {
    Client c = playing();
    PlayerEntry tagged = entry(4, 1, 10);
    tagged.ext = {1, 3, 'T', 'a', 'g'};  // a record the server keeps and lists in every snapshot
    c.receive(snapshot(10, {tagged}), 1100);
    PlayerUpdate u;
    u.player = 4;
    // Newer than the snapshot's 1, so the update is taken.
    u.seq = 2;
    u.state.pos = {11, 2, 3};
    c.receive(u, 1110);
    const halvard_coop_player_entry* p = halvard_coop_client_player(c.get(), 4);
    ASSERT_NE(p, nullptr);
    // Shows that the update was applied; otherwise the check of the records would also pass for an
    // update that was ignored.
    EXPECT_EQ(p->state.pos.x, 11.0f);
    EXPECT_EQ(Bytes(p->ext.bytes, p->ext.bytes + p->ext.len), tagged.ext);
}

TEST(CoopClient, CarsGetTheirServerIdAndOtherMessagesBecomeEvents) {
    Client c = playing();
    halvard_coop_vehicle_state car{};
    car.ident = 77;
    car.rot.w = 1;
    ASSERT_EQ(halvard_coop_client_set_car(c.get(), 5, 0, &car, nullptr), HALVARD_COOP_OK);
    auto sent = c.update(1100);
    ASSERT_EQ(count_of<VehicleUpdate>(sent), 1u);
    // The State comes first and the car's update second. Vehicle 0 says that the server has not
    // yet given this handle an id.
    EXPECT_EQ(sent[1].get<VehicleUpdate>()->vehicle, 0u);
    // Ties the trainer's handle 5 to the server's vehicle 42; later updates of that car carry 42.
    c.receive(VehicleId{5, 42}, 1110);
    c.receive(LifeEvents{0, 6, {LifeEvent{1, 2, 99, {1, 2, 3}}}}, 1120);
    TrafficRole role;
    role.role = Role::Follower;
    role.owner = 6;
    c.receive(role, 1130);
    // This type has no event of its own: it arrives as a general message event with its kind, and
    // the content is fetched from the client.
    c.receive(TrafficHits{0, {TrafficHit{}}}, 1140);
    const auto events = c.events();
    ASSERT_EQ(types_of(events), (std::vector<std::uint8_t>{
                                    HALVARD_COOP_EVENT_VEHICLE_ID, HALVARD_COOP_EVENT_LIFE,
                                    HALVARD_COOP_EVENT_TRAFFIC_ROLE, HALVARD_COOP_EVENT_MESSAGE}));
    EXPECT_EQ(events[0].body.vehicle_id.vehicle, 42u);
    EXPECT_EQ(events[1].body.life.player, 6u);
    EXPECT_EQ(events[1].body.life.event.ident, 99u);
    EXPECT_EQ(events[2].body.traffic_role.owner, 6u);
    EXPECT_EQ(events[3].body.message.kind, HALVARD_COOP_TRAFFIC_HITS);
    ASSERT_NE(halvard_coop_client_message(c.get()), nullptr);
    sent = c.update(1200);
    ASSERT_EQ(count_of<VehicleUpdate>(sent), 1u);
    EXPECT_EQ(sent[1].get<VehicleUpdate>()->vehicle, 42u);
    // Getting an id does not restart the car's sequence: this is its second update.
    EXPECT_EQ(sent[1].get<VehicleUpdate>()->seq, 2u);
    EXPECT_EQ(halvard_coop_client_remove_car(c.get(), 5), 1);
    EXPECT_EQ(count_of<VehicleUpdate>(c.update(1300)), 0u);
}

TEST(CoopClient, RecordsGoWithTheNextUpdateThoughTheStateChangesAgainBeforeIt) {
    Client c = playing();
    halvard_coop_ext records{};
    const std::uint8_t tag[] = {'T', 'a', 'g'};
    ASSERT_EQ(halvard_coop_ext_append(&records, 1, tag, sizeof tag), HALVARD_COOP_OK);
    // Copied before the records are handed over, so the comparison rests on what the trainer gave
    // and not on what the client sent.
    const Bytes expected(records.bytes, records.bytes + records.len);
    halvard_coop_player_state player{};
    halvard_coop_vehicle_state car{};
    car.ident = 77;
    car.rot.w = 1;
    ASSERT_EQ(halvard_coop_client_set_player(c.get(), &player, &records), HALVARD_COOP_OK);
    ASSERT_EQ(halvard_coop_client_set_car(c.get(), 5, 0, &car, &records), HALVARD_COOP_OK);
    // A trainer gives its state every frame, more often than States go out.
    player.pos.x = 1;
    car.pos.x = 1;
    // Null records mean that there are none to add; they do not clear those still waiting from the
    // call before. The state itself is replaced, so x = 1 goes out together with the earlier
    // records.
    ASSERT_EQ(halvard_coop_client_set_player(c.get(), &player, nullptr), HALVARD_COOP_OK);
    ASSERT_EQ(halvard_coop_client_set_car(c.get(), 5, 0, &car, nullptr), HALVARD_COOP_OK);

    auto sent = c.update(1100);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].get<State>()->state.pos.x, 1.0f);
    EXPECT_EQ(sent[0].get<State>()->ext, expected);
    EXPECT_EQ(sent[1].get<VehicleUpdate>()->ext, expected);
    sent = c.update(1200);
    // Both packets still go out with the kept states; just the records are gone after their one
    // trip.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].get<State>()->ext.empty()) << "sent once";
    EXPECT_TRUE(sent[1].get<VehicleUpdate>()->ext.empty()) << "sent once";
}

TEST(CoopClient, RefusesWhatTheServerWouldDrop) {
    // Aligned to 8 bytes, so that the size of 64 is what makes the memory unfit.
    alignas(8) static std::uint8_t small[64];
    halvard_coop_client* out = nullptr;
    auto config = Client::base_config();
    EXPECT_EQ(halvard_coop_client_init(small, sizeof small, &config, 0, &out),
              HALVARD_COOP_ERR_ARGUMENT);
    config.token = 0;
    Client ok;
    EXPECT_EQ(halvard_coop_client_init(small, sizeof small, &config, 0, &out),
              HALVARD_COOP_ERR_ARGUMENT);

    Client c = playing();
    halvard_coop_player_state bad{};
    // Outside the range of positions that the encoders accept.
    bad.pos.x = 100000.0f;
    EXPECT_EQ(halvard_coop_client_set_player(c.get(), &bad, nullptr), HALVARD_COOP_ERR_ARGUMENT);
    // Left all zero, rotation included, unlike the cars that other tests have accepted.
    halvard_coop_vehicle_state zero{};
    EXPECT_EQ(halvard_coop_client_set_car(c.get(), 5, 0, &zero, nullptr),
              HALVARD_COOP_ERR_ARGUMENT);
    // The refused car was not stored, so no update goes out for it; the next call checks the State
    // in the same way.
    EXPECT_EQ(count_of<VehicleUpdate>(c.update(1100)), 0u);
    const auto sent = c.update(1200);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].get<State>()->state.pos.x, 0.0f);  // the refused state was not taken
}

}  // namespace
}  // namespace halvard
