// Tests of the real program as an operator runs it with the tunnel on, against the stand-in
// cloudflared (cloudflared_standin.hpp) first on its PATH, which opens a quick tunnel at a URL
// of the test's choosing. Shared by the end-to-end and the fault tests of the tunnel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloudflared_standin.hpp"
#include "e2e_server.hpp"
#include "platform/net.hpp"
#include "scratch_dir.hpp"

namespace halvard::test {

// The port cloudflared was pointed at: "--url http://127.0.0.1:PORT".
inline std::optional<std::uint16_t> bridge_port(const std::vector<std::string>& args) {
    const std::string origin = "http://127.0.0.1:";
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "--url" || args[i + 1].rfind(origin, 0) != 0) {
            continue;
        }
        const int p = std::atoi(args[i + 1].c_str() + origin.size());
        if (p > 0 && p <= 65535) {
            return static_cast<std::uint16_t>(p);
        }
    }
    return std::nullopt;
}

class QuickTunnelTest : public ::testing::Test {
protected:
    explicit QuickTunnelTest(const std::string& folder) : dir_(folder) {}

    // Starts the program named `name` in the test's folder, on a port of the system's choosing,
    // router setup off, with the stand-in in folder/bin and `extra` settings at the end; fails
    // the test when the stand-in could not be set up, the program did not start or its banner
    // named no port. Once more after a stop, the program starts again with the same stand-in.
    void start(const std::string& name, const std::string& url, const std::string& extra = "") {
        if (!standin_) {
            const std::filesystem::path bin = dir_.path() / "bin";
            std::filesystem::create_directories(bin);
            standin_ = StandIn::create(bin, quick_tunnel_script(url));
        }
        ASSERT_TRUE(standin_.has_value()) << "could not set up the stand-in cloudflared";
        server_.reset();
        server_.emplace(dir_.path(),
                        "name = " + name + "\n[network]\ntunnel = true\nupnp = false\n" + extra,
                        std::vector<std::string>{"--port", "0"},
                        ServerProcess::Env{{"PATH", path_with(*standin_)}});
        ASSERT_TRUE(server_->started()) << server_->start_error();
        port_ = server_->port();
        ASSERT_TRUE(port_.has_value()) << "no banner";
    }

    net::Init init_;
    ScratchDir dir_;
    std::optional<StandIn> standin_;
    std::optional<ServerProcess> server_;
    std::optional<std::uint16_t> port_;  // the UDP port the banner named
};

}  // namespace halvard::test
