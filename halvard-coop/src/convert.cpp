/*
 * Copies names and extension blocks between fixed-capacity C structs and growable protocol types,
 * and checks at compile time that the constants of both sides agree. An oversized length is
 * recorded in the Conversion and becomes 0, so the target ends up empty. These copies return
 * nothing, so callers learn of a failure only from the Conversion.
 */
#include "convert.hpp"

#include <cstring>

namespace halvard::coop {

// copy_enum casts between byte and enumerator by value, so differing numbers would silently change
// a mode's meaning.
static_assert(static_cast<int>(TrafficMode::Whole) == HALVARD_COOP_MODE_WHOLE &&
              static_cast<int>(TrafficMode::Part) == HALVARD_COOP_MODE_PART &&
              static_cast<int>(TrafficMode::Update) == HALVARD_COOP_MODE_UPDATE);
static_assert(static_cast<int>(Role::Own) == HALVARD_COOP_ROLE_OWN &&
              static_cast<int>(Role::Owner) == HALVARD_COOP_ROLE_OWNER &&
              static_cast<int>(Role::Follower) == HALVARD_COOP_ROLE_FOLLOWER);
static_assert(HALVARD_COOP_MAX_DATAGRAM == max_datagram && HALVARD_COOP_MAX_EXT == max_ext &&
              HALVARD_COOP_MAX_NAME == max_name &&
              HALVARD_COOP_PROTOCOL_VERSION == protocol_version);
static_assert(HALVARD_COOP_MAX_LIFE_EVENTS == LifeEvents::max_events &&
              HALVARD_COOP_MAX_LOOK_PAIRS == TrafficLook::max_pairs &&
              HALVARD_COOP_MAX_MEMBERS == TrafficRole::max_members &&
              HALVARD_COOP_MAX_PARTS == Snapshot::max_parts);

namespace {

// A name holds its text and the terminating NUL.
constexpr std::size_t name_capacity = HALVARD_COOP_NAME_CAPACITY - 1;

// `len` when it is at most `capacity`; otherwise 0, and the conversion has failed with `beyond`.
std::size_t length(Conversion& c, std::size_t len, std::size_t capacity,
                   halvard_coop_result beyond) {
    return c.within(len, capacity, beyond) ? len : 0;
}

}  // namespace

void copy(Conversion& c, const halvard_coop_name& from, std::string& to) {
    // The text is taken by `len`, not up to a NUL, so embedded NULs survive.
    to.assign(from.text, length(c, from.len, name_capacity, HALVARD_COOP_ERR_ARGUMENT));
}

void copy(Conversion& c, const std::string& from, halvard_coop_name& to) {
    const std::size_t n = length(c, from.size(), name_capacity, HALVARD_COOP_ERR_CAPACITY);
    std::memcpy(to.text, from.data(), n);
    // The capacity check leaves one byte for this NUL; after a failure `n` is 0 and the text reads
    // as empty.
    to.text[n] = '\0';
    to.len = static_cast<std::uint16_t>(n);
}

void copy(Conversion& c, const halvard_coop_ext& from, Bytes& to) {
    to.assign(from.bytes,
              from.bytes + length(c, from.len, HALVARD_COOP_MAX_EXT, HALVARD_COOP_ERR_ARGUMENT));
}

void copy(Conversion& c, const Bytes& from, halvard_coop_ext& to) {
    const std::size_t n = length(c, from.size(), HALVARD_COOP_MAX_EXT, HALVARD_COOP_ERR_CAPACITY);
    std::copy_n(from.begin(), n, to.bytes);
    // Bytes beyond `len` keep their earlier contents.
    to.len = static_cast<std::uint16_t>(n);
}

}  // namespace halvard::coop
