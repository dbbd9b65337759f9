// The HTTP head parser on tables of heads: lines and white space, fields without a colon,
// where the head ends and what follows, the cap, and SSDP's datagrams.
#include "text/http_head.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace halvard::text {
namespace {

// The bytes in a buffer of exactly their size, so that the sanitizers see any read past it.
class Exact {
public:
    explicit Exact(std::string_view bytes)
        : data_(std::make_unique<char[]>(bytes.size())), size_(bytes.size()) {
        bytes.copy(data_.get(), bytes.size());
    }
    std::string_view view() const { return {data_.get(), size_}; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_;
};

struct Want {
    std::string_view start_line;
    std::vector<HttpField> fields;
    std::string_view rest;
};

// Bytes that parse to a head, and what the case is about.
struct HeadCase {
    const char* what;
    std::string bytes;
    Want want;
};

void expect_head(const HeadParse& parsed, const Want& want, std::string_view what) {
    const auto* head = std::get_if<HttpHead>(&parsed);
    ASSERT_TRUE(head) << what;
    EXPECT_EQ(head->start_line, want.start_line) << what;
    EXPECT_EQ(head->fields, want.fields) << what;
    EXPECT_EQ(head->rest, want.rest) << what;
}

TEST(HttpHead, StreamHeads) {
    const HeadCase cases[] = {
        {"status line, a field and the body",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         {"HTTP/1.1 200 OK", {{"Content-Length", "5"}}, "hello"}},
        {"white space around names and values, none inside them",
         "GET / HTTP/1.1\r\n \tHost :\t a  b \t\r\nEmpty:\r\n:no name\r\n\r\n",
         {"GET / HTTP/1.1", {{"Host", "a  b"}, {"Empty", ""}, {"", "no name"}}, ""}},
        {"a folded line is a line of its own",
         "HTTP/1.1 200 OK\r\nA: one\r\n two: three\r\n\tmore\r\n\r\n",
         {"HTTP/1.1 200 OK", {{"A", "one"}, {"two", "three"}}, ""}},
        {"a line without a colon costs only itself",
         "HTTP/1.1 200 OK\r\nnot a field\r\nB: 2\r\n\r\n",
         {"HTTP/1.1 200 OK", {{"B", "2"}}, ""}},
        {"the value keeps colons after the first",
         "HTTP/1.1 200 OK\r\nLocation: http://a:1/x\r\n\r\n",
         {"HTTP/1.1 200 OK", {{"Location", "http://a:1/x"}}, ""}},
        {"a bare LF does not end a line of a connection",
         "HTTP/1.1 200 OK\r\nA: 1\nB: 2\r\n\r\n",
         {"HTTP/1.1 200 OK", {{"A", "1\nB: 2"}}, ""}},
        {"an empty start line", "\r\n\r\nrest", {"", {}, "rest"}},
        {"the first empty line ends the head",
         "X 1\r\n\r\nA: body\r\n\r\n",
         {"X 1", {}, "A: body\r\n\r\n"}},
    };
    for (const auto& c : cases) {
        const Exact bytes(c.bytes);
        expect_head(parse_http_head(bytes.view()), c.want, c.what);
    }
}

TEST(HttpHead, ValuesByNameInAnyCaseInOrder) {
    const Exact bytes("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX: y\r\ncontent-LENGTH: 2\r\n\r\n");
    const auto head = std::get<HttpHead>(parse_http_head(bytes.view()));
    EXPECT_EQ(head.values("content-length"), (std::vector<std::string_view>{"1", "2"}));
    EXPECT_EQ(head.values("Content-Type"), std::vector<std::string_view>{});
}

TEST(HttpHead, IncompleteUntilTheEmptyLineAndCapped) {
    const struct {
        const char* what;
        std::string bytes;
        HeadError want;
    } cases[] = {
        {"no empty line yet", "HTTP/1.1 200 OK\r\nA: 1\r\n", HeadError::Incomplete},
        {"half of the empty line", "HTTP/1.1 200 OK\r\nA: 1\r\n\r", HeadError::Incomplete},
        {"bare LFs", "HTTP/1.1 200 OK\nA: 1\n\n", HeadError::Incomplete},
        {"nothing", "", HeadError::Incomplete},
        {"no end within the cap", "X\r\n" + std::string(max_http_head, 'a'), HeadError::TooLong},
        {"an end past the cap", "X\r\nA: " + std::string(max_http_head, 'a') + "\r\n\r\n",
         HeadError::TooLong},
    };
    for (const auto& c : cases) {
        const Exact bytes(c.bytes);
        const HeadParse parsed = parse_http_head(bytes.view());
        ASSERT_TRUE(std::holds_alternative<HeadError>(parsed)) << c.what;
        EXPECT_EQ(std::get<HeadError>(parsed), c.want) << c.what;
    }
    // A head of exactly the cap is still read.
    const std::string start = "X\r\nA: ";
    const std::string at_cap =
        start + std::string(max_http_head - start.size() - 4, 'a') + "\r\n\r\n";
    const Exact bytes(at_cap + "body");
    const HeadParse parsed = parse_http_head(bytes.view());
    const auto* head = std::get_if<HttpHead>(&parsed);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->size, max_http_head);
    EXPECT_EQ(head->rest, "body");
}

TEST(HttpHead, TheEndIsFoundWhereverTheReadsSplitIt) {
    const std::string head = "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n";
    const Exact bytes(head + "body\r\n\r\n");
    for (std::size_t searched = 0; searched < head.size(); ++searched) {
        EXPECT_EQ(stream_head_size(bytes.view(), searched), head.size()) << searched;
    }
    EXPECT_EQ(stream_head_size(Exact("HTTP/1.1 200 OK\r\n\r").view()), std::nullopt);
}

TEST(HttpHead, DatagramHeads) {
    const HeadCase cases[] = {
        {"bare LFs and CR LFs alike, ended by the datagram",
         "HTTP/1.1 200 OK\nA: 1\r\nB: 2",
         {"HTTP/1.1 200 OK", {{"A", "1"}, {"B", "2"}}, ""}},
        {"a CR alone stays in its line", "X\nA: 1\r2\n", {"X", {{"A", "1\r2"}}, ""}},
        {"the empty line ends the head", "X\r\n\r\nA: body\n", {"X", {}, "A: body\n"}},
        {"a start line only", "HTTP/1.1 200 OK", {"HTTP/1.1 200 OK", {}, ""}},
    };
    for (const auto& c : cases) {
        const Exact bytes(c.bytes);
        expect_head(parse_http_head(bytes.view(), HeadSource::Datagram), c.want, c.what);
    }
}

}  // namespace
}  // namespace halvard::text
