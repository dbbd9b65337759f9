// Two trainers on the client layer play on the real server at once: one in C (pair_trainer.c,
// a program of its own against the shared library) and one in C++ (this test, through the same
// C interface). Each sees the other appear where it stands; the C++ one leaves and the C one
// sees it leave. Then the same with a relay in each trainer's path that loses 20 % of the
// datagrams both ways: they still play, and the C trainer is handed the parts of the snapshot
// ticks that lost a part (the C++ player's records and car make its snapshots two parts long).
// Last, the ends a trainer author must hear of: a full server's Bye 3, and the time-outs of a
// join nobody answers and of a server whose datagrams stop arriving.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "halvard/coop.h"
#include "lossy_relay.hpp"
#include "platform/net.hpp"
#include "program_runner.hpp"
#include "scratch_dir.hpp"

namespace halvard::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* local_settings = "[network]\nport = 0\ntunnel = false\nupnp = false\n";
constexpr float c_x = 100.0f;
constexpr float cpp_x = 130.0f;

// Three persistent records of 255 bytes (types 1, 4 and 9) for the player, two (5 and 8) for
// its car: an entry each of several hundred bytes, together more than one datagram.
halvard_coop_ext records(std::initializer_list<std::uint8_t> types) {
    halvard_coop_ext ext{};
    const std::vector<std::uint8_t> data(255, 0xAB);
    for (const std::uint8_t t : types) {
        EXPECT_EQ(halvard_coop_ext_append(&ext, t, data.data(), 255), HALVARD_COOP_OK);
    }
    return ext;
}

// The C++ trainer: the client layer over the library's UDP transport.
class CppTrainer {
public:
    CppTrainer(std::uint16_t port, const char* name, std::uint32_t timeout_ms = 0)
        : memory_(new std::uint64_t[halvard_coop_client_size() / sizeof(std::uint64_t) + 1]) {
        const std::string address = "127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(halvard_coop_udp_open(address.c_str(), &udp_), HALVARD_COOP_OK);
        halvard_coop_client_config config{};
        config.name = name;
        config.token = 0xC0FFEE;
        config.join_timeout_ms = timeout_ms;
        config.silence_timeout_ms = timeout_ms;
        EXPECT_EQ(halvard_coop_client_init(memory_.get(), halvard_coop_client_size(), &config,
                                           halvard_coop_udp_now_ms(), &client_),
                  HALVARD_COOP_OK);
        player_.pos = {cpp_x, 200.0f, 10.0f};
        car_.ident = 4242;
        car_.pos = {cpp_x, 205.0f, 10.0f};
        car_.rot.w = 1;
    }
    ~CppTrainer() { halvard_coop_udp_close(udp_); }

    // Plays for `ms`; the records go with every State, so that a lost one is sent again.
    void play(std::uint64_t ms) {
        const std::uint64_t end = halvard_coop_udp_now_ms() + ms;
        while (halvard_coop_udp_now_ms() < end) {
            const halvard_coop_ext player_ext = records({1, 4, 9});
            const halvard_coop_ext car_ext = records({5, 8});
            EXPECT_EQ(halvard_coop_client_set_player(client_, &player_, &player_ext),
                      HALVARD_COOP_OK);
            EXPECT_EQ(halvard_coop_client_set_car(client_, 1, 0, &car_, &car_ext), HALVARD_COOP_OK);
            halvard_coop_udp_pump(udp_, client_, halvard_coop_udp_now_ms() + 20);
            halvard_coop_event e;
            while (halvard_coop_client_poll(client_, &e) != 0) {
                events_.push_back(e);
                if (e.type == HALVARD_COOP_EVENT_WELCOMED) {
                    id_ = e.body.welcomed.player;
                } else if (e.type == HALVARD_COOP_EVENT_PLAYER_APPEARED) {
                    seen_.push_back(e);
                }
            }
        }
    }

    // Plays until a player has appeared, at most `ms`.
    void play_until_someone_appears(std::uint64_t ms) {
        const std::uint64_t end = halvard_coop_udp_now_ms() + ms;
        while (seen_.empty() && halvard_coop_udp_now_ms() < end) {
            play(50);
        }
    }

    // Plays until the session is over (or `ms` have passed); the last event then.
    std::optional<halvard_coop_event> play_to_the_end(std::uint64_t ms) {
        const std::uint64_t end = halvard_coop_udp_now_ms() + ms;
        while (live() && halvard_coop_udp_now_ms() < end) {
            play(50);
        }
        if (live() || events_.empty()) {
            return std::nullopt;
        }
        return events_.back();
    }

    bool live() const {
        const auto s = halvard_coop_client_status_of(client_);
        return s == HALVARD_COOP_CLIENT_JOINING || s == HALVARD_COOP_CLIENT_PLAYING;
    }

    void leave() {
        halvard_coop_client_leave(client_);
        halvard_coop_udp_pump(udp_, client_, halvard_coop_udp_now_ms());
    }

    std::uint16_t id() const { return id_; }
    const std::vector<halvard_coop_event>& appeared() const { return seen_; }

private:
    std::unique_ptr<std::uint64_t[]> memory_;
    halvard_coop_udp* udp_ = nullptr;
    halvard_coop_client* client_ = nullptr;
    halvard_coop_player_state player_{};
    halvard_coop_vehicle_state car_{};
    std::uint16_t id_ = 0;
    std::vector<halvard_coop_event> seen_;
    std::vector<halvard_coop_event> events_;
};

process::Command c_trainer(std::uint16_t port, std::uint32_t max_ms) {
    process::Command cmd;
    cmd.program = os::path_from_utf8(native_path(os::path_from_utf8(HALVARD_PAIR_TRAINER_EXE)));
    cmd.args = {"127.0.0.1:" + std::to_string(port), "Cee", std::to_string(c_x),
                std::to_string(max_ms)};
    return cmd;
}

// The words of the C trainer's line that starts with `key`; none without one.
std::optional<std::vector<std::string>> line_of(const std::vector<std::string>& lines,
                                                const std::string& key) {
    for (const auto& line : lines) {
        if (line.rfind(key + " ", 0) == 0) {
            std::istringstream words(line);
            std::vector<std::string> out;
            for (std::string w; words >> w;) {
                out.push_back(w);
            }
            return out;
        }
    }
    return std::nullopt;
}

class CoopPlay : public ::testing::Test {
protected:
    void SetUp() override { start(local_settings); }

    void start(const std::string& settings) {
        server_.emplace(server_command(dir_.path(), settings, {"--port", "0", "--no-tunnel"}));
        ASSERT_TRUE(server_->started()) << server_->start_error();
        port_ = server_->port(30s);
        ASSERT_TRUE(port_.has_value()) << "no banner with the port";
    }
    void TearDown() override {
        if (server_ && server_->started()) {
            EXPECT_TRUE(server_->type("stop"));
            EXPECT_EQ(server_->exit_code(30s), std::optional<std::uint32_t>(0));
        }
    }

    // Both trainers, through `c_port` and `cpp_port`; returns the C trainer's lines.
    std::vector<std::string> play_pair(std::uint16_t c_port, std::uint16_t cpp_port,
                                       std::uint64_t play_ms, std::uint32_t c_max_ms) {
        Program<LineLog> c(c_trainer(c_port, c_max_ms));
        EXPECT_TRUE(c.started()) << c.start_error();
        CppTrainer cpp(cpp_port, "Cpp");
        cpp.play_until_someone_appears(20000);
        cpp.play(play_ms);
        cpp.leave();
        EXPECT_TRUE(c.out().wait_for_prefix("ticks ", std::chrono::milliseconds(c_max_ms) + 20s));
        EXPECT_EQ(c.exit_code(10s), std::optional<std::uint32_t>(0));

        // The C++ trainer saw the C trainer appear, where it stands.
        EXPECT_NE(cpp.id(), 0u);
        EXPECT_FALSE(cpp.appeared().empty());
        if (!cpp.appeared().empty()) {
            const auto& p = cpp.appeared().front().body.player;
            EXPECT_STREQ(p.name.text, "Cee");
            EXPECT_EQ(p.state.pos.x, c_x);
            EXPECT_EQ(p.state.pos.y, 200.0f);
            EXPECT_EQ(p.state.pos.z, 10.0f);
        }
        cpp_id_ = cpp.id();
        return c.out().lines();
    }

    void expect_c_saw_cpp_come_and_go(const std::vector<std::string>& lines) {
        const auto appeared = line_of(lines, "appeared");
        ASSERT_TRUE(appeared.has_value()) << ::testing::PrintToString(lines);
        EXPECT_EQ(*appeared, (std::vector<std::string>{"appeared", std::to_string(cpp_id_), "Cpp",
                                                       "130", "200", "10"}));
        const auto left = line_of(lines, "left");
        ASSERT_TRUE(left.has_value()) << ::testing::PrintToString(lines);
        EXPECT_EQ(*left, (std::vector<std::string>{"left", std::to_string(cpp_id_)}));
    }

    net::Init init_;
    ScratchDir dir_{"coop-play"};
    std::optional<Program<LineLog>> server_;
    std::optional<std::uint16_t> port_;
    std::uint16_t cpp_id_ = 0;
};

TEST_F(CoopPlay, TwoTrainersSeeEachOtherAndOneSeesTheOtherLeave) {
    const auto lines = play_pair(*port_, *port_, 1000, 30000);
    expect_c_saw_cpp_come_and_go(lines);
    EXPECT_TRUE(server_->out().wait_for_prefix("Cpp left (quit).", 10s));
    EXPECT_TRUE(server_->out().wait_for_prefix("Cee left (quit).", 10s));
}

TEST_F(CoopPlay, WithAFifthOfTheDatagramsLostBothWaysTheyPlayAndTicksArriveInPart) {
    std::optional<LossyRelay> c_relay;
    std::optional<LossyRelay> cpp_relay;
    c_relay.emplace(*port_, 20, 7);
    cpp_relay.emplace(*port_, 20, 11);
    const auto lines = play_pair(c_relay->port(), cpp_relay->port(), 4000, 40000);
    expect_c_saw_cpp_come_and_go(lines);

    const auto ticks = line_of(lines, "ticks");
    ASSERT_TRUE(ticks.has_value() && ticks->size() == 4) << ::testing::PrintToString(lines);
    const int whole = std::atoi((*ticks)[1].c_str());
    const int partial = std::atoi((*ticks)[2].c_str());
    const int partial_with_players = std::atoi((*ticks)[3].c_str());
    EXPECT_GT(whole, 20) << ::testing::PrintToString(lines);
    EXPECT_GT(partial, 0) << "no tick lost a part";
    EXPECT_GT(partial_with_players, 0) << "the parts that came of a tick brought nothing";
    for (const LossyRelay* r : {&*c_relay, &*cpp_relay}) {
        EXPECT_GT(r->dropped(), 0u);
        EXPECT_GT(r->passed(), r->dropped());
    }
}

class CoopEnds : public CoopPlay {
protected:
    void SetUp() override { start(std::string("max_players = 1\n") + local_settings); }
};

TEST_F(CoopEnds, AFullServerSaysByeThreeAndTheAuthorHearsIt) {
    CppTrainer first(*port_, "First");
    first.play(1500);
    ASSERT_NE(first.id(), 0u);
    CppTrainer second(*port_, "Second");
    const auto end = second.play_to_the_end(10000);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->type, HALVARD_COOP_EVENT_BYE);
    EXPECT_EQ(end->body.bye.reason, HALVARD_COOP_BYE_FULL);
    first.leave();
}

TEST_F(CoopEnds, AJoinNobodyAnswersAndAServerThatFallsSilentTimeOut) {
    // Nobody listens behind a relay that loses everything.
    LossyRelay deaf(*port_, 100, 3);
    CppTrainer unheard(deaf.port(), "Unheard", 1000);
    auto end = unheard.play_to_the_end(10000);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->type, HALVARD_COOP_EVENT_TIMED_OUT);
    EXPECT_EQ(end->body.timed_out.joining, 1);

    // Welcomed, then the server's datagrams stop reaching the trainer.
    std::optional<LossyRelay> relay;
    relay.emplace(*port_, 0, 5);
    CppTrainer cut_off(relay->port(), "CutOff", 1500);
    cut_off.play(1000);
    ASSERT_NE(cut_off.id(), 0u);
    relay.reset();
    end = cut_off.play_to_the_end(10000);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->type, HALVARD_COOP_EVENT_TIMED_OUT);
    EXPECT_EQ(end->body.timed_out.joining, 0);
}

}  // namespace
}  // namespace halvard::test
