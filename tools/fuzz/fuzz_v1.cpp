// v1::CoopPacket::decode on arbitrary datagrams. A packet that decodes re-encodes into one
// datagram that decodes to the same fields; only the name may change on the way (it is a
// fixed 12-byte field that can cut a character), and it settles after one more trip. The
// server's farewell built from whatever name the packet carried is never taken for a join.
#include <halvard/proto/v1.hpp>

#include "fuzz_common.hpp"

namespace halvard {
namespace {

bool same_but_name(v1::CoopPacket a, const v1::CoopPacket& b) {
    a.name = b.name;
    return a == b;
}

void one_datagram(ByteView d) {
    const auto first = v1::CoopPacket::decode(d);
    if (!first) {
        return;
    }
    FUZZ_CHECK(d.size() >= v1::header_size && first->kind >= 1 && first->kind <= 3);
    FUZZ_CHECK(!first->name.empty() && first->hour <= 23 && first->minute <= 59);
    FUZZ_CHECK(first->payload.size() <= v1::max_payload);

    const Bytes once = first->encode();
    FUZZ_CHECK(once.size() <= max_datagram && once.size() >= v1::header_size);
    const auto again = v1::CoopPacket::decode(once);
    FUZZ_CHECK(again && same_but_name(*first, *again));
    FUZZ_CHECK(again->is_join() == first->is_join());

    const auto settled = v1::CoopPacket::decode(again->encode());
    FUZZ_CHECK(settled && *settled == *again);

    const auto bye = v1::CoopPacket::decode(v1::server_bye(first->name, 5).encode());
    FUZZ_CHECK(bye && bye->kind == v1::kind_bye && !bye->is_join());
    FUZZ_CHECK((bye->opaque84 & 0xFFFFFFFFu) == 5);
}

}  // namespace
}  // namespace halvard

std::vector<halvard::fuzz::Seed> fuzz_seeds() {
    using namespace halvard;
    std::vector<fuzz::Seed> out;
    v1::CoopPacket join;
    join.kind = 2;
    join.id = 12345;
    join.name = "Alice";
    join.pos = {10, 20, 30};
    out.push_back(join.encode());
    join.kind = 1;
    join.name = "Bj\xC3\xB6rn Str\xC3\xA5lberg";  // cut inside a character at byte 12
    join.payload = {1, 2, 3, 4, 5, 6, 7, 8};
    out.push_back(join.encode());
    out.push_back(v1::server_bye("Halvard Server", 5).encode());
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvard::one_datagram(halvard::ByteView(data, size));
    return 0;
}
