// A real UPnP router daemon (miniupnpd) in network namespaces that a test builds for itself
// and tears down again:
//
//   <lab>-lan  eth0 10.77.0.10 --+                             +-- <lab>-rtr wan0 WAN
//   <lab>-lan2 eth0 10.77.0.11 --+-- <lab>-rtr br0 10.77.0.1 --+       |
//                                    (the daemon, HTTP 5000)         <lab>-wan eth0 PEER
//                                                                    (the internet: a STUN peer)
//
// <lab> is "hlvt-" and a random tag, so labs of tests that run at the same time never meet.
// Nothing is created in, or sent from, the test's own namespace. The STUN peer, which the
// daemon needs before it forwards anything from a documentation address, is the test program
// itself started in a helper mode: a test program that uses the lab hands its arguments to
// `run_lab_helper` first thing in `main`. Without root, namespaces or the tools a test skips
// and says why (LAB_OR_SKIP).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <halvard/proto/packet.hpp>

#include "platform/net.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "program_runner.hpp"

namespace halvard::test {

// The forwarding rule the lab's router is set up with: these ports, from its LAN only.
inline constexpr std::uint16_t lab_first_port = 7788;
inline constexpr std::uint16_t lab_last_port = 7799;
inline constexpr std::uint16_t lab_stun_port = 3478;

// ---- the STUN peer, a helper mode ----

// A STUN binding responder (RFC 5389): answers each binding request with the sender's port and
// either the sender's address or `mapped_text` ("-" for the sender's). Ends by itself after a
// minute.
inline int stun_main(const std::string& bind, const std::string& mapped_text) {
    net::Init init;
    auto bind_ip = IpAddr::parse(bind);
    auto mapped = IpAddr::parse(mapped_text);
    if (!bind_ip) {
        return 2;
    }
    auto sock = net::udp_bind({*bind_ip, lab_stun_port});
    if (!sock) {
        std::printf("bind failed: %s\n", sock.error().message.c_str());
        return 1;
    }
    (void)net::set_recv_timeout(*sock, std::chrono::milliseconds(200));
    std::printf("ready\n");
    std::fflush(stdout);
    std::array<std::uint8_t, 1500> buf{};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        auto got = net::udp_recv(*sock, buf);
        if (!got || got->size < 20 || buf[0] != 0x00 || buf[1] != 0x01) {
            continue;
        }
        const IpAddr ip = mapped ? *mapped : got->from.ip;
        const std::uint16_t port = got->from.port;
        // Binding success response: header, then MAPPED-ADDRESS and XOR-MAPPED-ADDRESS.
        std::array<std::uint8_t, 44> r{};
        std::size_t at = 0;
        auto put = [&](std::uint8_t b) { r[at++] = b; };
        for (std::uint8_t b : {0x01, 0x01, 0x00, 24}) {
            put(b);
        }
        for (std::size_t i = 4; i < 20; ++i) {
            put(buf[i]);  // cookie and transaction id
        }
        auto attribute = [&](std::uint16_t type, std::uint16_t p, std::array<std::uint8_t, 4> a) {
            for (std::uint8_t b :
                 {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                  std::uint8_t{0x00}, std::uint8_t{0x08}, std::uint8_t{0x00}, std::uint8_t{0x01},
                  static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)}) {
                put(b);
            }
            for (std::uint8_t b : a) {
                put(b);
            }
        };
        attribute(0x0001, port, {ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
        const std::array<std::uint8_t, 4> cookie = {0x21, 0x12, 0xA4, 0x42};
        attribute(0x0020, port ^ 0x2112,
                  {static_cast<std::uint8_t>(ip.bytes[0] ^ cookie[0]),
                   static_cast<std::uint8_t>(ip.bytes[1] ^ cookie[1]),
                   static_cast<std::uint8_t>(ip.bytes[2] ^ cookie[2]),
                   static_cast<std::uint8_t>(ip.bytes[3] ^ cookie[3])});
        (void)net::udp_send(*sock, got->from, r);
    }
    return 0;
}

// The lab's own helper modes; none when `args` (the whole command line) asks for none.
inline std::optional<int> run_lab_helper(const std::vector<std::string>& args) {
    if (args.size() == 4 && args[1] == "--hlvt-stun") {
        return stun_main(args[2], args[3]);
    }
    return std::nullopt;
}

// A helper's socket towards the server at `server_text` (address and port), its receives
// giving up after `wait`; none when the text or the socket is bad.
struct LabPeer {
    SockAddr server;
    net::Socket sock;
};
inline std::optional<LabPeer> lab_peer(const std::string& server_text, net::Millis wait) {
    auto server = SockAddr::parse(server_text);
    auto sock = net::udp_bind({IpAddr::v4_any(), 0});
    if (!server || !sock) {
        return std::nullopt;
    }
    (void)net::set_recv_timeout(*sock, wait);
    return LabPeer{*server, std::move(*sock)};
}

// The next packet the server sent the peer within its wait; none when nothing came, something
// came from elsewhere or it did not decode.
inline std::optional<Packet> next_from_server(const LabPeer& peer, std::vector<std::uint8_t>& buf) {
    auto got = net::udp_recv(peer.sock, buf);
    if (!got || !(got->from == peer.server)) {
        return std::nullopt;
    }
    auto decoded = Packet::decode({buf.data(), got->size});
    if (!decoded) {
        return std::nullopt;
    }
    return decoded.packet();
}

// ---- running tools ----

inline std::optional<std::filesystem::path> find_tool(const std::string& name) {
    std::vector<std::string> dirs;
    if (auto path = os::env_var("PATH")) {
        std::stringstream ss(*path);
        for (std::string d; std::getline(ss, d, os::path_list_separator());) {
            if (!d.empty()) {
                dirs.push_back(d);
            }
        }
    }
    for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        dirs.push_back(d);
    }
    for (const auto& d : dirs) {
        std::error_code ec;
        const std::filesystem::path p = std::filesystem::path(d) / name;
        if (std::filesystem::is_regular_file(p, ec)) {
            return p;
        }
    }
    return std::nullopt;
}

struct Ran {
    bool ok = false;  // started and ended with status 0
    std::string out;  // standard output, then standard error
};

// Runs a program to its end, at most about `limit` long.
inline Ran run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit = std::chrono::seconds(10),
                    const std::string& input = {}) {
    process::Command c;
    c.program = program;
    c.args = args;
    c.in = input.empty() ? process::Stdio::Null : process::Stdio::Pipe;
    c.out = process::Stdio::Pipe;
    c.err = process::Stdio::Pipe;
    auto child = process::Child::start(c);
    if (!child) {
        return {false, program.string() + ": " + child.error().message};
    }
    if (auto in = child->take_stdin()) {
        (void)in->write_all({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
    }
    Lines out(child->take_stdout()), err(child->take_stderr());
    Ran r;
    r.out = out.rest(limit);
    r.out += err.rest(std::chrono::seconds(1));
    auto status = child->wait_for(std::chrono::seconds(1));
    r.ok = status && status->has_value() && (*status)->success();
    return r;
}

// ---- the lab ----

struct LabOptions {
    std::string wan_cidr = "203.0.113.7/24";  // the router's own internet-side address
    std::string wan_peer = "203.0.113.1";     // the internet's end, where the STUN peer runs
    std::string stun_map;  // the address the STUN peer reports; the sender's when empty
    bool daemon = true;    // false: a router without UPnP
};

class Lab {
public:
    // Why the lab can't run here, or empty when it can.
    static std::string unavailable() {
#ifdef _WIN32
        return "the router lab needs Linux network namespaces";
#else
        for (const char* tool : {"ip", "miniupnpd", "nft", "upnpc", "ss", "sysctl"}) {
            if (!find_tool(tool)) {
                return std::string("the router lab needs ") + tool;
            }
        }
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Uid:", 0) != 0) {
                continue;
            }
            std::istringstream words(line);
            std::string key, real, effective;
            words >> key >> real >> effective;
            if (effective != "0") {
                return "the router lab needs root (network namespaces)";
            }
        }
        return {};
#endif
    }

    explicit Lab(LabOptions o) : options_(std::move(o)) {
        std::random_device rd;
        std::ostringstream name;
        name << "hlvt-" << std::hex << (rd() & 0xFFFFFF);
        prefix_ = name.str();
        ip_ = find_tool("ip").value_or("ip");
        dir_ = std::filesystem::temp_directory_path() / prefix_;
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        error_ = build();
    }
    ~Lab() {
        // Our own children first (by their ids), then the namespaces, then the files.
        daemon_.reset();
        stun_.reset();
        for (const char* role : {"lan", "lan2", "rtr", "wan"}) {
            if (made_.count(role)) {
                run_tool(ip_, {"netns", "del", ns(role)}, std::chrono::seconds(5));
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // Empty when the lab stands; otherwise what went wrong.
    const std::string& error() const { return error_; }
    // The namespace of "lan", "lan2", "rtr" or "wan".
    std::string ns(const std::string& role) const { return prefix_ + "-" + role; }
    // A folder of the lab's own, removed with it.
    const std::filesystem::path& dir() const { return dir_; }

    // Starts a program inside a namespace with its standard input and output piped.
    std::optional<process::Child> start_in(const std::string& role,
                                           const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           process::Stdio err = process::Stdio::Null) const {
        process::Command c;
        c.program = ip_;
        c.args = {"netns", "exec", ns(role), program.string()};
        c.args.insert(c.args.end(), args.begin(), args.end());
        c.in = process::Stdio::Pipe;
        c.out = process::Stdio::Pipe;
        c.err = err;
        auto child = process::Child::start(c);
        if (!child) {
            return std::nullopt;
        }
        return std::move(*child);
    }

    // Starts this test program in one of its helper modes inside a namespace.
    std::optional<process::Child> helper(const std::string& role,
                                         const std::vector<std::string>& args) const {
        auto self = os::executable_path();
        if (!self) {
            return std::nullopt;
        }
        return start_in(role, *self, args);
    }

    // `upnpc -i -l` from the LAN namespace: the router's own list of forwardings.
    std::string router_list() const {
        return run_tool(ip_, {"netns", "exec", ns("lan"), find_tool("upnpc")->string(), "-i", "-l"},
                        std::chrono::seconds(15))
            .out;
    }

private:
    static std::string command_text(const std::vector<std::string>& args) {
        std::string t;
        for (const auto& a : args) {
            t += (t.empty() ? "" : " ") + a;
        }
        return t;
    }

    std::string ip(const std::vector<std::string>& args) {
        auto r = run_tool(ip_, args);
        return r.ok ? std::string() : "ip " + command_text(args) + ": " + r.out;
    }

    // The lab, step by step; each step says what failed, or nothing.
    std::string build() {
        for (auto step : {&Lab::make_namespaces, &Lab::wire_network, &Lab::enable_forwarding,
                          &Lab::load_firewall, &Lab::start_stun_peer}) {
            if (auto e = (this->*step)(); !e.empty()) {
                return e;
            }
        }
        if (options_.daemon) {
            return start_daemon();
        }
        return {};
    }

    std::string make_namespaces() {
        for (const char* role : {"lan", "lan2", "rtr", "wan"}) {
            if (auto e = ip({"netns", "add", ns(role)}); !e.empty()) {
                return e;
            }
            made_.insert(role);
            if (auto e = ip({"-n", ns(role), "link", "set", "lo", "up"}); !e.empty()) {
                return e;
            }
        }
        return {};
    }

    std::string wire_network() {
        const std::string rtr = ns("rtr");
        // The LAN: a bridge in the router (snooping off: there is no IGMP querier) and one
        // veth per LAN host, created in the router with its peer moved straight into the host.
        std::vector<std::vector<std::string>> steps = {
            {"-n", rtr, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"},
            {"-n", rtr, "addr", "add", "10.77.0.1/24", "dev", "br0"},
            {"-n", rtr, "link", "set", "br0", "up"},
        };
        int i = 0;
        for (auto [role, addr] : {std::pair{"lan", "10.77.0.10/24"}, {"lan2", "10.77.0.11/24"}}) {
            const std::string port = "lan" + std::to_string(i++);
            steps.push_back({"-n", rtr, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                             "netns", ns(role)});
            steps.push_back({"-n", rtr, "link", "set", port, "master", "br0", "up"});
            steps.push_back({"-n", ns(role), "addr", "add", addr, "dev", "eth0"});
            steps.push_back({"-n", ns(role), "link", "set", "eth0", "up"});
            // The default route also carries the multicast searches.
            steps.push_back({"-n", ns(role), "route", "add", "default", "via", "10.77.0.1"});
        }
        const std::string prefix_len = options_.wan_cidr.substr(options_.wan_cidr.find('/'));
        steps.push_back({"-n", rtr, "link", "add", "wan0", "type", "veth", "peer", "name", "eth0",
                         "netns", ns("wan")});
        steps.push_back({"-n", rtr, "addr", "add", options_.wan_cidr, "dev", "wan0"});
        steps.push_back({"-n", rtr, "link", "set", "wan0", "up"});
        steps.push_back(
            {"-n", ns("wan"), "addr", "add", options_.wan_peer + prefix_len, "dev", "eth0"});
        steps.push_back({"-n", ns("wan"), "link", "set", "eth0", "up"});
        steps.push_back({"-n", rtr, "route", "add", "default", "via", options_.wan_peer});
        for (const auto& s : steps) {
            if (auto e = ip(s); !e.empty()) {
                return e;
            }
        }
        return {};
    }

    // A fresh namespace does not route between its interfaces.
    std::string enable_forwarding() {
        auto forwarding = run_tool(ip_, {"netns", "exec", ns("rtr"), find_tool("sysctl")->string(),
                                         "-qw", "net.ipv4.ip_forward=1"});
        if (!forwarding.ok) {
            return "sysctl: " + forwarding.out;
        }
        return {};
    }

    // The chains the daemon's nftables back end expects to find.
    std::string load_firewall() {
        const std::string rules = R"(table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "br0" oifname "wan0" accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "wan0" masquerade
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
)";
        auto nft =
            run_tool(ip_, {"netns", "exec", ns("rtr"), find_tool("nft")->string(), "-f", "-"},
                     std::chrono::seconds(10), rules);
        if (!nft.ok) {
            return "nft: " + nft.out;
        }
        return {};
    }

    // The STUN peer on the WAN side.
    std::string start_stun_peer() {
        stun_ = helper("wan", {"--hlvt-stun", options_.wan_peer,
                               options_.stun_map.empty() ? "-" : options_.stun_map});
        if (!stun_) {
            return "could not start the STUN peer";
        }
        Lines stun_out(stun_->take_stdout());
        if (auto l = stun_out.next(std::chrono::seconds(5)); l != "ready") {
            return "STUN peer: " + l.value_or("silent");
        }
        return {};
    }

    std::string start_daemon() {
        const std::filesystem::path conf = dir_ / "miniupnpd.conf";
        const std::string ports =
            std::to_string(lab_first_port) + "-" + std::to_string(lab_last_port);
        std::ofstream(conf) << "ext_ifname=wan0\n"
                               "listening_ip=br0\n"
                               "http_port=5000\n"
                               "enable_upnp=yes\n"
                               "enable_natpmp=no\n"
                               "secure_mode=yes\n"
                               "ipv6_disable=yes\n"
                               "system_uptime=no\n"
                               "notify_interval=60\n"
                               "clean_ruleset_interval=0\n"
                               "uuid=6c9d3f0e-7788-4e1a-9b2c-0123456789ab\n"
                               "serial=HLVT0001\n"
                               "model_number=1\n"
                               "friendly_name=Halvard test router\n"
                               "lease_file="
                            << (dir_ / "upnp.leases").string()
                            << "\nminissdpdsocket=" << (dir_ / "minissdpd.sock").string()
                            << "\next_perform_stun=yes\next_stun_host=" << options_.wan_peer
                            << "\next_stun_port=" << lab_stun_port << "\nallow " << ports
                            << " 10.77.0.0/24 " << ports
                            << "\n"
                               "deny 0-65535 0.0.0.0/0 0-65535\n";
        process::Command c;
        c.program = ip_;
        c.args = {"netns", "exec",        ns("rtr"), find_tool("miniupnpd")->string(), "-d",
                  "-f",    conf.string(), "-P",      (dir_ / "miniupnpd.pid").string()};
        c.out = process::Stdio::Null;
        c.err = process::Stdio::Null;
        auto child = process::Child::start(c);
        if (!child) {
            return "miniupnpd: " + child.error().message;
        }
        daemon_ = std::move(*child);
        // Up once its HTTP port listens (bounded: 10 s).
        for (int i = 0; i < 100; ++i) {
            auto ss = run_tool(ip_, {"netns", "exec", ns("rtr"), find_tool("ss")->string(), "-Hltn",
                                     "sport = :5000"});
            if (ss.ok && ss.out.find("5000") != std::string::npos) {
                return {};
            }
            auto ended = daemon_->wait_for(std::chrono::milliseconds(100));
            if (ended && ended->has_value()) {
                return "miniupnpd ended at start";
            }
        }
        return "miniupnpd did not come up";
    }

    LabOptions options_;
    std::string prefix_;
    std::filesystem::path ip_;
    std::filesystem::path dir_;
    std::set<std::string> made_;
    std::optional<process::Child> stun_;
    std::optional<process::Child> daemon_;
    std::string error_;
};

#ifdef HALVARD_SERVER_EXE
// The real program in the lab's LAN namespace, with its settings file in the lab's folder and
// all three streams piped. Destroying it ends the program if it still runs.
class ServerInLab : public Program<Lines> {
public:
    // `skip_limit`: how many other lines `line_starting` passes over at the most.
    ServerInLab(const Lab& lab, const std::string& settings, int skip_limit = 60)
        : Program(start(lab, settings)), skip_limit_(skip_limit) {}

    std::optional<std::string> line() { return out().next(std::chrono::seconds(10)); }

    // The next line that starts with `prefix`, each line within 10 s, skipping others.
    std::optional<std::string> line_starting(const std::string& prefix) {
        for (int i = 0; i < skip_limit_; ++i) {
            auto l = line();
            if (!l) {
                return std::nullopt;
            }
            if (l->rfind(prefix, 0) == 0) {
                return l;
            }
        }
        return std::nullopt;
    }

    // The banner's lines from "How friends join" to its last line.
    std::vector<std::string> banner_join_lines() {
        std::vector<std::string> lines;
        for (int i = 0; i < 40; ++i) {
            auto l = line();
            if (!l) {
                break;
            }
            if (l->rfind("How friends join", 0) == 0 || !lines.empty()) {
                lines.push_back(*l);
            }
            if (l->rfind("Type help for commands", 0) == 0) {
                break;
            }
        }
        return lines;
    }

private:
    static std::optional<process::Child> start(const Lab& lab, const std::string& settings) {
        const auto ini = lab.dir() / "halvard-server.ini";
        std::ofstream(ini, std::ios::binary) << settings;
        return lab.start_in("lan", os::path_from_utf8(HALVARD_SERVER_EXE),
                            {"--config", os::path_to_utf8(ini)}, process::Stdio::Pipe);
    }

    int skip_limit_;
};
#endif

}  // namespace halvard::test

// Skips the test, saying why, when the lab can't stand here; otherwise declares `lab` built
// with `options`.
#define LAB_OR_SKIP(lab, options)                                     \
    if (auto why = ::halvard::test::Lab::unavailable(); !why.empty()) \
        GTEST_SKIP() << why;                                          \
    ::halvard::test::Lab lab(options);                                \
    if (!lab.error().empty())                                         \
    GTEST_SKIP() << "router lab: " << lab.error()
