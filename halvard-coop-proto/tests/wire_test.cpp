// Byte layout of the writer and bounds of the reader.
#include "halvard/proto/wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace halvard {
namespace {

// Taking ints lets character literals and numbers above 127 share one list without narrowing
// errors; each keeps its low eight bits.
Bytes hex(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) {
        out.push_back(static_cast<std::uint8_t>(b));
    }
    return out;
}

TEST(Wire, IntegersAndFloatsAreLittleEndian) {
    W w;
    // The header is six bytes: the four magic characters, the protocol version 2 and the given
    // kind.
    w.header(5);
    w.u16(0x1234);
    w.u32(0xA1B2C3D4);
    w.u64(0x0102030405060708ULL);
    w.i16(-2);
    w.f32(1.0f);
    w.f32s(Vec3{-2.0f, 0.5f, 0.0f});
    // 38 bytes in all, with no padding between fields. -2 is 0xFFFE and goes out as FE FF; 1.0f is
    // 0x3F800000 and goes out as 00 00 80 3F.
    EXPECT_EQ(w.bytes(), hex({'M', 'Y', 'C', 'P',  2, 5, 0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1, 8,
                              7,   6,   5,   4,    3, 2, 1,    0xFE, 0xFF, 0,    0,    0x80, 0x3F,
                              0,   0,   0,   0xC0, 0, 0, 0,    0x3F, 0,    0,    0,    0}));

    // The reads must follow the order and widths of the writes, as the wire carries no field tags;
    // at_end then proves that both sides agree on the total length.
    R r(w.bytes());
    EXPECT_EQ(r.u32(), magic);
    EXPECT_EQ(r.u8(), 2);
    EXPECT_EQ(r.u8(), 5);
    EXPECT_EQ(r.u16(), 0x1234);
    EXPECT_EQ(r.u32(), 0xA1B2C3D4u);
    EXPECT_EQ(r.u64(), 0x0102030405060708ULL);
    EXPECT_EQ(r.i16(), -2);
    EXPECT_EQ(r.f32(), 1.0f);
    EXPECT_EQ(r.f32s(), (Vec3{-2.0f, 0.5f, 0.0f}));
    EXPECT_TRUE(r.at_end());
    EXPECT_TRUE(r.rest().empty());
}

TEST(Wire, ShortReadsFailAndFixedWidthReadsConsumeNothing) {
    const Bytes one = {0xAB};
    struct Case {
        const char* what;
        bool (*read)(R&);
    };
    const Case cases[] = {
        {"u16", [](R& r) { return r.u16().has_value(); }},
        {"u32", [](R& r) { return r.u32().has_value(); }},
        {"u64", [](R& r) { return r.u64().has_value(); }},
        {"f32", [](R& r) { return r.f32().has_value(); }},
        {"f32s", [](R& r) { return r.f32s().has_value(); }},
        {"name", [](R& r) { return r.name().has_value(); }},
        {"ext16", [](R& r) { return r.ext16().has_value(); }},
        {"bytes", [](R& r) { return r.bytes(2).has_value(); }},
    };
    for (const Case& c : cases) {
        // A new reader for each case, because a read may move the position.
        R r(one);
        EXPECT_FALSE(c.read(r)) << c.what;
        // The byte that was there is still readable after a short read of a fixed width.
        if (std::string(c.what) != "name") {
            // A name is exempt because its length byte can be read: 0xAB announces 171 bytes and
            // none follow. An ext16 fails earlier, as its count alone needs two bytes.
            EXPECT_EQ(r.u8(), 0xAB) << c.what;
        }
    }
    // The braces matter: with `ByteView()` this line would declare a function. On an empty buffer
    // a read fails, while rest gives an empty view.
    R empty(ByteView{});
    EXPECT_FALSE(empty.u8());
    EXPECT_TRUE(empty.rest().empty());
}

TEST(Wire, PlainFloatAcceptsAnyBitsButVectorRefusesNonFinite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    W w;
    w.f32(nan);
    // The bad component is the second, then the first, then the third, and one is enough to refuse
    // a whole vector.
    w.f32s(Vec3{1, nan, 3});
    w.f32s(Vec3{-inf, 0, 0});
    w.f32s(Vec3{0, 0, inf});
    R r(w.bytes());
    const auto plain = r.f32();
    ASSERT_TRUE(plain);
    // NaN compares unequal to itself, so EXPECT_EQ could not check this value.
    EXPECT_TRUE(std::isnan(*plain));
    EXPECT_FALSE(r.f32s());
    EXPECT_FALSE(r.f32s());
    EXPECT_FALSE(r.f32s());
}

TEST(Wire, NamesAreCutToThirtyTwoBytesOnCharacterBoundaries) {
    const std::string two = "\xC3\xA9";           // é
    const std::string four = "\xF0\x9F\x98\x80";  // an emoji
    struct Case {
        std::string text;
        std::string written;
    };
    // The limit counts bytes, not characters. 31 letters and a two-byte character make 33 bytes,
    // so the whole character goes and 31 remain; with 30 letters it ends exactly at 32 and only
    // the "b" is lost. Nine emoji are 36 bytes, of which eight fit.
    const Case cases[] = {
        {"", ""},
        {"Bob", "Bob"},
        {std::string(40, 'a'), std::string(32, 'a')},
        {std::string(32, 'a'), std::string(32, 'a')},
        {std::string(31, 'a') + two, std::string(31, 'a')},
        {std::string(30, 'a') + two + "b", std::string(30, 'a') + two},
        {std::string(29, 'a') + four, std::string(29, 'a')},
        {std::string(28, 'a') + four + "x", std::string(28, 'a') + four},
        {four + four + four + four + four + four + four + four + four,
         four + four + four + four + four + four + four + four},
    };
    for (const Case& c : cases) {
        W w;
        w.name(c.text);
        ASSERT_EQ(w.size(), 1 + c.written.size()) << c.text;
        // The prefix holds the length after the cut, so a reader finds the next field in the right
        // place.
        EXPECT_EQ(w.bytes()[0], c.written.size());
        EXPECT_EQ(std::string(w.bytes().begin() + 1, w.bytes().end()), c.written);
        R r(w.bytes());
        EXPECT_EQ(r.name(), c.written);
        EXPECT_TRUE(r.at_end());
    }
}

TEST(Wire, NameReadingReplacesInvalidUtf8AndAcceptsLongNames) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        Bytes field;
        std::string text;
    };
    // Each replacement takes three bytes, so a decoded name can be up to three times as long as
    // its field. The case starting with 0xF4, 0x90 lies above U+10FFFF, the end of Unicode, and is
    // replaced byte by byte.
    const Case cases[] = {
        {{'o', 'k'}, "ok"},
        {{0xFF}, fffd},
        {{'a', 0x80, 'b'}, "a" + fffd + "b"},
        // Overlong two-byte form: each byte replaced.
        {{0xC0, 0xAF}, fffd + fffd},
        // A truncated three-byte character is one replacement.
        {{0xE2, 0x82}, fffd},
        {{0xE2, 0x82, 'x'}, fffd + "x"},
        // Surrogate halves are not UTF-8.
        {{0xED, 0xA0, 0x80}, fffd + fffd + fffd},
        {{0xF4, 0x90, 0x80, 0x80}, fffd + fffd + fffd + fffd},
        {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
        {{0xE2, 0x82, 0xAC}, "\xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        Bytes wire = {static_cast<std::uint8_t>(c.field.size())};
        wire.insert(wire.end(), c.field.begin(), c.field.end());
        R r(wire);
        EXPECT_EQ(r.name(), c.text);
    }

    // The 32-byte limit binds the writer only: the reader takes what the length byte says, here
    // 200 letters behind one prefix byte.
    Bytes long_name = {200};
    long_name.resize(201, 'z');
    R r(long_name);
    EXPECT_EQ(r.name(), std::string(200, 'z'));

    // Three bytes are announced and two are there; the read fails as a whole instead of returning
    // "ab".
    const Bytes short_name = {3, 'a', 'b'};
    R s(short_name);
    EXPECT_FALSE(s.name());
}

TEST(Wire, Ext16KeepsWholeRecordsUpToNineHundredBytes) {
    // Ten records of 100 data bytes: 1020 bytes, of which eight (816) fit.
    Bytes ten;
    for (int i = 0; i < 10; ++i) {
        // Each record is a type byte, a length byte and 100 data bytes, 102 in all. A ninth would
        // bring the block to 918, above 900, so it is dropped whole.
        ten.push_back(static_cast<std::uint8_t>(i));
        ten.push_back(100);
        ten.resize(ten.size() + 100, static_cast<std::uint8_t>(i));
    }
    W w;
    w.ext16(ten);
    ASSERT_EQ(w.size(), 2u + 816u);
    // The count is little-endian too: 816 is 0x0330, so 0x30 comes first and then 0x03.
    EXPECT_EQ(w.bytes()[0], 816 & 0xFF);
    EXPECT_EQ(w.bytes()[1], 816 >> 8);
    R r(w.bytes());
    EXPECT_EQ(r.ext16(), Bytes(ten.begin(), ten.begin() + 816));

    // A cut-short record at the end is left out.
    W cut;
    // The first record is whole with three bytes. The second announces five data bytes but has
    // one, so the count written is 3.
    cut.ext16(Bytes{1, 1, 0xAA, 2, 5, 0xBB});
    EXPECT_EQ(cut.bytes(), (Bytes{3, 0, 1, 1, 0xAA}));

    // Reading copies the block without looking inside it.
    const Bytes odd = {2, 0, 9, 5};
    R o(odd);
    EXPECT_EQ(o.ext16(), (Bytes{9, 5}));
    const Bytes missing = {3, 0, 9, 5};
    R m(missing);
    EXPECT_FALSE(m.ext16());
}

TEST(Wire, RestAndBytesAreViewsIntoTheBuffer) {
    const Bytes data = {1, 2, 3, 4, 5};
    R r(data);
    const auto two = r.bytes(2);
    ASSERT_TRUE(two);
    // Equal addresses prove that nothing was copied, so the buffer must outlive the reader and
    // each view taken from it.
    EXPECT_EQ(two->data(), data.data());
    const ByteView rest = r.rest();
    EXPECT_EQ(rest.data(), data.data() + 2);
    EXPECT_EQ(rest.size(), 3u);
    // The first rest moved the position to the end, so a second call finds nothing.
    EXPECT_TRUE(r.rest().empty());
}

}  // namespace
}  // namespace halvard
