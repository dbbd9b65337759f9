// How both ends name the control endpoint after the settings file, and the endpoint itself on
// this system: a client's command reaches the server's end and the reply comes back; a second
// endpoint for the same settings file is refused as held.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/control.hpp"
#include "platform/os.hpp"
#include "scratch_dir.hpp"

namespace halvard {
namespace {

using namespace std::chrono_literals;

TEST(ControlNames, TheSocketGoesBesideTheSettingsOrIntoAPrivateFolderWhenTooLong) {
    const auto places =
        control::socket_places("/opt/halvard-server/halvard-server.ini", 107, "/tmp");
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(places[0].path, "/opt/halvard-server/halvard-server.ini.ctl");
    EXPECT_EQ(places[0].folder, "");
    const std::string hash = control::name_hash("/opt/halvard-server/halvard-server.ini");
    EXPECT_EQ(places[1].folder, "/tmp/halvard-server-" + hash);
    EXPECT_EQ(places[1].path, places[1].folder + "/ctl");

    const std::string deep = "/" + std::string(100, 'd') + "/halvard-server.ini";
    const auto long_places = control::socket_places(deep, 107, "/tmp");
    ASSERT_EQ(long_places.size(), 1u);
    EXPECT_EQ(long_places[0].path, "/tmp/halvard-server-" + control::name_hash(deep) + "/ctl");
    EXPECT_LE(long_places[0].path.size(), 107u);
    // Exactly at the limit still fits.
    const std::string edge(107 - 4, 'e');
    EXPECT_EQ(control::socket_places(edge, 107, "/tmp")[0].path, edge + ".ctl");
}

TEST(ControlNames, ThePipeIsNamedAfterTheFullPathWhateverItsCaseAndSlashes) {
    EXPECT_EQ(control::pipe_name("C:\\Halvard Server\\halvard-server.ini"),
              "\\\\.\\pipe\\halvard-server-c:/halvard server/halvard-server.ini");
    EXPECT_EQ(control::pipe_name("c:\\HALVARD SERVER\\Halvard-Server.INI"),
              control::pipe_name("C:\\Halvard Server\\halvard-server.ini"));
    EXPECT_NE(control::pipe_name("C:\\a\\b.ini"), control::pipe_name("C:\\a\\c.ini"));
    // Past 256 characters in all, a hash of the same text.
    const std::string deep = "C:\\" + std::string(300, 'x') + "\\halvard-server.ini";
    const std::string name = control::pipe_name(deep);
    EXPECT_LE(name.size(), 256u);
    EXPECT_EQ(name.rfind("\\\\.\\pipe\\halvard-server-", 0), 0u);
    EXPECT_EQ(name.find('\\', 9), std::string::npos) << name;
    EXPECT_EQ(name, control::pipe_name("c:/" + std::string(300, 'X') + "/halvard-server.ini"));
}

TEST(ControlNames, TheHashIsFnv1aOfTheBytes) {
    EXPECT_EQ(control::name_hash(""), "cbf29ce484222325");
    EXPECT_EQ(control::name_hash("a"), "af63dc4c8601ec8c");
}

class ControlEndpoint : public ::testing::Test {
protected:
    std::filesystem::path settings() const { return dir_.path() / "halvard-server.ini"; }
    test::ScratchDir dir_{"control"};
};

TEST_F(ControlEndpoint, ACommandGoesThereAndTheReplyComesBackAndASecondOneIsHeld) {
    auto endpoint = control::Endpoint::open(settings());
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().message;

    std::thread server([&] {
        auto client = endpoint->accept();
        ASSERT_TRUE(client.has_value());
        EXPECT_TRUE(client->trusted());
        EXPECT_EQ(client->read_line(100, 5s), "status\n");
        EXPECT_TRUE(client->write_all("one\ntwo\n", 5s));
        client->finish(5s);
    });
    {
        auto client = control::connect(settings(), 5s);
        ASSERT_TRUE(client.ok()) << client.error().message;
        EXPECT_TRUE(client->write_all("status\n", 5s));
        EXPECT_EQ(client->read_line(100, 5s), "one\n");
        EXPECT_EQ(client->read_line(100, 5s), "two\n");
    }
    server.join();

    // A client that sends nothing is let go after its time.
    std::thread silent([&] {
        auto client = endpoint->accept();
        ASSERT_TRUE(client.has_value());
        EXPECT_EQ(client->read_line(100, 200ms), std::nullopt);
    });
    {
        auto client = control::connect(settings(), 5s);
        ASSERT_TRUE(client.ok());
        silent.join();
    }
    // Stopping wakes a waiting accept for good.
    std::thread waiting([&] { EXPECT_FALSE(endpoint->accept().has_value()); });
    std::this_thread::sleep_for(50ms);
    endpoint->stop();
    waiting.join();
    EXPECT_TRUE(endpoint->stopped());
    // The name stays held while the first endpoint is open, and is free once it is gone.
    auto second = control::Endpoint::open(settings());
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().held) << second.error().message;
    { const control::Endpoint closing = std::move(*endpoint); }
    const auto third = control::Endpoint::open(settings());
    EXPECT_TRUE(third.ok()) << third.error().message;
}

TEST_F(ControlEndpoint, AServerThatTakesNoClientsHoldsAClientOnlyForItsWait) {
    std::optional<control::Endpoint> endpoint;
    {
        auto opened = control::Endpoint::open(settings());
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        endpoint.emplace(std::move(*opened));
    }
    // Nothing accepts: the clients fill what waits to be taken, and the next one is turned away
    // once its wait is over instead of waiting for room.
    std::vector<control::Connection> held;
    auto clients = std::async(std::launch::async, [&] {
        for (int i = 0; i < 32; ++i) {
            auto client = control::connect(settings(), 200ms);
            if (!client) {
                return std::optional(client.error());
            }
            held.push_back(std::move(*client));
        }
        return std::optional<control::ConnectError>();
    });
    const bool ended = clients.wait_for(20s) == std::future_status::ready;
    if (!ended) {
        // Closing the endpoint lets the stuck client go, so that the test can end.
        endpoint.reset();
    }
    ASSERT_TRUE(ended) << "a client waited for a busy server without a bound";
    const auto refused = clients.get();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->failure, control::ConnectFailure::Failed) << refused->message;
    // The busy server still holds its endpoint.
    const auto second = control::Endpoint::open(settings());
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().held) << second.error().message;
}

TEST_F(ControlEndpoint, WithNobodyThereAClientIsToldSo) {
    const auto client = control::connect(settings(), 1s);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().failure, control::ConnectFailure::NoServer);
}

}  // namespace
}  // namespace halvard
