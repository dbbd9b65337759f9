// Walking, fitting, filtering and merging extension blocks.
#include "halvard/proto/ext.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace halvard {
namespace {

using Walked = std::vector<std::pair<int, Bytes>>;

// Copies each record's data into Bytes of its own, in block order, so that a whole walk compares
// with one literal list.
Walked walk(const Bytes& block) {
    Walked out;
    for (const ext::Record rec : ext::records(block)) {
        out.emplace_back(rec.type, Bytes(rec.data.begin(), rec.data.end()));
    }
    return out;
}

// Builds `count` whole records of 2 + data_len bytes: a type counting up from 1, the length, then
// data filled with the zero-based index. records_of(10, 100) is 1020 bytes. Type and length are
// each cut to one byte, so neither argument may exceed 255.
Bytes records_of(int count, int data_len) {
    const auto len = static_cast<std::size_t>(data_len);
    Bytes b(static_cast<std::size_t>(count) * (2 + len));
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
        const std::size_t at = i * (2 + len);
        b[at] = static_cast<std::uint8_t>(i + 1);
        b[at + 1] = static_cast<std::uint8_t>(len);
        std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at + 2), len,
                    static_cast<std::uint8_t>(i));
    }
    return b;
}

TEST(Ext, RecordsStopAtTheFirstRecordThatIsNotWhole) {
    struct Case {
        Bytes block;
        Walked records;
    };
    // A length that runs past the end finishes the walk, with no search for a later record. In the
    // last case type 2 announces four data bytes and three remain, so the closing 0x04 0x00 is not
    // taken for a record of its own.
    const Case cases[] = {
        {{}, {}},
        {{0x01, 0x02, 0xAA, 0xBB, 0x04, 0x00}, {{1, {0xAA, 0xBB}}, {4, {}}}},
        {{0x09, 0x05, 0x01, 0x02}, {}},
        {{0x03}, {}},
        {{0x01, 0x00, 0x02}, {{1, {}}}},
        {{0x01, 0x01, 0x11, 0x02, 0x04, 0x01, 0x04, 0x00}, {{1, {0x11}}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(walk(c.block), c.records);
    }
}

TEST(Ext, FitIsAPrefixViewOfWholeRecords) {
    struct Case {
        const char* what;
        Bytes block;
        std::size_t max;
        std::size_t kept;
    };
    // 257 whole bytes, then three bytes of a record that announces 16 data bytes.
    Bytes long_then_cut = records_of(1, 255);
    long_then_cut.insert(long_then_cut.end(), {0x02, 0x10, 0x00});
    // Eight records of 102 bytes make 816; a ninth would reach 918, above 900.
    const Case cases[] = {
        {"ten records of 102 bytes", records_of(10, 100), 900, 816},
        {"a first record of 257 bytes then a cut one", long_then_cut, 900, 257},
        {"a first record longer than max", records_of(1, 255), 256, 0},
        {"exactly max", records_of(2, 8), 20, 20},
        {"no whole record", {0x09, 0x05, 0x01, 0x02}, 900, 0},
        {"empty", {}, 900, 0},
    };
    for (const Case& c : cases) {
        const ByteView kept = ext::fit(c.block, c.max);
        EXPECT_EQ(kept.size(), c.kept) << c.what;
        // Equal pointers show that nothing was copied, even where no record is kept. An empty
        // vector promises no particular data pointer, so that case checks the size alone.
        if (!c.block.empty()) {
            EXPECT_EQ(kept.data(), c.block.data()) << c.what;
        }
    }
}

TEST(Ext, WithoutCopiesTheOtherWholeRecords) {
    EXPECT_EQ(ext::without(Bytes{0x04, 0x01, 0x11, 0x06, 0x01, 0x22, 0x05, 0x00}, 6),
              (Bytes{0x04, 0x01, 0x11, 0x05, 0x00}));
    // Both records of type 7 go, the repeated one included; on the next line a cut record of
    // another type goes as well.
    EXPECT_EQ(ext::without(Bytes{0x07, 0x00, 0x07, 0x01, 0x09}, 7), Bytes{});
    EXPECT_EQ(ext::without(Bytes{0x01, 0x00, 0x02, 0x09, 0x00}, 7), (Bytes{0x01, 0x00}));
}

TEST(Ext, MergeKeepsOneRecordPerTypeSortedByType) {
    struct Case {
        const char* what;
        Bytes stored;
        Bytes incoming;
        Bytes merged;
    };
    const Case cases[] = {
        {"replace and add",
         {0x04, 0x01, 0x11, 0x01, 0x01, 0x22},
         {0x02, 0x00, 0x04, 0x01, 0x33},
         {0x01, 0x01, 0x22, 0x02, 0x00, 0x04, 0x01, 0x33}},
        {"the last repeat wins", {}, {0x03, 0x01, 0x01, 0x03, 0x01, 0x02}, {0x03, 0x01, 0x02}},
        {"nothing whole arrives",
         {0x05, 0x00, 0x01, 0x01, 0xAA},
         {0x09, 0x05, 0x01, 0x02},
         {0x01, 0x01, 0xAA, 0x05, 0x00}},
        {"a cut stored tail is dropped",
         {0x02, 0x01, 0xAA, 0x08, 0x09},
         {0x01, 0x00},
         {0x01, 0x00, 0x02, 0x01, 0xAA}},
        {"data length changes", {0x01, 0x03, 1, 2, 3}, {0x01, 0x01, 9}, {0x01, 0x01, 9}},
    };
    for (const Case& c : cases) {
        Bytes stored = c.stored;
        ext::merge(stored, c.incoming);
        EXPECT_EQ(stored, c.merged) << c.what;
    }
    // Merging a block into itself changes nothing but the order.
    Bytes self = {0x02, 0x00, 0x01, 0x01, 0x05};
    // One object is both target and source here, so merge must not lose input that it has yet to
    // read.
    ext::merge(self, self);
    EXPECT_EQ(self, (Bytes{0x01, 0x01, 0x05, 0x02, 0x00}));
}

}  // namespace
}  // namespace halvard
