// The real halvard-server with the Cloudflare tunnel on, as an operator and friends over the
// internet meet it: started in a folder of its own with its own settings file, with a
// stand-in cloudflared on its PATH (this test program under that name, see
// cloudflared_standin.hpp), and trainers that come in as WebSocket peers on the bridge port
// that the stand-in was pointed at. Judged by the console, the files next to the settings
// file, the frames on the wire and the processes left after `stop`.
#include <gtest/gtest.h>

#include <halvard/proto/packet.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_trainer.hpp"
#include "cloudflared_standin.hpp"
#include "loopback_trainer.hpp"
#include "platform/net.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "platform/program_names.hpp"
#include "program_runner.hpp"
#include "scratch_dir.hpp"
#include "tunnel_run.hpp"
#include "ws_test_client.hpp"

namespace halvard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Bytes;
using test::bytes_of;
using test::client_frame;
using test::hello;
using test::native_path;
using test::next_packet;
using test::quick_run_script;
using test::quick_settings;
using test::quick_url;
using test::TunnelRun;
using test::WsTestClient;

std::optional<std::string> file_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) {
        return std::nullopt;
    }
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A datagram with our magic and the next protocol version, padded to `size`: the server
// answers it with a farewell naming the version.
Bytes future_version(std::size_t size) {
    Bytes d(size, 0x55);
    const std::uint8_t header[] = {'M', 'Y', 'C', 'P', 3, 1};
    for (std::size_t i = 0; i < size && i < sizeof header; ++i) {
        d[i] = header[i];
    }
    return d;
}

// `message` as a fragmented binary message: a first frame, continuations, a last one.
Bytes fragments(const Bytes& message, std::size_t pieces) {
    Bytes out;
    const std::size_t step = (message.size() + pieces - 1) / pieces;
    for (std::size_t at = 0, i = 0; at < message.size(); at += step, ++i) {
        const std::size_t n = std::min(step, message.size() - at);
        const bool last = at + n == message.size();
        const std::uint8_t op = i == 0 ? 0x02 : 0x00;
        const Bytes f = client_frame(static_cast<std::uint8_t>((last ? 0x80 : 0x00) | op),
                                     std::span(message).subspan(at, n));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// A ping answered by a pong with its payload: the peer is registered and its reader is at work.
bool pings_back(WsTestClient& c, const std::string& payload) {
    if (!c.send(client_frame(0x89, bytes_of(payload)))) {
        return false;
    }
    auto f = c.read_frame();
    return f && f->first == 0x8A && !f->masked && f->payload == bytes_of(payload);
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

const std::string announcement =
    std::string("Friends join at ") + quick_url + " (public IP hidden)";

class ProgramTunnel : public ::testing::Test {
protected:
    net::Init init_;
};

// The steps of the quick-tunnel scenario below. Each one leaves its clients in the out
// parameters, so that a failed assertion ends the scenario through ASSERT_NO_FATAL_FAILURE.

// Ann: the whole Hello in one masked frame; the Welcome comes back in one unmasked one.
void ann_joins_in_one_frame(TunnelRun& run, std::uint16_t port, std::optional<WsTestClient>& ann) {
    ann = WsTestClient::connect(port);
    ASSERT_TRUE(ann.has_value());
    ASSERT_TRUE(ann->send(test::upgrade_request("dGhlIHNhbXBsZSBub25jZQ==")));
    EXPECT_EQ(ann->read_head(),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    ASSERT_TRUE(ann->send(client_frame(0x82, hello("Ann", 0xA11CE))));
    auto welcome = next_packet<Welcome>(*ann, 1);
    ASSERT_TRUE(welcome.has_value());
    EXPECT_EQ(welcome->token, 0xA11CEu);
    EXPECT_EQ(welcome->server_name, "Over The Hill");
    EXPECT_EQ(welcome->players, 1);
    ASSERT_TRUE(ann->send(test::welcome_answer_frame(*welcome)));
    auto joined = run.out().next_starting("Ann joined from ");
    ASSERT_TRUE(joined.has_value());
    // Bridge peers have made-up addresses in 127.0.2.0/24.
    EXPECT_EQ(joined->rfind("Ann joined from 127.0.2.1:", 0), 0u) << *joined;
    EXPECT_TRUE(ends_with(*joined, ". 1 playing.")) << *joined;
}

// Bob: the Hello in three fragments.
void bob_joins_in_fragments(TunnelRun& run, std::uint16_t port, std::optional<WsTestClient>& bob) {
    bob = WsTestClient::connect(port);
    ASSERT_TRUE(bob && bob->upgrade());
    ASSERT_TRUE(bob->send(fragments(hello("Bob", 0xB0B), 3)));
    auto welcome = next_packet<Welcome>(*bob, 1);
    ASSERT_TRUE(welcome.has_value());
    EXPECT_EQ(welcome->token, 0xB0Bu);
    EXPECT_EQ(welcome->players, 2);
    ASSERT_TRUE(bob->send(test::welcome_answer_frame(*welcome)));
    auto joined = run.out().next_starting("Bob joined from ");
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(ends_with(*joined, ". 2 playing.")) << *joined;
}

// Cid: five bytes are no datagram and go nowhere; the connection stays for a 1200-byte
// message in three fragments (a newer trainer's), which is answered once.
void cid_is_turned_away(TunnelRun& run, std::uint16_t port, std::optional<WsTestClient>& cid) {
    cid = WsTestClient::connect(port);
    ASSERT_TRUE(cid && cid->upgrade());
    ASSERT_TRUE(cid->send(client_frame(0x82, future_version(5))));
    ASSERT_TRUE(cid->send(fragments(future_version(1200), 3)));
    auto bye = next_packet<Bye>(*cid, 1);
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(bye->reason, ByeReason::Version);
    auto turned_away = run.out().next_starting("127.0.2.1:");
    ASSERT_TRUE(turned_away.has_value());
    EXPECT_TRUE(ends_with(*turned_away,
                          " tried to join with a newer Halvard (co-op v3; this "
                          "server runs v2): turned away."))
        << *turned_away;
    // Nothing else was sent to Cid: the next frame is the pong.
    EXPECT_TRUE(pings_back(*cid, "are you there"));
}

// Framing violations end the connection with a bare close frame.
void framing_violations_are_closed(std::uint16_t port) {
    const struct {
        const char* what;
        Bytes bytes;
    } violations[] = {
        {"unmasked frame", client_frame(0x82, hello("Eve", 1), false)},
        {"text frame", client_frame(0x81, bytes_of("hello there"))},
        {"64-bit length", Bytes{0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0x10, 0}},
        {"binary frame of 1201", client_frame(0x82, future_version(1201))},
    };
    for (const auto& v : violations) {
        auto eve = WsTestClient::connect(port);
        ASSERT_TRUE(eve && eve->upgrade()) << v.what;
        ASSERT_TRUE(eve->send(v.bytes)) << v.what;
        EXPECT_EQ(eve->read_to_close(), (Bytes{0x88, 0x00})) << v.what;
    }
}

// Ann, Bob and Cid are three of 32 peers; with 29 more, a 33rd is turned away.
void a_33rd_peer_is_busy(std::uint16_t port, std::vector<WsTestClient>& crowd) {
    for (int i = 0; i < 29; ++i) {
        auto c = WsTestClient::connect(port);
        ASSERT_TRUE(c && c->upgrade()) << i;
        ASSERT_TRUE(pings_back(*c, std::to_string(i))) << i;
        crowd.push_back(std::move(*c));
    }
    auto extra = WsTestClient::connect(port);
    ASSERT_TRUE(extra.has_value());
    ASSERT_TRUE(extra->send(test::upgrade_request()));
    EXPECT_EQ(extra->read_to_close(),
              bytes_of("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                       "Connection: close\r\n\r\n"));
}

// The players get their farewell, then every peer its close frame.
void stop_closes_every_peer(std::vector<WsTestClient*> players, std::vector<WsTestClient*> others) {
    for (auto* player : players) {
        auto bye = next_packet<Bye>(*player);
        ASSERT_TRUE(bye.has_value());
        EXPECT_EQ(bye->reason, ByeReason::Stopping);
        EXPECT_EQ(player->read_to_close(), (Bytes{0x88, 0x00}));
    }
    for (auto* other : others) {
        EXPECT_EQ(other->read_to_close(), (Bytes{0x88, 0x00}));
    }
}

TEST_F(ProgramTunnel, FriendsJoinThroughTheBridgeAndStopLeavesNothingBehind) {
    TunnelRun run(quick_settings, quick_run_script, "tunnel-quick");
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.out().next_starting("Friends join at "), announcement);
    EXPECT_EQ(file_text(run.url_file()), std::string(quick_url) + "\n");

    const auto& standin = *run.standin();
    const auto port = run.bridge_port();
    ASSERT_TRUE(port.has_value()) << ::testing::PrintToString(standin.args());
    EXPECT_EQ(standin.args(),
              (std::vector<std::string>{"tunnel", "--no-autoupdate", "--url",
                                        "http://127.0.0.1:" + std::to_string(*port)}));
    EXPECT_EQ(standin.token(), std::nullopt);
    const auto standin_pid = standin.pid();
    ASSERT_TRUE(standin_pid.has_value());
    EXPECT_TRUE(process::alive(*standin_pid));

    std::optional<WsTestClient> ann, bob, cid;
    ASSERT_NO_FATAL_FAILURE(ann_joins_in_one_frame(run, *port, ann));
    ASSERT_NO_FATAL_FAILURE(bob_joins_in_fragments(run, *port, bob));
    ASSERT_NO_FATAL_FAILURE(cid_is_turned_away(run, *port, cid));
    ASSERT_NO_FATAL_FAILURE(framing_violations_are_closed(*port));
    std::vector<WsTestClient> crowd;
    ASSERT_NO_FATAL_FAILURE(a_33rd_peer_is_busy(*port, crowd));

    ASSERT_TRUE(run.type("status"));
    EXPECT_EQ(run.out().next_starting("Internet: "), "Internet: " + announcement);

    ASSERT_TRUE(run.type("stop"));
    EXPECT_EQ(run.out().next_starting("Server stopped."), "Server stopped.");
    std::vector<WsTestClient*> others{&*cid};
    for (auto& c : crowd) {
        others.push_back(&c);
    }
    ASSERT_NO_FATAL_FAILURE(stop_closes_every_peer({&*ann, &*bob}, others));

    EXPECT_EQ(run.exit_code(), 0u);
    for (const auto& line : run.out().rest_lines()) {
        EXPECT_EQ(line.find("Cloudflare Tunnel"), std::string::npos) << line;
    }
    EXPECT_EQ(run.err().rest_lines(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(run.url_file()));
    EXPECT_FALSE(process::alive(*standin_pid));
}

TEST_F(ProgramTunnel, TheTokenGoesThroughTheEnvironmentAndTheOwnAddressIsAnnounced) {
    const std::string token = "tok-SECRET-1234567890";
    TunnelRun run("tunnel = true\nupnp = false\ntunnel_token = " + token +
                      "\ntunnel_url = https://coop.example.com\n",
                  std::vector<std::string>{
                      "say 2024-05-01T10:00:00Z INF Starting tunnel",
                      "say 2024-05-01T10:00:01Z INF Registered tunnel connection connIndex=0",
                      "stay",
                  },
                  "tunnel-named");
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.out().next_starting("Friends join at "),
              "Friends join at https://coop.example.com (public IP hidden)");
    EXPECT_EQ(file_text(run.url_file()), "https://coop.example.com\n");
    const auto& standin = *run.standin();
    // Every local user can read a command line; the token is only in the environment.
    EXPECT_EQ(standin.args(), (std::vector<std::string>{"tunnel", "--no-autoupdate", "run"}));
    EXPECT_EQ(standin.token(), token);
    const auto standin_pid = standin.pid();
    ASSERT_TRUE(standin_pid.has_value());

    ASSERT_TRUE(run.type("stop"));
    EXPECT_EQ(run.exit_code(), 0u);
    EXPECT_FALSE(fs::exists(run.url_file()));
    EXPECT_FALSE(process::alive(*standin_pid));
    run.out().rest_lines();
    for (const auto& line : run.out().seen()) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
}

TEST_F(ProgramTunnel, FailuresAreSaidOnceAndShownByStatus) {
    const std::string err_line =
        "2024-05-01T10:00:00Z ERR Register tunnel error from server side error=\"Unauthorized: "
        "token tok-SECRET-42 is not valid\"";
    const struct {
        const char* what;
        std::string settings;
        std::optional<std::vector<std::string>> script;
        std::string said;
    } cases[] = {
        {"no cloudflared", quick_settings, std::nullopt,
         "Cloudflare Tunnel could not start: " + std::string(cloudflared_program_name) +
             " not found next to " + std::string(server_program_name) +
             " or on PATH. Re-install Halvard or set tunnel = false to use direct UDP."},
        {"exit code 1", quick_settings,
         std::vector<std::string>{"say 2024-05-01T10:00:00Z INF Starting tunnel", "exit 1"},
         "Cloudflare Tunnel failed (exited with exit code: 1)."},
        // The last error line is the reason, without the token it may repeat.
        {"error line", quick_settings + "tunnel_token = tok-SECRET-42\n",
         std::vector<std::string>{"say " + err_line, "say 2024-05-01T10:00:00Z INF Retrying",
                                  "exit 1"},
         "Cloudflare Tunnel failed (2024-05-01T10:00:00Z ERR Register tunnel error from server "
         "side error=\"Unauthorized: token [token] is not valid\")."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TunnelRun run(c.settings, c.script, "tunnel-failure");
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.out().next_starting("Type help for commands").has_value());
        EXPECT_EQ(run.out().next_starting("Cloudflare Tunnel "), c.said);
        ASSERT_TRUE(run.type("status"));
        EXPECT_EQ(run.out().next_starting("Internet: "), "Internet: " + c.said);
        ASSERT_TRUE(run.type("stop"));
        EXPECT_EQ(run.exit_code(), 0u);
        // Said once; nothing after it but the stop.
        EXPECT_EQ(run.out().rest_lines(), std::vector<std::string>{"Server stopped."});
        EXPECT_EQ(run.err().rest_lines(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(run.url_file()));
        for (const auto& line : run.out().seen()) {
            EXPECT_EQ(line.find("tok-SECRET"), std::string::npos) << line;
        }
    }
}

TEST_F(ProgramTunnel, RealWebSocketClientJoins) {
#ifdef _WIN32
    GTEST_SKIP() << "python3-websockets is a Linux program and does not run under Wine";
#else
    const auto python = test::python_with_websockets();
    if (!python) {
        GTEST_SKIP() << "needs python3 with the websockets module (python3-websockets)";
    }
    TunnelRun run(quick_settings, quick_run_script, "tunnel-python");
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.out().next_starting("Friends join at ").has_value());
    const auto port = run.bridge_port();
    ASSERT_TRUE(port.has_value());

    auto child = test::start_python_client(*python, *port, hello("Pyra", 0x5EED), true);
    ASSERT_TRUE(child.ok()) << child.error().message;
    auto pipe = child->take_stdout();
    auto answer_pipe = child->take_stdin();
    ASSERT_TRUE(pipe.has_value() && answer_pipe.has_value());
    test::Lines printed(std::move(*pipe));
    auto reply = printed.next_starting("");
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->rfind("bytes ", 0), 0u) << *reply;  // a binary message, not text
    Bytes welcome_bytes;
    for (std::size_t i = 6; i + 1 < reply->size(); i += 2) {
        welcome_bytes.push_back(
            static_cast<std::uint8_t>(std::stoi(reply->substr(i, 2), nullptr, 16)));
    }
    auto decoded = Packet::decode(welcome_bytes);
    ASSERT_TRUE(decoded.ok()) << *reply;
    const auto* welcome = decoded.packet().get<Welcome>();
    ASSERT_NE(welcome, nullptr) << *reply;
    EXPECT_EQ(welcome->token, 0x5EEDu);
    EXPECT_EQ(welcome->server_name, "Over The Hill");
    // The join is served once the trainer answers its Welcome.
    const std::string answer = test::hex_of(testing::welcome_answer(welcome->session)) + "\n";
    EXPECT_TRUE(answer_pipe->write_all(bytes_of(answer)).ok());
    answer_pipe.reset();
    auto ended = child->wait_for(10s);
    ASSERT_TRUE(ended.ok() && ended->has_value());
    EXPECT_TRUE((*ended)->success());
    auto joined = run.out().next_starting("Pyra joined from ");
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->rfind("Pyra joined from 127.0.2.1:", 0), 0u) << *joined;

    ASSERT_TRUE(run.type("stop"));
    EXPECT_EQ(run.exit_code(), 0u);
#endif
}

// ---- the bridge on a slow network ----

// What became of a Hello frame written in two pieces, the first `cut` bytes long, with `pause`
// between them: "welcome {token}", "closed {hex of what came before the close}", or the step
// that went wrong.
std::string paused_hello(std::uint16_t port, const std::string& name, std::uint32_t token,
                         std::size_t cut, std::chrono::milliseconds pause) {
    auto c = WsTestClient::connect(port);
    if (!c || !c->upgrade()) {
        return "no upgrade";
    }
    const Bytes frame = client_frame(0x82, hello(name, token));
    if (!c->send(std::span(frame).first(cut))) {
        return "first piece not sent";
    }
    std::this_thread::sleep_for(pause);
    // The rest goes only to a connection that is still open: writing to a closed one may
    // reset it and lose the close frame before we read it.
    c->set_read_timeout(50ms);
    if (auto closed = c->read_to_close()) {
        return "closed " + test::hex_of(*closed);
    }
    c->set_read_timeout(3s);
    if (!c->send(std::span(frame).subspan(cut))) {
        return "rest not sent";
    }
    auto welcome = next_packet<Welcome>(*c, 1);
    return welcome ? "welcome " + std::to_string(welcome->token) : "no welcome";
}

TEST_F(ProgramTunnel, AFrameMayPauseUnderFiveSecondsAndMayComeWithTheHead) {
    TunnelRun run(quick_settings, quick_run_script, "tunnel-pauses");
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.out().next_starting("Friends join at ").has_value());
    const auto port = run.bridge_port();
    ASSERT_TRUE(port.has_value());

    // Byte 1 is inside the frame header; byte 9 is three bytes into the payload.
    const struct {
        std::size_t cut;
        std::chrono::milliseconds pause;
        const char* outcome;
    } cases[] = {
        {1, 300ms, "welcome 1"}, {9, 300ms, "welcome 2"}, {1, 1s, "welcome 3"},
        {9, 1s, "welcome 4"},    {1, 4s, "welcome 5"},    {9, 4s, "welcome 6"},
        {9, 6s, "closed 8800"},
    };
    // All at once, so that the pauses overlap; each reports back to this thread.
    std::vector<std::string> outcomes(std::size(cases));
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        clients.emplace_back([&, i] {
            outcomes[i] =
                paused_hello(*port, "Pat" + std::to_string(i + 1),
                             static_cast<std::uint32_t>(i + 1), cases[i].cut, cases[i].pause);
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(outcomes[i], cases[i].outcome)
            << "cut at " << cases[i].cut << ", pause " << cases[i].pause.count() << " ms";
    }

    // The request head and the Hello in one write.
    auto quick = WsTestClient::connect(*port);
    ASSERT_TRUE(quick.has_value());
    Bytes both = bytes_of(test::upgrade_request());
    const Bytes frame = client_frame(0x82, hello("Quinn", 0x0C1));
    both.insert(both.end(), frame.begin(), frame.end());
    ASSERT_TRUE(quick->send(both));
    auto head = quick->read_head();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->rfind("HTTP/1.1 101 ", 0), 0u) << *head;
    auto welcome = next_packet<Welcome>(*quick, 1);
    ASSERT_TRUE(welcome.has_value());
    EXPECT_EQ(welcome->token, 0x0C1u);

    ASSERT_TRUE(run.type("stop"));
    EXPECT_EQ(run.exit_code(), 0u);
}

}  // namespace
}  // namespace halvard

int main(int argc, char** argv) {
    return halvard::test::standin_or_tests(argc, argv);
}
