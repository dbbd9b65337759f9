// A bare-bones WebSocket client over the platform's TCP verbs, for tests of the bridge: it
// writes exactly the bytes a test asks for (masked or not, well-formed or not) and reads the
// server's answers raw. Every read has a time-out, so a silent server fails a test instead of
// hanging it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"

namespace halvard::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// A client frame: `first` is byte 0 (FIN and opcode); the payload is masked with `key` unless
// `masked` is false. Lengths of 126 and more use the 16-bit form.
inline Bytes client_frame(std::uint8_t first, std::span<const std::uint8_t> payload,
                          bool masked = true,
                          std::array<std::uint8_t, 4> key = {0x37, 0xFA, 0x21, 0x3D}) {
    Bytes out{first};
    const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
    if (payload.size() < 126) {
        out.push_back(static_cast<std::uint8_t>(mask_bit | payload.size()));
    } else {
        out.push_back(mask_bit | 126);
        out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(payload.size()));
    }
    if (masked) {
        out.insert(out.end(), key.begin(), key.end());
    }
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
    }
    return out;
}

// The key of the protocol's own example handshake.
inline constexpr std::string_view sample_key = "dGhlIHNhbXBsZSBub25jZQ==";

// `extra_headers` are whole header lines, each ending with CR LF, that follow the handshake's
// own, as cloudflared adds its own to what the friend sent.
inline std::string upgrade_request(std::string_view key = sample_key,
                                   std::string_view extra_headers = "") {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: " +
           std::string(key) + "\r\nSec-WebSocket-Version: 13\r\n" + std::string(extra_headers) +
           "\r\n";
}

// One frame as the server sent it.
struct ServerFrame {
    std::uint8_t first = 0;
    bool masked = false;
    Bytes payload;
};

class WsTestClient {
public:
    static std::optional<WsTestClient> connect(std::uint16_t port) {
        auto s =
            net::tcp_connect(SockAddr{IpAddr::v4_loopback(), port, 0}, std::chrono::seconds(5));
        if (!s) {
            return std::nullopt;
        }
        (void)net::set_nodelay(*s, true);
        (void)net::set_recv_timeout(*s, std::chrono::seconds(3));
        return WsTestClient(std::move(*s));
    }

    bool send(std::span<const std::uint8_t> bytes) { return net::tcp_send_all(sock_, bytes).ok(); }
    bool send(std::string_view text) { return send(bytes_of(text)); }

    // The answer's head up to and including the blank line; none on time-out or close first.
    std::optional<std::string> read_head() {
        for (int i = 0; i < 64; ++i) {
            const std::string_view have(reinterpret_cast<const char*>(buf_.data()), buf_.size());
            if (auto end = have.find("\r\n\r\n"); end != std::string_view::npos) {
                std::string head(have.substr(0, end + 4));
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(end + 4));
                return head;
            }
            if (!fill()) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // Sends the upgrade request, with `extra_headers` as in upgrade_request(); true on a 101
    // answer.
    bool upgrade(std::string_view extra_headers = "") {
        if (!send(upgrade_request(sample_key, extra_headers))) {
            return false;
        }
        auto head = read_head();
        return head && head->starts_with("HTTP/1.1 101 ");
    }

    std::optional<Bytes> read_exactly(std::size_t n) {
        for (int i = 0; buf_.size() < n && i < 1000; ++i) {
            if (!fill()) {
                return std::nullopt;
            }
        }
        if (buf_.size() < n) {
            return std::nullopt;
        }
        Bytes out(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
        return out;
    }

    std::optional<ServerFrame> read_frame() {
        auto head = read_exactly(2);
        if (!head) {
            return std::nullopt;
        }
        ServerFrame f;
        f.first = (*head)[0];
        f.masked = ((*head)[1] & 0x80) != 0;
        std::size_t len = (*head)[1] & 0x7F;
        if (len == 126) {
            auto ext = read_exactly(2);
            if (!ext) {
                return std::nullopt;
            }
            len = std::size_t{(*ext)[0]} << 8 | (*ext)[1];
        } else if (len == 127) {
            return std::nullopt;  // the bridge never sends these
        }
        auto payload = read_exactly(len);
        if (!payload) {
            return std::nullopt;
        }
        f.payload = std::move(*payload);
        return f;
    }

    // Reads until the server closes; what came before the close. None when the server kept
    // the connection open past the read time-out.
    std::optional<Bytes> read_to_close() {
        for (int i = 0; i < 10000; ++i) {
            const Received got = receive();
            if (got == Received::TimedOut) {
                return std::nullopt;
            }
            if (got == Received::Closed) {
                break;
            }
        }
        return std::exchange(buf_, {});
    }

    void set_read_timeout(std::chrono::milliseconds t) { (void)net::set_recv_timeout(sock_, t); }
    void close() { sock_.close(); }

private:
    explicit WsTestClient(net::Socket s) : sock_(std::move(s)) {}

    enum class Received { Data, Closed, TimedOut };

    // One read into the buffer, past interruptions (bounded); a reset counts as closed.
    Received receive() {
        for (int i = 0; i < 100; ++i) {
            std::uint8_t chunk[4096];
            auto r = net::tcp_recv(sock_, chunk);
            if (!r) {
                if (r.error().interrupted) {
                    continue;
                }
                return r.error().timed_out ? Received::TimedOut : Received::Closed;
            }
            if (*r == 0) {
                return Received::Closed;
            }
            buf_.insert(buf_.end(), chunk, chunk + *r);
            return Received::Data;
        }
        return Received::Closed;
    }

    bool fill() { return receive() == Received::Data; }

    net::Socket sock_;
    Bytes buf_;
};

// A python3 that has the websockets module (Debian's python3-websockets), for tests against a
// real client; none when there is no such python.
inline std::optional<std::filesystem::path> python_with_websockets() {
    std::vector<std::filesystem::path> candidates{"/usr/bin/python3"};
    const std::string path = os::env_var("PATH").value_or("");
    std::size_t from = 0;
    while (from <= path.size()) {
        const auto cut = path.find(os::path_list_separator(), from);
        const auto dir =
            path.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
        if (!dir.empty()) {
            candidates.push_back(std::filesystem::path(dir) / "python3");
        }
        if (cut == std::string::npos) {
            break;
        }
        from = cut + 1;
    }
    for (const auto& p : candidates) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(p, ec)) {
            continue;
        }
        process::Command cmd;
        cmd.program = p;
        cmd.args = {"-c", "import websockets"};
        cmd.err = process::Stdio::Null;
        auto child = process::Child::start(cmd);
        if (!child) {
            continue;
        }
        auto r = child->wait_for(std::chrono::seconds(10));
        if (r && *r && (*r)->success()) {
            return p;
        }
    }
    return std::nullopt;
}

inline std::string hex_of(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A real client in a child `python` (one from python_with_websockets): connects to
// ws://127.0.0.1:`port`/, sends `message` as one binary message and prints the first message
// back as its type ("bytes" for a binary one, "str" for text) and its bytes in hex on one
// line. With `then_one_more`, it then reads one line of hex from its standard input and sends
// those bytes as a second binary message (the way a trainer answers its Welcome). Its standard
// output is piped (and its input, for the second message), its errors go to the test's own.
inline process::Result<process::Child> start_python_client(const std::filesystem::path& python,
                                                           std::uint16_t port,
                                                           std::span<const std::uint8_t> message,
                                                           bool then_one_more = false) {
    const char* script = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:" + sys.argv[1] + "/", open_timeout=5,
                                  close_timeout=2, max_size=2048) as ws:
        await ws.send(bytes.fromhex(sys.argv[2]))
        reply = await asyncio.wait_for(ws.recv(), 5)
        print(type(reply).__name__, reply.hex(), flush=True)
        if len(sys.argv) > 3:
            await ws.send(bytes.fromhex(sys.stdin.readline().strip()))
asyncio.run(main())
)";
    process::Command cmd;
    cmd.program = python;
    cmd.args = {"-c", script, std::to_string(port), hex_of(message)};
    if (then_one_more) {
        cmd.args.emplace_back("one-more");
        cmd.in = process::Stdio::Pipe;
    }
    cmd.out = process::Stdio::Pipe;
    cmd.err = process::Stdio::Inherit;
    return process::Child::start(cmd);
}

}  // namespace halvard::test
