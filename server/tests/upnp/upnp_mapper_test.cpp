// The port mapper's work after discovery, against a scripted router on loopback: the first
// request and what the operator is told, the 725 retry, renewal, removal at stop, and the
// choice among several gateways.
#include <gtest/gtest.h>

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

// The expected sentences and SOAP arguments below spell 7788 out, so a change to this constant has
// to be carried into those literals too.
constexpr std::uint16_t game_port = 7788;

// What the scripted router answers to each action.
struct Behaviour {
    // Answers to successive AddPortMapping requests; the last one repeats once the list is used
    // up. It must hold at least one entry, because script() picks an index up to size() - 1.
    std::vector<Answer> add = {Answer::http(200, testing::soap_ok("AddPortMapping"))};
    std::string external = "203.0.113.7";
    Answer del = Answer::http(200, testing::soap_ok("DeletePortMapping"));
};

// A refused action travels as HTTP 500 with the UPnP code inside the SOAP body, so fault(718, ...)
// gives the mapper both the status and the code to read.
Answer fault(int code, const std::string& description) {
    return Answer::http(500, testing::soap_fault(code, description));
}

// The count of AddPortMapping requests sits behind a shared_ptr because the lambda is not mutable
// and may be copied: every copy then advances the same count. Each call of script() starts a fresh
// count at 0.
ScriptedRouter::Script script(Behaviour b) {
    auto adds = std::make_shared<std::size_t>(0);
    return [b, adds](const SeenRequest& q) {
        if (q.path == "/rootDesc.xml") {
            return Answer::whole(testing::read_fixture("rootDesc.xml.http"));
        }
        // This description is readable, but its control URL has an IPv6 loopback host. It leads to
        // the "no address on the router's network" case without any SOAP action being answered.
        if (q.path == "/v6.xml") {
            return Answer::http(
                200, testing::description({{"urn:schemas-upnp-org:service:WANIPConnection:1",
                                            "http://[::1]:1/ctl"}}));
        }
        // Past this point only the control path is left. Other paths get a 404, which the
        // "/missing.xml" gateway in ChoosesAmongGateways depends on.
        if (q.path != "/ctl/IPConn") {
            return Answer::http(404, "");
        }
        if (q.action == "AddPortMapping") {
            // With two answers, the requests numbered 0, 1 and 2 pick entries 0, 1 and 1, so a
            // fault placed last keeps coming back at every renewal.
            const std::size_t i = std::min(*adds, b.add.size() - 1);
            ++*adds;
            return b.add[i];
        }
        if (q.action == "GetExternalIPAddress") {
            return Answer::http(200, testing::soap_ok("GetExternalIPAddress",
                                                      "<NewExternalIPAddress>" + b.external +
                                                          "</NewExternalIPAddress>"));
        }
        if (q.action == "DeletePortMapping") {
            return b.del;
        }
        return fault(401, "Invalid Action");
    };
}

// The "<absent>" marker keeps a missing element apart from an empty one. NewRemoteHost has to be
// sent but empty, and a plain empty default would hide its absence.
std::string arg(const SeenRequest& q, const std::string& name) {
    return xml_text(q.body, name).value_or("<absent>");
}

// Requests without a SOAP action, such as the description fetch, are listed by path, so one list
// shows the whole conversation in order.
std::vector<std::string> actions(const ScriptedRouter& r) {
    std::vector<std::string> out;
    for (const auto& q : r.requests()) {
        out.push_back(q.action.empty() ? q.path : q.action);
    }
    return out;
}

// Runs `map_port_via` on a thread of its own, as the mapper thread would.
class Rig {
public:
    // Two channels join the test and the mapper thread: report lines come out, the stop goes in.
    // The status is set to opening before the thread starts, so a run that stops at once still
    // shows that value.
    Rig(std::vector<std::string> locations, MapperSettings settings = {}, bool stop_first = false) {
        state_.set(UpnpStatus::opening());
        auto [lines_tx, lines_rx] = make_channel<std::string>();
        lines_ = std::move(lines_rx);
        auto [stop_tx, stop_rx] = make_channel<StopSignal>();
        stop_ = std::move(stop_tx);
        // The stop is queued before the thread exists, so the mapper finds it at its first check
        // and the outcome does not depend on timing.
        if (stop_first) {
            stop_.send({});
        }
        // The lambda is mutable because it moves the stop receiver out of its capture and sends
        // through the captured sender. Locations and settings are copied, as the constructor's
        // arguments may be gone while the thread still runs.
        thread_ = std::thread([this, locations, settings, tx = std::move(lines_tx),
                               rx = std::move(stop_rx)]() mutable {
            StopReceiver stop(std::move(rx));
            map_port_via(
                locations, game_port, settings, state_,
                [&tx](std::string line) { tx.send(std::move(line)); }, stop);
            // Set after map_port_via has returned, so once finished() reports true every line has
            // been sent and pending_lines() sees the complete rest.
            done_ = true;
        });
    }
    // A failed ASSERT leaves the test early with the mapper still holding its forwarding. Dropping
    // the sender stops it, and the join keeps state_ alive until the thread no longer uses it.
    ~Rig() {
        stop_.reset();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // The limit turns a line that does not come into an empty result, which fails the comparison
    // instead of hanging the test.
    std::optional<std::string> line(Millis limit = 5000ms) {
        auto r = lines_.recv_for(limit);
        return r.item;
    }
    // The lines said so far, without waiting.
    std::vector<std::string> pending_lines() {
        std::vector<std::string> out;
        for (auto r = lines_.try_recv(); r.item; r = lines_.try_recv()) {
            out.push_back(*r.item);
        }
        return out;
    }
    // Drops the sender instead of sending a message; StopReceiver takes a closed channel as a stop
    // as well.
    void stop() { stop_.reset(); }
    // std::thread has no timed join, so the flag is polled every 5 ms. On a timeout the thread is
    // left unjoined for the destructor, and the caller gets false.
    bool finished(Millis limit = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done_ && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
        }
        if (done_ && thread_.joinable()) {
            thread_.join();
        }
        return done_;
    }
    UpnpStatus status() const { return state_.get(); }

private:
    UpnpState state_;
    Receiver<std::string> lines_;
    Sender<StopSignal> stop_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

const std::string closed_line = "Closed UDP port 7788 on your router.";

TEST(UpnpMapper, FirstRequestDecidesTheStatus) {
    const std::string no_address =
        "the port is open but the router did not say its internet address: the router is not "
        "connected to the internet";
    struct Case {
        const char* what;
        Behaviour behaviour;
        const char* location;
        UpnpStatus status;
        bool holds;  // keeps the forwarding until stopped
    } cases[] = {
        {"open",
         {},
         "/rootDesc.xml",
         UpnpStatus::open({IpAddr::v4_of(203, 0, 113, 7), game_port}),
         true},
        {"carrier-grade NAT",
         {.external = "100.64.1.2"},
         "/rootDesc.xml",
         UpnpStatus::unreachable(IpAddr::v4_of(100, 64, 1, 2)),
         true},
        {"not connected",
         {.external = "0.0.0.0"},
         "/rootDesc.xml",
         UpnpStatus::failed(no_address),
         true},
        {"conflict",
         {.add = {fault(718, "ConflictInMappingEntry")}},
         "/rootDesc.xml",
         UpnpStatus::failed("the port is already forwarded to another device"),
         false},
        {"refused",
         {.add = {fault(501, "ActionFailed")}},
         "/rootDesc.xml",
         UpnpStatus::failed("router error 501: ActionFailed"),
         false},
        {"garbage",
         {.add = {Answer::whole("no http here")}},
         "/rootDesc.xml",
         UpnpStatus::failed("no answer from the router: not an HTTP answer"),
         false},
        {"no local address",
         {},
         "/v6.xml",
         UpnpStatus::failed("this PC has no address on the router's network"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedRouter router(script(c.behaviour));
        ASSERT_TRUE(router.up());
        Rig rig({router.url(c.location)});
        // Waiting for the line first gives the mapper time to decide. The status is read straight
        // afterwards, so the mapper has to store it before it sends the line.
        EXPECT_EQ(rig.line(), c.status.describe(game_port));
        EXPECT_EQ(rig.status(), c.status);
        if (c.holds) {
            rig.stop();
            EXPECT_EQ(rig.line(), closed_line);
            ASSERT_TRUE(rig.finished());
            // The exact list also shows that no renewal slipped in: the default lease of 3600
            // seconds is renewed after 3000, far beyond the length of this test.
            EXPECT_EQ(actions(router),
                      (std::vector<std::string>{"/rootDesc.xml", "AddPortMapping",
                                                "GetExternalIPAddress", "DeletePortMapping"}));
            const auto del = router.requests().back();
            EXPECT_EQ(arg(del, "NewRemoteHost"), "");
            EXPECT_EQ(arg(del, "NewExternalPort"), "7788");
            EXPECT_EQ(arg(del, "NewProtocol"), "UDP");
        } else {
            // A refusal ends the mapper by itself, and nothing is removed.
            ASSERT_TRUE(rig.finished());
            for (const auto& a : actions(router)) {
                EXPECT_NE(a, "DeletePortMapping");
            }
        }
        // Nothing may follow the checked lines: one line for a refusal, two for a forwarding that
        // was held and then closed.
        EXPECT_TRUE(rig.pending_lines().empty());
        // The status stays through removal.
        EXPECT_EQ(rig.status(), c.status);
    }
}

TEST(UpnpMapper, AsksForTheForwardingWithItsArguments) {
    ScriptedRouter router(script({}));
    Rig rig({router.url("/rootDesc.xml")});
    // The first line comes after the router has answered, so by now the AddPortMapping request is
    // on record.
    ASSERT_TRUE(rig.line());
    // Entry 0 is the fetch of the description, so the first SOAP request is entry 1.
    const auto add = router.requests().at(1);
    EXPECT_EQ(add.action, "AddPortMapping");
    EXPECT_EQ(arg(add, "NewExternalPort"), "7788");
    EXPECT_EQ(arg(add, "NewInternalPort"), "7788");
    EXPECT_EQ(arg(add, "NewProtocol"), "UDP");
    EXPECT_EQ(arg(add, "NewInternalClient"), "127.0.0.1");
    EXPECT_EQ(arg(add, "NewEnabled"), "1");
    EXPECT_EQ(arg(add, "NewPortMappingDescription"), "Halvard co-op");
    EXPECT_EQ(arg(add, "NewLeaseDuration"), "3600");
    EXPECT_NE(add.head.find("SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:2"
                            "#AddPortMapping\""),
              std::string::npos);
}

TEST(UpnpMapper, PermanentOnlyRouterGetsLeaseZero) {
    Behaviour b;
    // The 725 fault answers the request for 3600 seconds, and the success answers the second try
    // with lease 0.
    b.add = {fault(725, "OnlyPermanentLeasesSupported"),
             Answer::http(200, testing::soap_ok("AddPortMapping"))};
    // Refusing the removal brings out the sentence for a forwarding that could not be closed.
    b.del = fault(501, "ActionFailed");
    ScriptedRouter router(script(b));
    Rig rig({router.url("/rootDesc.xml")});
    EXPECT_EQ(rig.line(), "Friends join at 203.0.113.7:7788");
    rig.stop();
    // Without a lease the forwarding does not go away by itself, and the sentence says so.
    EXPECT_EQ(rig.line(),
              "Could not close UDP port 7788 on your router (router error 501: ActionFailed).");
    ASSERT_TRUE(rig.finished());
    const auto seen = router.requests();
    ASSERT_EQ(actions(router),
              (std::vector<std::string>{"/rootDesc.xml", "AddPortMapping", "AddPortMapping",
                                        "GetExternalIPAddress", "DeletePortMapping"}));
    EXPECT_EQ(arg(seen[1], "NewLeaseDuration"), "3600");
    EXPECT_EQ(arg(seen[2], "NewLeaseDuration"), "0");
}

TEST(UpnpMapper, RenewsAtTheIntervalAndReportsFailures) {
    Behaviour b;
    b.external = "0.0.0.0";
    // The first request succeeds and every later one fails, so each renewal meets error 501.
    b.add = {Answer::http(200, testing::soap_ok("AddPortMapping")), fault(501, "ActionFailed")};
    b.del = fault(714, "NoSuchEntryInArray");
    ScriptedRouter router(script(b));
    MapperSettings settings;
    settings.lease = 1;  // renewed every second
    Rig rig({router.url("/rootDesc.xml")}, settings);
    ASSERT_TRUE(rig.line());
    // Kept to compare at the end: neither the failed renewal nor the failed removal may replace
    // the status that the first request decided.
    const auto status = rig.status();
    EXPECT_EQ(rig.line(),
              "Could not renew UDP port 7788 on your router: router error 501: "
              "ActionFailed");
    rig.stop();
    EXPECT_EQ(rig.line(),
              "Could not close UDP port 7788 on your router (router error 714: "
              "NoSuchEntryInArray); it closes by itself within the hour.");
    ASSERT_TRUE(rig.finished());
    EXPECT_EQ(rig.status(), status);
    const auto seen = router.requests();
    // Five is the least: description, add, address, one renewal, removal. A slow run may fit in
    // more renewals, so the removal is looked up at the back and the first renewal at entry 3.
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen[3].action, "AddPortMapping");
    EXPECT_EQ(arg(seen[3], "NewLeaseDuration"), "1");
    EXPECT_EQ(arg(seen[3], "NewInternalClient"), "127.0.0.1");
    EXPECT_EQ(seen.back().action, "DeletePortMapping");
}

TEST(UpnpMapper, ChoosesAmongGateways) {
    ScriptedRouter router(script({}));
    std::uint16_t gone_port = 0;
    {
        // Started just to learn a port number and closed again at the end of the block, so that a
        // gateway on that port cannot be read.
        ScriptedRouter gone([](const SeenRequest&) { return Answer{}; });
        gone_port = gone.port();
    }
    const std::string unreadable = "http://127.0.0.1:" + std::to_string(gone_port) + "/d.xml";
    const std::string no_router = UpnpStatus::no_router().describe(game_port);

    {
        SCOPED_TRACE("the first is unreadable, the second works");
        Rig rig({unreadable, router.url("/rootDesc.xml")});
        EXPECT_EQ(rig.line(), "Friends join at 203.0.113.7:7788");
        rig.stop();
        EXPECT_EQ(rig.line(), closed_line);
        ASSERT_TRUE(rig.finished());
    }
    {
        SCOPED_TRACE("none works: the last error is told");
        // Both gateways fail in different ways. The 404 of the second is reported, which shows
        // that a later error replaces an earlier one.
        Rig rig({unreadable, router.url("/missing.xml")});
        ASSERT_TRUE(rig.finished());
        EXPECT_EQ(rig.pending_lines(),
                  (std::vector<std::string>{
                      no_router, "  (" + router.url("/missing.xml") + " answered HTTP 404)"}));
        EXPECT_EQ(rig.status(), UpnpStatus::no_router());
    }
    {
        SCOPED_TRACE("nothing found");
        // With no locations there is no error to quote, so the line in parentheses is missing.
        Rig rig({});
        ASSERT_TRUE(rig.finished());
        EXPECT_EQ(rig.pending_lines(), std::vector<std::string>{no_router});
        EXPECT_EQ(rig.status(), UpnpStatus::no_router());
    }
}

TEST(UpnpMapper, StopBeforeAnyGatewayLeavesEverythingAlone) {
    ScriptedRouter router(script({}));
    Rig rig({router.url("/rootDesc.xml")}, {}, true);
    ASSERT_TRUE(rig.finished());
    EXPECT_TRUE(rig.pending_lines().empty());
    // Not even the description was fetched: the stop is checked before the first gateway is
    // contacted.
    EXPECT_TRUE(router.requests().empty());
    EXPECT_EQ(rig.status(), UpnpStatus::opening());
}

TEST(UpnpMapper, StopReceiverRemembersTheStop) {
    auto [tx, rx] = make_channel<StopSignal>();
    StopReceiver stop(std::move(rx));
    EXPECT_FALSE(stop.stopped());
    EXPECT_FALSE(stop.wait(10ms));
    tx.send({});
    EXPECT_TRUE(stop.stopped());
    EXPECT_TRUE(stop.stopped());  // the message was taken; the stop still holds
    // The sender is still alive and its one message is used up, so a receiver that forgot the stop
    // would wait here without end.
    EXPECT_TRUE(stop.wait(std::nullopt));

    auto [tx2, rx2] = make_channel<StopSignal>();
    StopReceiver dropped(std::move(rx2));
    // A dropped sender counts as a stop without any message; Rig::stop() and the destructor of Rig
    // rely on this.
    tx2.reset();
    EXPECT_TRUE(dropped.wait(std::nullopt));
}

}  // namespace
}  // namespace halvard::upnp
