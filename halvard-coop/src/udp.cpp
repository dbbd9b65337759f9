// The parts of the UDP transport that do not depend on the system: the entry points' checks of
// their arguments, the address text and the pump that plays a client over the socket.
#include "udp.hpp"

#include <algorithm>
#include <cstring>

namespace halvard::coop::udp {

// Cuts at the last colon, so "[::1]:4000" gives host "::1" and port "4000". Both buffers are
// written after the checks have passed, so a false leaves them as they were. The port's text is
// not checked to be a number here.
bool split_address(const char* address, char* host, std::size_t host_capacity, char* port,
                   std::size_t port_capacity) {
    if (address == nullptr) {
        return false;
    }
    const char* colon = std::strrchr(address, ':');
    if (colon == nullptr || colon == address) {
        return false;
    }
    const char* first = address;
    const char* last = colon;  // one past the host
    if (*first == '[') {
        // Moving both ends inward drops the brackets. "[]:80" passes this test with a length of 2
        // and is then refused below for its empty host.
        if (last - first < 2 || *(last - 1) != ']') {
            return false;
        }
        ++first;
        --last;
    } else if (std::memchr(address, ':', static_cast<std::size_t>(colon - address)) != nullptr) {
        return false;  // an IPv6 address without brackets: where its port starts is unclear
    }
    const std::size_t host_len = static_cast<std::size_t>(last - first);
    const std::size_t port_len = std::strlen(colon + 1);
    // A text as long as its buffer is refused, since the terminator needs a place too: a port
    // buffer of 16 takes 15 characters.
    if (host_len == 0 || host_len >= host_capacity || port_len == 0 || port_len >= port_capacity) {
        return false;
    }
    std::memcpy(host, first, host_len);
    host[host_len] = '\0';
    // The address ends with the port, so one byte more brings its terminator along; the host had
    // to get its own.
    std::memcpy(port, colon + 1, port_len + 1);
    return true;
}

}  // namespace halvard::coop::udp

namespace {

constexpr std::size_t host_capacity = 256;
constexpr std::size_t port_capacity = 16;
constexpr std::uint32_t pump_wait_ms = 5;

bool live(const halvard_coop_client* client) {
    const halvard_coop_client_status s = halvard_coop_client_status_of(client);
    return s == HALVARD_COOP_CLIENT_JOINING || s == HALVARD_COOP_CLIENT_PLAYING;
}

// Empties the client's queue into the socket. A failed send is not repeated: the datagram counts
// as lost, as UDP allows.
void flush(halvard_coop_udp* udp, halvard_coop_client* client) {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    while (halvard_coop_client_next_datagram(client, &data, &size) != 0) {
        halvard_coop_udp_send(udp, data, size);
    }
}

}  // namespace

extern "C" {

halvard_coop_result halvard_coop_udp_open(const char* address, halvard_coop_udp** udp) {
    char host[host_capacity];
    char port[port_capacity];
    if (udp == nullptr ||
        !halvard::coop::udp::split_address(address, host, sizeof host, port, sizeof port)) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    return halvard::coop::udp::open_transport(host, port, udp);
}

int halvard_coop_udp_send(halvard_coop_udp* udp, const uint8_t* data, size_t size) {
    if (udp == nullptr || (data == nullptr && size != 0)) {
        return 0;
    }
    return halvard::coop::udp::send_datagram(*udp, data, size) ? 1 : 0;
}

size_t halvard_coop_udp_receive(halvard_coop_udp* udp, uint8_t* buffer, size_t capacity,
                                uint32_t wait_ms) {
    if (udp == nullptr || buffer == nullptr) {
        return 0;
    }
    return halvard::coop::udp::receive_datagram(*udp, buffer, capacity, wait_ms);
}

void halvard_coop_udp_close(halvard_coop_udp* udp) {
    if (udp != nullptr) {
        halvard::coop::udp::close_transport(udp);
    }
}

void halvard_coop_udp_pump(halvard_coop_udp* udp, halvard_coop_client* client, uint64_t until_ms) {
    if (udp == nullptr || client == nullptr) {
        return;
    }
    // One byte more than the largest datagram: where the system cuts a longer one to the buffer,
    // its size still comes out as too large instead of passing for a full one.
    std::uint8_t buffer[HALVARD_COOP_MAX_DATAGRAM + 1];
    std::uint64_t now = halvard_coop_udp_now_ms();
    while (live(client) && now < until_ms) {
        halvard_coop_client_update(client, now);
        flush(udp, client);
        // The loop's condition keeps the subtraction above zero; with 3 ms left the wait is 3, not
        // 5.
        const auto wait =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(pump_wait_ms, until_ms - now));
        const std::size_t n = halvard_coop_udp_receive(udp, buffer, sizeof buffer, wait);
        // Read again because the wait may have taken time; the datagram and the next update go by
        // this value.
        now = halvard_coop_udp_now_ms();
        if (n > 0) {
            halvard_coop_client_receive(client, buffer, n, now);
        }
    }
    // A Leave asked for during the slice still goes out.
    halvard_coop_client_update(client, now);
    flush(udp, client);
}

}  // extern "C"
