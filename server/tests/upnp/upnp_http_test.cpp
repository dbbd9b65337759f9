// The UPnP client on the wire, against routers of our own on loopback: the HTTP exchange with
// its framing, caps and time-outs, reading a description, and the SSDP search loop.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "upnp/upnp.hpp"
#include "upnp_test_router.hpp"

namespace halvard::upnp {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ScriptedRouter;
using testing::SeenRequest;

// The empty line at the end closes the head; there is no body. The host is a mere placeholder, as
// the connection goes to the address in the URL.
const std::string get_request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// The time-out covers the whole exchange and not a single read, so a test that slows its router
// down must allow for the sum of the delays.
net::Result<HttpAnswer> fetch(const ScriptedRouter& r, Millis timeout = 2000ms) {
    return http_exchange(*Url::parse(r.url("/")), get_request, timeout);
}

TEST(UpnpExchange, FramingEndsTheAnswerWithoutWaitingForClose) {
    // Each router keeps the connection open well past the client's time-out: an answer that
    // were read to the end of the stream would fail as too slow.
    struct Case {
        const char* what;
        // A list of pieces, each with its own delay, and then the time for which the connection is
        // held open. The pieces are cut at awkward places on purpose: between \r and \n, inside a
        // chunk's data and inside the blank line.
        Answer answer;
        std::string body;
    } cases[] = {
        {"content-length",
         {{{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", 0ms}, {"lo", 50ms}}, 5000ms},
         "hello"},
        {"chunked over several reads",
         {{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r", 0ms},
           {"\nhel", 30ms},
           {"lo\r\n6\r\n worl", 30ms},
           {"d\r\n0\r", 30ms},
           {"\n\r\n", 30ms}},
          5000ms},
         "hello world"},
        {"head split inside its blank line",
         {{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r", 0ms}, {"\nok", 30ms}}, 5000ms},
         "ok"},
        {"content-length beside another header that names chunked coding",
         {{{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Note: transfer-encoding: chunked\r\n\r\n"
            "hello",
            0ms}},
          5000ms},
         "hello"},
    };
    for (const auto& c : cases) {
        // The router's callback refers to the current row, which holds because the router is
        // destroyed at the end of each round.
        ScriptedRouter r([&](const SeenRequest&) { return c.answer; });
        ASSERT_TRUE(r.up());
        // 1000 ms lies between the longest row, with 4 pauses of 30 ms, and the 5000 ms for which
        // the routers stay connected. An answer can therefore succeed only if its end is
        // recognised from the framing.
        auto a = fetch(r, 1000ms);
        ASSERT_TRUE(a) << c.what << ": " << a.error().message;
        EXPECT_EQ(a->status, 200) << c.what;
        EXPECT_EQ(a->body, c.body) << c.what;
    }
}

TEST(UpnpExchange, SendsTheRequestAsGiven) {
    ScriptedRouter r([](const SeenRequest&) { return Answer::http(200, "x"); });
    // The length of 4 matches "body", which tells the router where the request ends.
    const std::string req = "POST /ctl HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody";
    auto a = http_exchange(*Url::parse(r.url("/ctl")), req, 2000ms);
    ASSERT_TRUE(a);
    ASSERT_EQ(r.requests().size(), 1u);
    // The router keeps head and body apart without the blank line between them, so it is put back
    // before comparing. Equality then means that nothing was added, dropped or reordered on the
    // way.
    EXPECT_EQ(r.requests()[0].head + "\r\n\r\n" + r.requests()[0].body, req);
}

TEST(UpnpExchange, UntilCloseWithoutFraming) {
    // With neither a length nor chunked coding, the close is the one sign that the body is over,
    // so this router does not hold the connection. The 404 is still a successful exchange: judging
    // the status is left to the caller.
    ScriptedRouter r([](const SeenRequest&) {
        return Answer{{{"HTTP/1.0 404 Not Found\r\n\r\nno", 0ms}, {"pe", 30ms}}, 0ms};
    });
    auto a = fetch(r);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->status, 404);
    EXPECT_EQ(a->body, "nope");
}

TEST(UpnpExchange, TrickleFailsAsTooSlow) {
    // One byte every 40 ms, steadily: no single read times out, the whole answer does.
    ScriptedRouter r([](const SeenRequest&) {
        Answer a;
        // The head takes 40 bytes and the body 400, so at 40 ms a byte the answer would need about
        // 17.6 seconds. The 400 ms allowed below are enough for roughly ten bytes, not even the
        // whole status line.
        const std::string text =
            "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + std::string(400, 'x');
        for (char ch : text) {
            a.pieces.push_back({std::string(1, ch), 40ms});
        }
        return a;
    });
    auto a = fetch(r, 400ms);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message, "the router answered too slowly");
    // The flag lets a caller recognise a time-out without comparing message texts.
    EXPECT_TRUE(a.error().timed_out);
}

TEST(UpnpExchange, OverLongAnswersStopAtTheCap) {
    // 1,048,576 bytes. The first router offers three of these, far more than the client may take
    // in.
    const std::string mib(1 << 20, 'a');
    {
        // Unframed: reading stops a little past 1 MiB although the router sends on.
        ScriptedRouter r([&](const SeenRequest&) {
            return Answer{{{"HTTP/1.1 200 OK\r\n\r\n", 0ms}, {mib, 0ms}, {mib, 0ms}, {mib, 0ms}},
                          5000ms};
        });
        auto a = fetch(r);
        ASSERT_TRUE(a) << a.error().message;
        // 19 is the length of the head "HTTP/1.1 200 OK" with its two line ends. The cap counts
        // head and body together, so the body alone may fall short of it by that much.
        EXPECT_GE(a->body.size(), http_answer_cap - 19);
        // The size is checked between reads, so the last read can carry the total past the cap by
        // up to one chunk.
        EXPECT_LE(a->body.size(), http_answer_cap + http_read_chunk);
    }
    {
        // A length beyond the cap can never be met.
        ScriptedRouter r([&](const SeenRequest&) {
            return Answer{{{"HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n", 0ms},
                           {mib, 0ms},
                           {mib, 0ms}},
                          5000ms};
        });
        auto a = fetch(r);
        ASSERT_FALSE(a);
        // The refusal must be this message and not the time-out, although the router would keep
        // the connection open for 5 seconds.
        EXPECT_EQ(a.error().message, "not an HTTP answer");
    }
}

TEST(UpnpExchange, Failures) {
    {
        // The bytes arrive without trouble, but they do not start with an HTTP status line.
        ScriptedRouter r([](const SeenRequest&) { return Answer::whole("SSH-2.0-OpenSSH\r\n"); });
        auto a = fetch(r);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().message, "not an HTTP answer");
    }
    {
        // Nothing listens on a port that a router just gave up.
        std::uint16_t port = 0;
        {
            // The inner block ends the router's life and so frees its port, while the number is
            // kept for the attempt below.
            ScriptedRouter gone([](const SeenRequest&) { return Answer{}; });
            port = gone.port();
        }
        auto a = http_exchange(Url{"127.0.0.1", "/", port}, get_request, 1000ms);
        ASSERT_FALSE(a);
        // The text comes from the system and differs between platforms. The test therefore only
        // rules out the exchange's two own messages and an empty one.
        EXPECT_NE(a.error().message, "the router answered too slowly");
        EXPECT_NE(a.error().message, "not an HTTP answer");
        EXPECT_FALSE(a.error().message.empty());
    }
}

TEST(UpnpExchange, AReadOnAShutDownConnectionEndsLikeTheEndOfTheStream) {
    // The exchange takes a shut-down read as the end of the answer. Linux says so with a read
    // of 0; Windows fails the read with its shut-down code, which must be marked as such and
    // not pass for an error of the connection.
    net::Init init;
    auto listener = net::tcp_listen({IpAddr::v4_loopback(), 0});
    ASSERT_TRUE(listener);
    auto conn = net::tcp_connect(*net::local_addr(*listener), 2000ms);
    ASSERT_TRUE(conn) << conn.error().message;
    auto peer = net::tcp_accept(*listener, 2000ms);
    // Two layers to check: the accept can fail, and it can succeed without having a connection to
    // give.
    ASSERT_TRUE(peer && peer->has_value());
    // Keeps the test from hanging if the shut-down should not end the read.
    ASSERT_TRUE(net::set_recv_timeout(*conn, 2000ms));
    // The peer stays open and has sent nothing, so the end seen by the next read can come from
    // this call alone.
    net::shutdown_both(*conn);
    std::array<std::uint8_t, 16> buf{};
    auto n = net::tcp_recv(*conn, buf);
    if (n) {
        EXPECT_EQ(*n, 0u);
    } else {
        EXPECT_TRUE(n.error().shut_down) << n.error().code << " " << n.error().message;
    }
}

TEST(UpnpGateway, FromLocation) {
    const std::string ip = "urn:schemas-upnp-org:service:WANIPConnection:1";
    const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
    // One router serves every description by path; what it does not know, such as /missing.xml,
    // gets a 404.
    ScriptedRouter r([&](const SeenRequest& q) {
        if (q.path == "/desc/root.xml") {
            // The PPP service is listed first and the IP service second, yet the IP one is
            // expected below: the choice goes by kind of service, not by position.
            return Answer::http(200, testing::description({{ppp, "/ppp"}, {ip, "ctl/IPConn"}}));
        }
        if (q.path == "/prefixed.xml") {
            // The tag carries a namespace prefix, which must not keep the control address from
            // being found.
            return Answer::http(200, testing::description({{ip, "/p"}}, "m:controlURL"));
        }
        if (q.path == "/none.xml") {
            return Answer::http(200, testing::description({{"urn:x:service:Other:1", "/o"}}));
        }
        if (q.path == "/real.xml") {
            return Answer::whole(testing::read_fixture("rootDesc.xml.http"));
        }
        return Answer::http(404, "");
    });
    ASSERT_TRUE(r.up());
    const std::string origin = "http://127.0.0.1:" + std::to_string(r.port());

    auto both = Gateway::from_location(r.url("/desc/root.xml"));
    ASSERT_TRUE(both) << both.error();
    // The relative "ctl/IPConn" is resolved against the directory of /desc/root.xml, hence the
    // /desc/ in front. The path "/p" of the next description starts with a slash and replaces the
    // whole path.
    EXPECT_EQ(both->control_url, origin + "/desc/ctl/IPConn");
    EXPECT_EQ(both->service_type, ip);
    auto prefixed = Gateway::from_location(r.url("/prefixed.xml"));
    ASSERT_TRUE(prefixed) << prefixed.error();
    EXPECT_EQ(prefixed->control_url, origin + "/p");
    auto real = Gateway::from_location(r.url("/real.xml"));
    ASSERT_TRUE(real) << real.error();
    EXPECT_EQ(real->control_url, origin + "/ctl/IPConn");
    // Version 2 of the service is accepted too, and is passed on as the router wrote it.
    EXPECT_EQ(real->service_type, "urn:schemas-upnp-org:service:WANIPConnection:2");

    const auto requests = r.requests();
    ASSERT_FALSE(requests.empty());
    // Compared as a whole, so the order of the header lines and the port in Host are fixed as
    // well. The first request belongs to /desc/root.xml because that was the first call.
    EXPECT_EQ(requests[0].head,
              "GET /desc/root.xml HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.port()) +
                  "\r\nConnection: close\r\nUser-Agent: halvard-server UPnP/1.1");

    struct Case {
        std::string location;
        std::string error;
    } cases[] = {
        {r.url("/none.xml"), r.url("/none.xml") + " has no port-forwarding service"},
        {r.url("/missing.xml"), r.url("/missing.xml") + " answered HTTP 404"},
        {"https://10.0.0.1/d.xml",
         "could not read https://10.0.0.1/d.xml: not an http URL: https://10.0.0.1/d.xml"},
    };
    for (const auto& c : cases) {
        auto g = Gateway::from_location(c.location);
        ASSERT_FALSE(g) << c.location;
        EXPECT_EQ(g.error(), c.error);
    }
    auto closed = Gateway::from_location("http://127.0.0.1:1/d.xml");
    ASSERT_FALSE(closed);
    // Finding the text at position 0 means that the message starts with it; the system's own
    // reason after the colon is left open.
    EXPECT_EQ(closed.error().rfind("could not read http://127.0.0.1:1/d.xml: ", 0), 0u)
        << closed.error();
}

// ---- SSDP on loopback ----

// Answers searches sent to it on 127.0.0.1 as the script says, and counts them.
class SsdpResponder {
public:
    using Script = std::function<std::vector<std::string>(const std::string& search)>;
    // Port 0 lets the system choose a free port, which is read back into to_. If binding fails, no
    // thread is started and the address keeps its default.
    explicit SsdpResponder(Script script) : script_(std::move(script)) {
        auto s = net::udp_bind({IpAddr::v4_loopback(), 0});
        if (!s) {
            return;
        }
        (void)net::set_recv_timeout(*s, 20ms);
        to_ = *net::local_addr(*s);
        // The socket has to be in place before the thread starts, since run() reads from it
        // straight away.
        sock_ = std::move(*s);
        thread_ = std::thread([this] { run(); });
    }
    // The receive time-out of 20 ms brings the loop back to the flag, so the join is short. The
    // thread must have ended before the members it uses are destroyed.
    ~SsdpResponder() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    SockAddr addr() const { return to_; }
    // Returns a copy made under the lock, because the thread may be appending at the same moment.
    std::vector<std::string> searches() const {
        std::lock_guard lock(mutex_);
        return searches_;
    }

private:
    void run() {
        std::vector<std::uint8_t> buf(2048);
        while (!stop_) {
            auto got = net::udp_recv(sock_, buf);
            // A time-out lands here as well and simply leads back to the check of the stop flag.
            if (!got) {
                continue;
            }
            const std::string text(reinterpret_cast<const char*>(buf.data()), got->size);
            {
                std::lock_guard lock(mutex_);
                // Recorded before any reply goes out, so a client that has its answer can rely on
                // the search being counted. The lock is released before the script runs.
                searches_.push_back(text);
            }
            for (const auto& reply : script_(text)) {
                (void)net::udp_send(
                    sock_, got->from,
                    {reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()});
            }
        }
    }
    // The first member is built first and destroyed last, so the socket below lives entirely
    // within it.
    net::Init init_;
    Script script_;
    net::Socket sock_;
    SockAddr to_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> searches_;
    std::thread thread_;
};

// The reason text stays "OK" even for another status, so a reply with 404 can be turned down by
// its number alone.
std::string ssdp_reply(const std::string& st, const std::string& location, int status = 200) {
    return "HTTP/1.1 " + std::to_string(status) + " OK\r\nST: " + st + "\r\nLOCATION: " + location +
           "\r\n\r\n";
}

TEST(UpnpDiscover, OrdersAndDeduplicatesAnswers) {
    const std::string igd = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    const std::string wan = "urn:schemas-upnp-org:service:WANIPConnection:1";
    // The searches arrive in their sending order, so the gateway answer given to the last one
    // (WANPPPConnection) comes after the service answer given to the third.
    SsdpResponder responder([&](const std::string& search) -> std::vector<std::string> {
        // Of these six replies just one address survives. The second is a repeat, the third has
        // status 404, the fourth is https, and the last two name a host other than the sending
        // address, with "localhost" not being resolved to it.
        if (search.find("ST: " + wan) != std::string::npos) {
            return {ssdp_reply(wan, "http://127.0.0.1:5000/wan.xml"),
                    ssdp_reply(wan, "http://127.0.0.1:5000/wan.xml"),
                    ssdp_reply(wan, "http://127.0.0.1:5000/gone.xml", 404),
                    ssdp_reply(wan, "https://127.0.0.1:5000/tls.xml"),
                    // Naming a device other than the sender: not taken.
                    ssdp_reply(wan, "http://10.9.9.9:5000/elsewhere.xml"),
                    ssdp_reply(wan, "http://localhost:5000/named.xml")};
        }
        if (search.find("WANPPPConnection") != std::string::npos) {
            // The first address is already known from the service answer and must not appear
            // twice. The second is new and, as a gateway device, goes to the front although it
            // came last.
            return {ssdp_reply(igd, "http://127.0.0.1:5000/wan.xml"),
                    ssdp_reply(igd, "http://127.0.0.1:5000/root.xml")};
        }
        return {};
    });
    auto found = discover_at(responder.addr(), IpAddr::v4_loopback(), 5000ms, {});
    EXPECT_EQ(found, (std::vector<std::string>{"http://127.0.0.1:5000/root.xml",
                                               "http://127.0.0.1:5000/wan.xml"}));
    // Answers came in, so the searches were not repeated.
    EXPECT_EQ(responder.searches().size(), 4u);
}

TEST(UpnpDiscover, SearchesTwiceWhenNobodyAnswers) {
    SsdpResponder responder([](const std::string&) { return std::vector<std::string>{}; });
    auto found = discover_at(responder.addr(), IpAddr::v4_loopback(), 400ms, {});
    EXPECT_TRUE(found.empty());
    const auto searches = responder.searches();
    // Four search targets in two rounds make eight searches.
    ASSERT_EQ(searches.size(), 8u);
    for (std::size_t i = 0; i < searches.size(); ++i) {
        // The second round repeats the first in the same order: search 4 is for target 0 again,
        // search 7 for target 3.
        EXPECT_EQ(searches[i], ssdp_search(search_targets[i % 4])) << i;
    }
}

TEST(UpnpDiscover, StopEndsTheSearch) {
    SsdpResponder responder([](const std::string&) { return std::vector<std::string>{}; });
    int polls = 0;
    // With a minute allowed, a search that ignored the callback would be plain to see. It turns
    // true at the third poll, and the exact count below shows that it is not asked again after
    // that.
    auto found = discover_at(responder.addr(), IpAddr::v4_loopback(), 60000ms, [&] {
        ++polls;
        return polls >= 3;
    });
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(polls, 3);
}

}  // namespace
}  // namespace halvard::upnp
