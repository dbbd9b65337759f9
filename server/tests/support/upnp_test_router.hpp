// A scripted router on loopback for the UPnP tests: a thread that accepts HTTP connections on
// 127.0.0.1, records each request, and answers with bytes the test chose, in pieces and with
// pauses, so that the faults a real router daemon never produces (slow answers, split chunks,
// fault 725, endless bodies) can be played. Every wait in it is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.hpp"

namespace halvard::upnp::testing {

using namespace std::chrono_literals;

// One request as the router saw it.
struct SeenRequest {
    std::string head;  // request line and headers
    std::string body;
    std::string path;    // from the request line
    std::string action;  // after "#" in the SOAPAction header, empty for none
};

// How to answer one request.
struct Answer {
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds pause_before{0};
    };
    std::vector<Piece> pieces;
    // Keep the connection open this long after the last piece (bounded by the router's end).
    std::chrono::milliseconds hold_open{0};

    static Answer whole(std::string bytes) { return {{{std::move(bytes), {}}}, {}}; }
    static Answer http(int status, const std::string& body) {
        return whole("HTTP/1.1 " + std::to_string(status) +
                     " X\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    }
};

inline std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(HALVARD_SOURCE_DIR) + "/server/tests/fixtures/upnp/" + name,
                     std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A SOAP answer body for `action` with the given inner elements.
inline std::string soap_ok(const std::string& action, const std::string& inner = "") {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
           action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + inner +
           "</u:" + action + "Response></s:Body></s:Envelope>\r\n";
}

inline std::string soap_fault(int code, const std::string& description) {
    return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
           "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           std::to_string(code) + "</errorCode><errorDescription>" + description +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

// A device description with one service per (type, control URL) pair.
inline std::string description(const std::vector<std::pair<std::string, std::string>>& services,
                               const std::string& control_tag = "controlURL") {
    std::string x =
        "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
        "<device><serviceList>";
    for (const auto& [type, url] : services) {
        x += "<service><serviceType>" + type + "</serviceType><" + control_tag + ">" + url + "</" +
             control_tag + "></service>";
    }
    return x + "</serviceList></device></root>";
}

class ScriptedRouter {
public:
    using Script = std::function<Answer(const SeenRequest&)>;

    explicit ScriptedRouter(Script script) : script_(std::move(script)) {
        SockAddr any;
        any.ip = IpAddr::v4_loopback();
        auto l = net::tcp_listen(any);
        if (!l) {
            return;
        }
        auto local = net::local_addr(*l);
        if (!local) {
            return;
        }
        port_ = local->port;
        listener_ = std::move(*l);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedRouter() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    ScriptedRouter(const ScriptedRouter&) = delete;
    ScriptedRouter& operator=(const ScriptedRouter&) = delete;

    bool up() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Waits (bounded) until at least `n` requests have been seen.
    bool wait_requests(std::size_t n, std::chrono::milliseconds limit = 5000ms) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (requests().size() >= n) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return requests().size() >= n;
    }

private:
    void run() {
        while (!stop_) {
            auto a = net::tcp_accept(listener_, 50ms);
            if (!a || !a->has_value()) {
                continue;
            }
            serve((*a)->conn);
        }
    }

    // Reads one request: the head, then as many body bytes as Content-Length says.
    bool read_request(const net::Socket& c, SeenRequest& r) {
        std::string got;
        std::vector<std::uint8_t> buf(4096);
        std::size_t need = std::string::npos;
        for (int reads = 0; reads < 1000 && !stop_; ++reads) {
            const auto head_end = got.find("\r\n\r\n");
            if (head_end != std::string::npos && need == std::string::npos) {
                r.head = got.substr(0, head_end);
                need = head_end + 4 + content_length(r.head);
            }
            if (need != std::string::npos && got.size() >= need) {
                break;
            }
            auto n = net::tcp_recv(c, buf);
            if (!n || *n == 0) {
                return false;
            }
            got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        if (need == std::string::npos || got.size() < need) {
            return false;
        }
        r.body = got.substr(r.head.size() + 4, need - r.head.size() - 4);
        const auto sp1 = r.head.find(' '), sp2 = r.head.find(' ', sp1 + 1);
        if (sp1 != std::string::npos && sp2 != std::string::npos) {
            r.path = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
        }
        if (auto at = r.head.find("SOAPAction: \""); at != std::string::npos) {
            const auto hash = r.head.find('#', at), quote = r.head.find('"', at + 13);
            if (hash != std::string::npos && quote != std::string::npos && hash < quote) {
                r.action = r.head.substr(hash + 1, quote - hash - 1);
            }
        }
        return true;
    }

    static std::size_t content_length(const std::string& head) {
        const auto at = head.find("Content-Length: ");
        if (at == std::string::npos) {
            return 0;
        }
        return static_cast<std::size_t>(std::stoul(head.substr(at + 16)));
    }

    void serve(const net::Socket& c) {
        (void)net::set_recv_timeout(c, 2000ms);
        (void)net::set_send_timeout(c, 2000ms);
        SeenRequest r;
        if (!read_request(c, r)) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(r);
        }
        const Answer answer = script_(r);
        for (const auto& piece : answer.pieces) {
            if (!pause(piece.pause_before)) {
                return;
            }
            const auto* p = reinterpret_cast<const std::uint8_t*>(piece.bytes.data());
            if (!net::tcp_send_all(c, {p, piece.bytes.size()})) {
                return;
            }
        }
        pause(answer.hold_open);
    }

    // Sleeps in small steps so that the router's end is never held up; false when ending.
    bool pause(std::chrono::milliseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, 10ms));
        }
        return !stop_;
    }

    Script script_;
    net::Init init_;
    net::Socket listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
    std::thread thread_;
};

}  // namespace halvard::upnp::testing
