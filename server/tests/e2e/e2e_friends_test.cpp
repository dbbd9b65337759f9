// Friends through the tunnel as cloudflared passes them on: each upgrade request carries the
// address the tunnel saw the friend come from in Cf-Connecting-Ip. The real program behind a
// stand-in cloudflared, the friends as WebSocket peers on its bridge, the operator at its
// console: a ban holds for the friend it was meant for and no one else, and friends do not
// share a join budget.
#include <gtest/gtest.h>

#include <halvard/proto/packet.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bridge_trainer.hpp"
#include "ctl_runner.hpp"
#include "platform/net.hpp"
#include "quick_tunnel_server.hpp"
#include "ws/ws.hpp"
#include "ws_test_client.hpp"

namespace halvard {
namespace {

using namespace std::chrono_literals;
using test::client_frame;
using test::hello;
using test::next_packet;
using test::says_state;
using test::WsTestClient;

constexpr const char* quick_url = "https://friends-come-back.trycloudflare.com";

std::string friend_header(const std::string& address) {
    return "Cf-Connecting-Ip: " + address + "\r\n";
}

class E2eFriends : public test::QuickTunnelTest {
protected:
    E2eFriends() : QuickTunnelTest("e2e-friends") {}

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_with("")); }

    // The program (again) with `extra` settings, once the tunnel is announced.
    void start_with(const std::string& extra) {
        ASSERT_NO_FATAL_FAILURE(start("Friends Server", quick_url, extra));
        lines_taken_ = 0;
        ASSERT_TRUE(
            server_->out().wait_for_prefix(std::string("Friends join at ") + quick_url, 10s))
            << "the tunnel was not announced";
        const auto args = standin_->args();
        ASSERT_TRUE(args.has_value());
        bridge_ = test::bridge_port(*args);
        ASSERT_TRUE(bridge_.has_value()) << "cloudflared was not pointed at the bridge";
    }

    // A peer on the bridge, its upgrade request with `headers` as cloudflared's; none when the
    // bridge did not switch protocols.
    std::optional<WsTestClient> peer(const std::string& headers) {
        auto c = WsTestClient::connect(*bridge_);
        if (!c || !c->upgrade(headers)) {
            return std::nullopt;
        }
        return c;
    }

    // The next console line that starts with `prefix`, after the last one taken.
    std::optional<std::string> next_line(const std::string& prefix) {
        auto found = server_->out().wait_for_prefix(prefix, 5s, lines_taken_);
        if (!found) {
            return std::nullopt;
        }
        lines_taken_ = found->first + 1;
        return found->second;
    }

    // Where the server says `name` joined from: "{name} joined from {address}. {n} playing."
    std::optional<SockAddr> joined_from(const std::string& name) {
        const std::string prefix = name + " joined from ";
        const auto line = next_line(prefix);
        if (!line) {
            return std::nullopt;
        }
        const auto end = line->find(". ", prefix.size());
        return SockAddr::parse(line->substr(prefix.size(), end - prefix.size()));
    }

    std::optional<std::uint16_t> bridge_;
    std::size_t lines_taken_ = 0;
};

// The one answer to a Hello from a peer that is no player yet, when it is of kind T. A
// Welcome is answered, as a trainer does, so that the server serves the join.
template <class T>
std::optional<T> answer_to_hello(WsTestClient& peer, const std::string& name, std::uint32_t token) {
    if (!peer.send(client_frame(0x82, hello(name, token)))) {
        return std::nullopt;
    }
    auto answer = next_packet<T>(peer, 1);
    if constexpr (std::is_same_v<T, Welcome>) {
        if (answer && !peer.send(test::welcome_answer_frame(*answer))) {
            return std::nullopt;
        }
    }
    return answer;
}

// A player that has joined and said where it is, and its address as the server sees it.
struct Player {
    std::optional<WsTestClient> peer;
    Welcome welcome;
    SockAddr address;
};

// True once a snapshot to `peer` shows the player `other` with its first state; bounded by
// the frames a second's snapshots take.
bool sees(WsTestClient& peer, std::uint16_t other) {
    for (int i = 0; i < 40; ++i) {
        const auto snapshot = next_packet<Snapshot>(peer, 5);
        if (!snapshot) {
            return false;
        }
        for (const PlayerEntry& entry : snapshot->players) {
            if (entry.id == other && entry.seq == 1) {
                return true;
            }
        }
    }
    return false;
}

TEST_F(E2eFriends, ABanHoldsForTheBannedFriendAloneUntilUnbanAll) {
    const std::string ann_header = friend_header("198.51.100.7");
    auto ann = peer(ann_header);
    ASSERT_TRUE(ann.has_value());
    ASSERT_TRUE(answer_to_hello<Welcome>(*ann, "Ann", 0xA11CE).has_value());
    const auto ann_at = joined_from("Ann");
    ASSERT_TRUE(ann_at.has_value());
    EXPECT_TRUE(ws::is_peer_address(*ann_at)) << ann_at->to_string();
    EXPECT_NE(ann_at->ip, IpAddr::v4_of(127, 0, 2, 1));

    ASSERT_TRUE(server_->type("ban Ann"));
    const auto banned = next_packet<Bye>(*ann);
    ASSERT_TRUE(banned.has_value());
    EXPECT_EQ(banned->reason, ByeReason::Banned);
    EXPECT_EQ(next_line("Banned "), "Banned Ann.");
    ann->close();

    // Ann's trainer comes back on a new connection through the tunnel.
    auto ann_back = peer(ann_header);
    ASSERT_TRUE(ann_back.has_value());
    const auto still_banned = answer_to_hello<Bye>(*ann_back, "Ann", 0xA11CF);
    ASSERT_TRUE(still_banned.has_value());
    EXPECT_EQ(still_banned->reason, ByeReason::Banned);

    // Bob, another friend, and a peer that came without a friend address join and play.
    Player bob{peer(friend_header("203.0.113.9")), {}, {}};
    Player cid{peer(""), {}, {}};
    for (auto [player, name] : {std::pair{&bob, "Bob"}, std::pair{&cid, "Cid"}}) {
        ASSERT_TRUE(player->peer.has_value()) << name;
        const auto welcome = answer_to_hello<Welcome>(*player->peer, name, 0xB0B);
        ASSERT_TRUE(welcome.has_value()) << name;
        player->welcome = *welcome;
        const auto at = joined_from(name);
        ASSERT_TRUE(at.has_value()) << name;
        player->address = *at;
    }
    EXPECT_NE(bob.address.ip, ann_at->ip);
    EXPECT_NE(bob.address.ip, IpAddr::v4_of(127, 0, 2, 1));
    EXPECT_TRUE(ws::is_peer_address(bob.address));
    EXPECT_EQ(cid.address.ip, IpAddr::v4_of(127, 0, 2, 1));
    ASSERT_TRUE(says_state(*bob.peer, bob.welcome));
    ASSERT_TRUE(says_state(*cid.peer, cid.welcome));
    EXPECT_TRUE(sees(*bob.peer, cid.welcome.player));
    EXPECT_TRUE(sees(*cid.peer, bob.welcome.player));

    // The operator's list shows each by the address the bridge gave it.
    ASSERT_TRUE(server_->type("players"));
    const auto first = next_line(" 1. Bob");
    ASSERT_TRUE(first.has_value());
    EXPECT_NE(first->find(" " + bob.address.to_string() + " "), std::string::npos) << *first;
    const auto second = next_line(" 2. Cid");
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->find(" " + cid.address.to_string() + " "), std::string::npos) << *second;

    ASSERT_TRUE(server_->type("unban all"));
    EXPECT_EQ(next_line("Cleared "), "Cleared 1 ban(s).");
    auto ann_again = peer(ann_header);
    ASSERT_TRUE(ann_again.has_value());
    EXPECT_TRUE(answer_to_hello<Welcome>(*ann_again, "Ann", 0xA11D0).has_value());
    const auto ann_again_at = joined_from("Ann");
    ASSERT_TRUE(ann_again_at.has_value());
    EXPECT_EQ(ann_again_at->ip, ann_at->ip);
}

TEST_F(E2eFriends, AFriendBannedBeforeARestartIsStillBannedAfterIt) {
    const std::string keep_bans = "[files]\nbans_file = bans.txt\n";
    const auto ini = dir_.path() / "halvard-server.ini";
    const auto restart = [&] {
        EXPECT_EQ(test::run_ctl(ini, {"stop"}).code, std::optional<std::uint32_t>(0));
        EXPECT_EQ(server_->exit_code(15s), std::optional<std::uint32_t>(0));
        start_with(keep_bans);
    };
    ASSERT_NO_FATAL_FAILURE(restart());
    const std::string ann_header = friend_header("198.51.100.7");
    auto ann = peer(ann_header);
    ASSERT_TRUE(ann.has_value());
    const auto welcome = answer_to_hello<Welcome>(*ann, "Ann", 0xA11CE);
    ASSERT_TRUE(welcome.has_value());
    ASSERT_TRUE(says_state(*ann, *welcome));
    ASSERT_TRUE(joined_from("Ann").has_value());
    EXPECT_EQ(test::run_ctl(ini, {"ban", "Ann"}).out, std::vector<std::string>{"Banned Ann."});
    const auto banned = next_packet<Bye>(*ann);
    ASSERT_TRUE(banned.has_value());
    EXPECT_EQ(banned->reason, ByeReason::Banned);
    ann->close();

    ASSERT_NO_FATAL_FAILURE(restart());
    // Another friend comes first and takes a stand-in of its own, not the one kept for Ann.
    auto bob = peer(friend_header("203.0.113.9"));
    ASSERT_TRUE(bob.has_value());
    ASSERT_TRUE(answer_to_hello<Welcome>(*bob, "Bob", 0xB0B).has_value());
    auto ann_back = peer(ann_header);
    ASSERT_TRUE(ann_back.has_value());
    const auto still_banned = answer_to_hello<Bye>(*ann_back, "Ann", 0xA11CF);
    ASSERT_TRUE(still_banned.has_value());
    EXPECT_EQ(still_banned->reason, ByeReason::Banned);

    const auto listed = test::run_ctl(ini, {"bans"}).out;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].rfind(" 1. tunnel friend (127.0.2.", 0), 0u) << listed[0];
    EXPECT_EQ(listed[0].find("198.51.100.7"), std::string::npos) << listed[0];
    EXPECT_EQ(test::run_ctl(ini, {"unban", "1"}).out, std::vector<std::string>{"Unbanned Ann."});
    auto ann_again = peer(ann_header);
    ASSERT_TRUE(ann_again.has_value());
    EXPECT_TRUE(answer_to_hello<Welcome>(*ann_again, "Ann", 0xA11D0).has_value());
}

TEST_F(E2eFriends, EightFriendsJoiningAtOnceAreAllWelcomedAtTheFirstHello) {
    std::vector<WsTestClient> friends;
    for (int n = 1; n <= 8; ++n) {
        auto f = peer(friend_header("192.0.2." + std::to_string(n)));
        ASSERT_TRUE(f.has_value()) << n;
        friends.push_back(std::move(*f));
    }
    // One Hello each, one right after the other, and none again.
    for (std::size_t i = 0; i < friends.size(); ++i) {
        ASSERT_TRUE(friends[i].send(client_frame(
            0x82, hello("Friend" + std::to_string(i + 1), static_cast<std::uint32_t>(0xF00 + i)))));
    }
    for (std::size_t i = 0; i < friends.size(); ++i) {
        const auto welcome = next_packet<Welcome>(friends[i], 1);
        ASSERT_TRUE(welcome.has_value()) << i;
        EXPECT_EQ(welcome->token, 0xF00 + i);
    }
}

TEST_F(E2eFriends, OnlyOneAddressInCfConnectingIpGivesAFriendAHostOfItsOwn) {
    const std::string dana = friend_header("2001:db8::d");
    const struct {
        const char* name;
        std::string headers;
        bool own_host;
    } peers[] = {
        {"Dana", dana, true},
        {"DanaToo", dana, true},
        {"Garbage", friend_header("not-an-address"), false},
        {"Empty", "Cf-Connecting-Ip:\r\n", false},
        {"List", friend_header("1.2.3.4, 5.6.7.8"), false},
        {"Forwarded", "X-Forwarded-For: 198.51.100.20\r\n", false},
    };
    std::vector<WsTestClient> open;
    std::vector<SockAddr> addresses;
    for (const auto& p : peers) {
        auto c = peer(p.headers);
        ASSERT_TRUE(c.has_value()) << p.name;
        ASSERT_TRUE(answer_to_hello<Welcome>(*c, p.name, 0xDA7A).has_value()) << p.name;
        const auto at = joined_from(std::string(p.name));
        ASSERT_TRUE(at.has_value()) << p.name;
        EXPECT_TRUE(ws::is_peer_address(*at)) << p.name;
        EXPECT_EQ(at->ip == IpAddr::v4_of(127, 0, 2, 1), !p.own_host) << p.name;
        addresses.push_back(*at);
        open.push_back(std::move(*c));
    }
    // Dana's two connections: one host, two ports.
    EXPECT_EQ(addresses[0].ip, addresses[1].ip);
    EXPECT_NE(addresses[0].port, addresses[1].port);
}

}  // namespace
}  // namespace halvard

int main(int argc, char** argv) {
    return halvard::test::standin_or_tests(argc, argv);
}
