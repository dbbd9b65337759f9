// The probe: one join, its answer in words, and the way out.
#include "sim_probe.hpp"

#include <cstdio>

#include "sim_text.hpp"

namespace halvard::sim {

// Sends Hellos at a fixed spacing until the first answer comes or the tries run out, then turns
// the outcome into an exit code and sentences. The caller supplies the time and drives it: poll
// hands out each Hello, on_datagram takes what came back, done tells when to stop, and result puts
// it in words. The first of welcome_, bye_ and version_ to be set is final, since poll and
// on_datagram both return early from then on. The constructor replaces a zero token with 1, fewer
// than one try with 1, and a spacing that isn't positive with one second.
Probe::Probe(std::string where, std::uint32_t token, int tries, Duration every)
    : where_(std::move(where)),
      token_(token != 0 ? token : 1),
      tries_(tries < 1 ? 1 : tries),
      every_(every > Duration{} ? every : seconds(1)) {}

std::optional<Bytes> Probe::poll(Instant now) {
    if (welcome_ || bye_ || version_ || sent_ >= tries_) {
        return std::nullopt;
    }
    if (next_ && now < *next_) {
        return std::nullopt;
    }
    ++sent_;
    if (!first_sent_) {
        first_sent_ = now;
    }
    last_sent_ = now;
    // Counted from the actual send, so a late call delays the later tries instead of bunching
    // them. The last Hello sets it too, which gives that try a full every_ before done() turns
    // true.
    next_ = now + every_;
    return Packet(Hello{token_, "probe", Hello::flag_player_updates | Hello::flag_life_events})
        .encode();
}

std::optional<Bytes> Probe::on_datagram(ByteView datagram, Instant now) {
    if (welcome_ || bye_ || version_ || !last_sent_) {
        return std::nullopt;
    }
    DecodeResult r = Packet::decode(datagram);
    if (!r) {
        // Another version's datagram can't be decoded, yet it proves that a server is there, so it
        // counts as an answer. Other undecodable datagrams are dropped and the tries go on.
        if (r.error().kind == DecodeError::Kind::Version) {
            version_ = r.error().version;
        }
        return std::nullopt;
    }
    if (const auto* w = r.packet().get<Welcome>()) {
        // A Welcome with a different token doesn't answer this probe's Hello, so it must not end
        // the wait.
        if (w->token != token_) {
            return std::nullopt;
        }
        welcome_ = *w;
        // Against the latest Hello: an answer to an earlier one would only make it look shorter.
        round_trip_ = now - *last_sent_;
        return Packet(Leave{w->session}).encode();
    }
    if (const auto* b = r.packet().get<Bye>()) {
        bye_ = b->reason;
    }
    return std::nullopt;
}

bool Probe::done(Instant now) const {
    if (welcome_ || bye_ || version_) {
        return true;
    }
    return sent_ >= tries_ && next_ && now >= *next_;
}

std::optional<Instant> Probe::next_due() const {
    return next_;
}

ProbeResult Probe::result() const {
    ProbeResult out;
    out.welcome = welcome_;
    out.round_trip = round_trip_;
    if (welcome_) {
        out.exit_code = 0;
        out.lines.push_back("Reached \"" + welcome_->server_name + "\" at " + where_ +
                            ": round trip " + millis(round_trip_.value_or(Duration{})) + " ms.");
        out.lines.push_back("  Players: " + std::to_string(welcome_->players) + " of " +
                            std::to_string(welcome_->max_players) +
                            " (with this probe)   Stream radius: " +
                            std::to_string(welcome_->stream_radius) + " m");
        return out;
    }
    if (bye_) {
        out.lines.push_back("The server at " + where_ +
                            " turned the probe away: " + bye_text(*bye_) + ".");
        return out;
    }
    if (version_) {
        out.lines.push_back(
            "The server at " + where_ + " speaks co-op v" + std::to_string(*version_) + " (" +
            (*version_ < protocol_version ? "an older" : "a newer") +
            " Halvard); this bot speaks v" + std::to_string(protocol_version) + ".");
        return out;
    }
    // Includes the wait after the last try, as done() does: 5 tries 1 s apart give "5 s".
    const double waited = std::chrono::duration<double>(every_ * sent_).count();
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.0f", waited);
    out.lines.push_back("No answer from " + where_ + " after " + std::to_string(sent_) +
                        (sent_ == 1 ? " try" : " tries") + " in " + secs +
                        " s: the server isn't running there, or a firewall or router drops the "
                        "datagrams.");
    return out;
}

}  // namespace halvard::sim
