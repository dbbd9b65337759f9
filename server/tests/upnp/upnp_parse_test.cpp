// The UPnP client's parsers and builders, checked against what a real router daemon sent
// (fixtures/upnp) and against the hostile shapes the parsers must survive.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <halvard/proto/utf8.hpp>

#include "upnp/status.hpp"
#include "upnp/upnp.hpp"

namespace halvard::upnp {
namespace {

// Reads a captured answer byte for byte. Binary mode keeps the CRLF line ends that the HTTP
// parsers look for and the body sizes that the tests compare. A missing file is recorded as a
// failure, but the test goes on with an empty string.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(HALVARD_SOURCE_DIR) + "/server/tests/fixtures/upnp/" + name,
                     std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    // Stream buffer iterators copy whitespace too, which formatted reading with >> would drop.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- SSDP ----

TEST(UpnpSsdp, RouterAnswersParse) {
    // One router answers several search targets. The location is the same in all three answers,
    // and the ST header tells which target was matched.
    struct Case {
        const char* file;
        const char* st;
    } cases[] = {
        {"ssdp-igd1.txt", "urn:schemas-upnp-org:device:InternetGatewayDevice:1"},
        {"ssdp-igd2.txt", "urn:schemas-upnp-org:device:InternetGatewayDevice:2"},
        {"ssdp-wanipc1.txt", "urn:schemas-upnp-org:service:WANIPConnection:1"},
    };
    for (const auto& c : cases) {
        auto r = parse_ssdp_response(fixture(c.file));
        ASSERT_TRUE(r) << c.file;
        EXPECT_EQ(r->location, "http://10.77.0.1:5000/rootDesc.xml") << c.file;
        EXPECT_EQ(r->st, c.st) << c.file;
    }
}

TEST(UpnpSsdp, HeaderCaseStatusAndScheme) {
    // An empty want means the reply is refused. A reply needs status 200 as a whole word, so
    // "2000" fails, and a LOCATION whose scheme is http in either case. Header names ignore case,
    // values are trimmed, bare LF line ends are accepted and a repeated header takes its last
    // value, hence "t2". A missing ST is no fault and stays empty.
    struct Case {
        const char* text;
        std::optional<SsdpReply> want;
    } cases[] = {
        {"http/1.1 200 OK\r\nlocation: http://a/d.xml\r\n\r\n", SsdpReply{"http://a/d.xml", ""}},
        {"HTTP/1.1 200 OK\nLoCaTiOn:   HTTP://a:1/x  \nSt: t1\nst: t2\n",
         SsdpReply{"HTTP://a:1/x", "t2"}},
        {"HTTP/1.1 200 OK\r\nLOCATION: http://a/1\r\nLOCATION: http://b/2\r\n",
         SsdpReply{"http://b/2", ""}},
        {"HTTP/1.1 404 Not Found\r\nLOCATION: http://a/d.xml\r\n\r\n", std::nullopt},
        {"HTTP/1.1 2000 OK\r\nLOCATION: http://a/d.xml\r\n\r\n", std::nullopt},
        {"NOTIFY * HTTP/1.1\r\nLOCATION: http://a/d.xml\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nLOCATION: https://a/d.xml\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nST: x\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ssdp_response(c.text), c.want) << c.text;
    }
}

TEST(UpnpSsdp, SearchTextAndRanking) {
    // The text is compared to the byte because the search is a bare datagram: each line ends in
    // CRLF and an empty line closes it.
    EXPECT_EQ(ssdp_search("urn:x"),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
              "MX: 1\r\nST: urn:x\r\n\r\n");
    // Arrival order matters in this list: the gateway devices stand second and fourth, behind a
    // service and before or after a reply without any ST.
    const std::vector<SsdpReply> replies = {
        {"http://a/1", "urn:schemas-upnp-org:service:WANIPConnection:1"},
        {"http://a/2", "urn:schemas-upnp-org:device:InternetGatewayDevice:1"},
        {"http://a/3", ""},
        {"http://a/4", "urn:schemas-upnp-org:device:InternetGatewayDevice:2"},
    };
    // Gateway devices come first, then the WAN service, then the reply without a type. Within a
    // group the arrival order stays, and the version does not count: device :1 keeps its place
    // ahead of device :2.
    EXPECT_EQ(rank_replies(replies),
              (std::vector<std::string>{"http://a/2", "http://a/4", "http://a/1", "http://a/3"}));
}

// ---- URLs ----

TEST(UpnpUrl, Parse) {
    // The fields of Url are host, path and port. A missing path becomes "/" and a missing port 80.
    // The last colon outside brackets splits off the port, so "a:b:7" gives host "a:b" and port 7.
    // One leading plus is accepted, and the number must fit 0 to 65535. IPv6 brackets are removed
    // from the host, and whitespace is trimmed at the ends but refused inside.
    struct Case {
        const char* text;
        std::optional<Url> want;
    } cases[] = {
        {"http://[fe80::1]:5000/x", Url{"fe80::1", "/x", 5000}},
        {"http://10.0.0.1", Url{"10.0.0.1", "/", 80}},
        {"  HTTP://Router:+8080/a/b?c=d \r\n", Url{"Router", "/a/b?c=d", 8080}},
        {"http://[::1]/p", Url{"::1", "/p", 80}},
        {"http://h:0/", Url{"h", "/", 0}},
        {"http://h:65535", Url{"h", "/", 65535}},
        {"http://a:b:7/x", Url{"a:b", "/x", 7}},
        {"https://h/", std::nullopt},
        {"http://", std::nullopt},
        {"http:///path", std::nullopt},
        {"http://[::1:80/", std::nullopt},
        {"http://[]:80/", std::nullopt},
        {"http://:80/", std::nullopt},
        {"http://h:65536/", std::nullopt},
        {"http://h:/", std::nullopt},
        {"http://h:+/", std::nullopt},
        {"http://h:-1/", std::nullopt},
        {"http://h:8o/", std::nullopt},
        {"http://h:99999999999999999999/", std::nullopt},
        // Nothing may smuggle extra lines into the request that the URL goes into.
        {"http://h/ctl\r\nX-Injected: 1", std::nullopt},
        {"http://h/a b", std::nullopt},
        // Brackets belong around a whole host only: text beside them would reappear as part
        // of another host once the URL is written out again.
        {"http://[::1]x:80/", std::nullopt},
        {"http://1.2.3.4]x:y:5000/desc.xml", std::nullopt},
        {"http://a[b:80/", std::nullopt},
        {"ftp://h/", std::nullopt},
        {"", std::nullopt},
    };
    // The failing text is printed with each comparison, since the table gives its rows no names.
    for (const auto& c : cases) {
        EXPECT_EQ(Url::parse(c.text), c.want) << c.text;
    }
}

TEST(UpnpUrl, OriginAlwaysCarriesThePort) {
    // Port 80 is written out even where the URL left it away, so text built from an origin has one
    // form. The IPv6 brackets that parsing removed are put back, and authority() is the same text
    // without the scheme.
    EXPECT_EQ(Url::parse("http://10.0.0.1/x")->origin(), "http://10.0.0.1:80");
    EXPECT_EQ(Url::parse("http://[fe80::1]:5000/x")->origin(), "http://[fe80::1]:5000");
    EXPECT_EQ(Url::parse("http://[fe80::1]:5000/x")->authority(), "[fe80::1]:5000");
}

TEST(UpnpUrl, Join) {
    // A relative path replaces what follows the last slash of the base path: "/desc/root.xml" with
    // "ctl/IPConn" gives "/desc/ctl/IPConn". A leading slash replaces the whole path. A complete
    // http URL is returned trimmed but otherwise as written, capitals included. If the base cannot
    // be parsed, the trimmed relative text comes back alone.
    struct Case {
        const char* base;
        const char* rel;
        const char* want;
    } cases[] = {
        {"http://10.0.0.1:5000/desc/root.xml", "ctl/IPConn",
         "http://10.0.0.1:5000/desc/ctl/IPConn"},
        {"http://10.0.0.1:5000/desc/root.xml", "/ctl", "http://10.0.0.1:5000/ctl"},
        {"http://10.0.0.1/desc/root.xml", "/ctl", "http://10.0.0.1:80/ctl"},
        {"http://10.0.0.1", "ctl", "http://10.0.0.1:80/ctl"},
        {"http://10.0.0.1:5000/d.xml", " HTTP://other:1/c ", "HTTP://other:1/c"},
        {"http://[fe80::1]:5000/d.xml", "c", "http://[fe80::1]:5000/c"},
        {"not a url", " ctl ", "ctl"},
        {"not a url", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(join_url(c.base, c.rel), c.want) << c.base << " + " << c.rel;
    }
}

TEST(UpnpUrl, SocketAddrResolvesLiterals) {
    net::Init init;
    // The URLs are built from their fields, not parsed, so this covers just the step to a socket
    // address. The IPv6 host is stored without brackets, and they return in the printed address.
    struct Case {
        Url url;
        const char* want;
    } cases[] = {
        {Url{"127.0.0.1", "/", 5000}, "127.0.0.1:5000"},
        {Url{"::1", "/", 7}, "[::1]:7"},
    };
    for (const auto& c : cases) {
        auto addr = c.url.socket_addr();
        ASSERT_TRUE(addr) << c.want;
        EXPECT_EQ(addr->to_string(), c.want);
    }
}

// ---- HTTP answers ----

TEST(UpnpHttp, RouterDescriptionAnswer) {
    auto a = parse_http_response(fixture("rootDesc.xml.http"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    // The exact size, together with the first 21 and last 7 characters checked below, shows that
    // the body was cut neither short nor long at either end.
    EXPECT_EQ(a->body.size(), 3089u);
    EXPECT_EQ(a->body.substr(0, 21), "<?xml version=\"1.0\"?>");
    EXPECT_EQ(a->body.substr(a->body.size() - 7), "</root>");
}

TEST(UpnpHttp, ParseResponse) {
    // Content-Length cuts the body, so "abcdef" with length 3 gives "abc", and a body shorter than
    // its length is refused. Chunked coding wins over Content-Length: the fourth row has length 1
    // and still gives "abc". With neither header, the rest of the bytes is the body. The status
    // must fit 16 bits, so 65536 fails. Bad UTF-8 is replaced in the body but refuses the answer
    // when it stands in the head.
    struct Case {
        std::string bytes;
        std::optional<HttpAnswer> want;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", HttpAnswer{"abc", 200}},
        {"HTTP/1.1 500 Oops\r\ncontent-length :  2 \r\n\r\nxy", HttpAnswer{"xy", 500}},
        {"HTTP/1.0 +204\r\n\r\nrest of it", HttpAnswer{"rest of it", 204}},
        {"X 200\r\nTransfer-Encoding: gzip, CHUNKED\r\nContent-Length: 1\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         HttpAnswer{"abc", 200}},
        {"HTTP/1.1 200 OK\r\n\r\n\xff", HttpAnswer{"\xEF\xBF\xBD", 200}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nabc", std::nullopt},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nabc", std::nullopt},
        {"HTTP/1.1 OK\r\n\r\n", std::nullopt},
        {"HTTP/1.1 65536 OK\r\n\r\n", std::nullopt},
        {"HTTP/1.1\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 \xc3(\r\n\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The whole answer is compared, so a row checks body and status together.
        EXPECT_EQ(parse_http_response(c.bytes), c.want) << c.bytes;
    }
}

TEST(UpnpHttp, Dechunk) {
    // Sizes are hexadecimal, so "A" and " +a " both announce ten bytes, and anything after a
    // semicolon is ignored. A chunk of size 0 has to come, but nothing needs to follow its line.
    // An empty want stands for refused input, which differs from the empty body that "0\r\n"
    // gives.
    struct Case {
        std::string bytes;
        std::optional<std::string> want;
    } cases[] = {
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
        {"A;name=val\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "0123456789"},
        {" +a \r\n0123456789\r\n0\r\n", "0123456789"},
        {"0\r\n", ""},
        {"3\r\nabcXY0\r\n\r\n", "abc"},  // the line end after data is not checked
        {"", std::nullopt},
        {"3\r\nabc\r\n", std::nullopt},            // no last chunk
        {"3\r\nab", std::nullopt},                 // data cut short
        {"3\r\nabc", std::nullopt},                // data without its line end
        {"-3\r\nabc\r\n0\r\n\r\n", std::nullopt},  // a signed size
        {"+\r\n\r\n", std::nullopt},               // a lone sign
        {"\r\n0\r\n\r\n", std::nullopt},           // an empty size
        {"g\r\n0\r\n", std::nullopt},
        {"10000000000000000\r\nx\r\n0\r\n", std::nullopt},   // beyond 64 bits
        {"ffffffffffffffff\r\nabc\r\n0\r\n", std::nullopt},  // larger than what follows
        {"fffffffffffffffe\r\nabc\r\n0\r\n", std::nullopt},
        {"3\xff\r\nabc\r\n0\r\n", std::nullopt},
        {"3", std::nullopt},
    };
    for (const auto& c : cases) {
        // The two sizes near the 64-bit limit check the bounds arithmetic. Adding 2 for the line
        // end to ffffffffffffffff would wrap round to 1 and seem to fit, so the size must be
        // compared with what is left.
        EXPECT_EQ(dechunk(c.bytes), c.want) << c.bytes;
    }
}

// ---- XML ----

TEST(UpnpXml, Text) {
    // Names are compared after their last colon, with case, and in full: "E" and "ee" do not match
    // "e". The first match wins, and its trimmed text runs to the next closing tag of whatever
    // name, so "a<b>c</b>" gives "a<b>c". A self-closing or empty element gives an empty string, a
    // missing or unfinished one gives nothing. Numeric references such as "&#65;" stay as they
    // are.
    struct Case {
        const char* xml;
        const char* name;
        std::optional<std::string> want;
    } cases[] = {
        {"<a><controlURL> /ctl/IPConn </controlURL></a>", "controlURL", "/ctl/IPConn"},
        {"<m:controlURL xmlns:m=\"x\">/c</m:controlURL>", "controlURL", "/c"},
        {"<a:b:controlURL>/c</a:b:controlURL>", "controlURL", "/c"},
        {"<u:Resp xmlns:u=\"s\"/>", "Resp", ""},
        {"<x><NewExternalIPAddress></NewExternalIPAddress></x>", "NewExternalIPAddress", ""},
        {"<e>1</e><e>2</e>", "e", "1"},
        {"</e><e>2</e>", "e", "2"},
        {"<E>1</E><e>2</e>", "e", "2"},
        {"<ee>1</ee><e>2</e>", "e", "2"},
        {"<e attr=\"1\">v</e>", "e", "v"},
        {"<e>&lt;&amp;lt;&gt;&quot;&apos;&#65;</e>", "e", "<&lt;>\"'&#65;"},
        {"<e>a<b>c</b></e>", "e", "a<b>c"},
        {"<x<e>v</e>", "e", "v"},
        {"<e>no end", "e", std::nullopt},
        {"<e", "e", std::nullopt},
        {"<f>1</f>", "e", std::nullopt},
        {"", "e", std::nullopt},
    };
    for (const auto& c : cases) {
        // The name is passed without a prefix; the prefixed rows show that the document's own
        // prefix does not matter.
        EXPECT_EQ(xml_text(c.xml, c.name), c.want) << c.xml;
    }
}

TEST(UpnpXml, HostileDocumentsStayCheap) {
    // A name far longer than any buffer, and runs of "<" that a naive scan would revisit.
    const std::string long_name = "<" + std::string(1 << 20, 'a') + ">v</x>";
    // The tag's name is about a million letters "a", so it must not match the one-letter name even
    // though it begins with it.
    EXPECT_EQ(xml_text(long_name, "a"), std::nullopt);
    // Passing over the long tag must leave the scan at a place where the short tag after it is
    // still found.
    EXPECT_EQ(xml_text(long_name + "<a>w</a>", "a"), "w");
    // A scan that looked for ">" to the end of the text from each "<" would take around 2^39 steps
    // here. The expected result is simple; the running time is what would give such a scan away.
    std::string lts(1 << 20, '<');
    EXPECT_EQ(xml_text(lts, "a"), std::nullopt);
    std::string pairs;
    // 2^18 repeats of an unfinished "<a" make a 512 KiB text in which just the last one closes
    // with ">". That last one has to be read as the tag.
    for (int i = 0; i < (1 << 18); ++i) {
        pairs += "<a";
    }
    EXPECT_EQ(xml_text(pairs + ">v</a>", "a"), "v");
    std::string colons;
    // The same length with an empty prefix each time: the name has to be taken after the colon of
    // the final "<:e", not from an earlier "<:".
    for (int i = 0; i < (1 << 18); ++i) {
        colons += "<:";
    }
    EXPECT_EQ(xml_text(colons + "e>v</e>", "e"), "v");
}

TEST(UpnpXml, EscapeAndUnescape) {
    // All five characters with a predefined XML entity are covered, both kinds of quotes included.
    EXPECT_EQ(xml_escape("a&<>\"'b"), "a&amp;&lt;&gt;&quot;&apos;b");
    // The input already contains "&lt;". Escaping turns it into "&amp;lt;", and one round of
    // unescaping must stop at "&lt;" and not go on to "<".
    EXPECT_EQ(xml_unescape(xml_escape("x&lt;y <&> '\"")), "x&lt;y <&> '\"");
    // Decoded text is not decoded a second time, otherwise this would end as a bare "&".
    EXPECT_EQ(xml_unescape("&amp;amp;"), "&amp;");
}

TEST(UpnpText, Utf8Lossy) {
    // "\xEF\xBF\xBD" is the replacement character U+FFFD. A cut but so far correct sequence gives
    // one replacement: "\xe2\x82" before "z" becomes a single one. Bytes that cannot belong
    // together are replaced one by one: in the surrogate "\xed\xa0\x80" the second byte may not
    // follow the first, which makes three. The row starting with \xf4\x90 lies above U+10FFFF and
    // gives four.
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"plain", "plain"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"a\xffz", "a\xEF\xBF\xBDz"},
        {"\xe2\x82z", "\xEF\xBF\xBDz"},                            // cut sequence: one replacement
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xf0\x9f\x98", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::lossy(c.in), c.want) << c.in;
        // Ties the two functions together: in these rows text is valid exactly when the lossy
        // conversion leaves it unchanged.
        EXPECT_EQ(utf8::valid(c.in), c.in == c.want) << c.in;
    }
}

// ---- device descriptions ----

TEST(UpnpDescription, RouterDescriptions) {
    // These rows take the route the mapper takes: the captured HTTP answer is parsed first, and
    // its body goes to the description parser. The two daemon variants differ in the version of
    // the service, which must be kept as announced because it is repeated in the SOAP request.
    struct Case {
        const char* file;
        const char* type;
    } cases[] = {
        {"rootDesc.xml.http", "urn:schemas-upnp-org:service:WANIPConnection:2"},
        {"rootDesc-igdv1.xml.http", "urn:schemas-upnp-org:service:WANIPConnection:1"},
    };
    for (const auto& c : cases) {
        auto a = parse_http_response(fixture(c.file));
        ASSERT_TRUE(a);
        // The location serves as the base for the control URL, which is why the result carries its
        // host and port.
        auto g = parse_device_description("http://10.77.0.1:5000/rootDesc.xml", a->body);
        ASSERT_TRUE(g) << c.file;
        EXPECT_EQ(g->control_url, "http://10.77.0.1:5000/ctl/IPConn");
        EXPECT_EQ(g->service_type, c.type);
    }
}

// The control part is passed as a whole element and not just its text, so that a case can leave it
// out or give it a prefix.
std::string service(const std::string& type, const std::string& control) {
    return "<service><serviceType>" + type + "</serviceType><serviceId>x</serviceId>" + control +
           "</service>";
}

TEST(UpnpDescription, ChoosesTheService) {
    // The PPP service is the second choice: it is taken when no IP connection service with a
    // control URL is found, even if it stands first in the document.
    const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
    const std::string ip = "urn:schemas-upnp-org:service:WANIPConnection:1";
    // The path has a directory, so that a relative control URL ("ctl/IPConn" to
    // "/desc/ctl/IPConn") can be told from one with a leading slash.
    const std::string loc = "http://10.0.0.1:5000/desc/root.xml";
    // A filled URLBase takes the place of the location as base, so "c" under "/base/" gives
    // "/base/c"; an empty one is ignored. Among IP connection services the first usable one wins,
    // whatever its version. A service type outside a service element does not count. A type with a
    // line break is refused, because the type is later written into the SOAPAction header.
    struct Case {
        std::string xml;
        std::optional<Gateway> want;
    } cases[] = {
        {"<root>" + service(ppp, "<controlURL>/ppp</controlURL>") +
             service(ip, "<controlURL>/ip</controlURL>") + "</root>",
         Gateway{"http://10.0.0.1:5000/ip", ip}},
        {service(ppp, "<controlURL>/ppp</controlURL>"), Gateway{"http://10.0.0.1:5000/ppp", ppp}},
        {service(ip, "<controlURL>ctl/IPConn</controlURL>"),
         Gateway{"http://10.0.0.1:5000/desc/ctl/IPConn", ip}},
        {service(ip, "<m:controlURL>/m</m:controlURL>"), Gateway{"http://10.0.0.1:5000/m", ip}},
        {"<URLBase>http://10.0.0.2:80/base/</URLBase>" + service(ip, "<controlURL>c</controlURL>"),
         Gateway{"http://10.0.0.2:80/base/c", ip}},
        {"<URLBase></URLBase>" + service(ip, "<controlURL>/c</controlURL>"),
         Gateway{"http://10.0.0.1:5000/c", ip}},
        {service("urn:schemas-upnp-org:service:WANIPConnection:2", "<controlURL>/2</controlURL>") +
             service(ip, "<controlURL>/1</controlURL>"),
         Gateway{"http://10.0.0.1:5000/2", "urn:schemas-upnp-org:service:WANIPConnection:2"}},
        // Without a control URL a service is skipped; the next one counts.
        {service(ip, "") + service(ppp, "<controlURL>/ppp</controlURL>"),
         Gateway{"http://10.0.0.1:5000/ppp", ppp}},
        // The service element's end bounds the search for its control URL.
        {"<service><serviceType>" + ip + "</serviceType></service><controlURL>/x</controlURL>",
         std::nullopt},
        {service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "<controlURL>/l</controlURL>"),
         std::nullopt},
        {"<serviceType>" + ip + "</serviceType><controlURL>/c</controlURL>", std::nullopt},
        {service("urn:schemas-upnp-org:service:WANIPConnection:1\r\nX: y",
                 "<controlURL>/c</controlURL>"),
         std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_device_description(loc, c.xml), c.want) << c.xml;
    }
}

// ---- SOAP ----

TEST(UpnpSoap, ErrorTexts) {
    // Code 718 gets a plain sentence in place of the router's own words. Other codes are shown as
    // a number with the description, and the colon goes away when the description is empty.
    // Without a code the description stands alone.
    struct Case {
        SoapError error;
        const char* want;
    } cases[] = {
        {SoapError::other("no answer from the router: x"), "no answer from the router: x"},
        {SoapError::fault("ConflictInMappingEntry", 718),
         "the port is already forwarded to another device"},
        {SoapError::fault("ActionFailed", 501), "router error 501: ActionFailed"},
        {SoapError::fault("", 606), "router error 606"},
        {SoapError::fault("HTTP 500", std::nullopt), "HTTP 500"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.want);
    }
}

TEST(UpnpSoap, EnvelopeAndRequestBytes) {
    const std::string st = "urn:schemas-upnp-org:service:WANIPConnection:2";
    // Written out in full instead of being built, so that a change in element order, namespaces or
    // line ends shows up here.
    const std::string envelope =
        "<?xml version=\"1.0\"?>\r\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
        "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\">"
        "<NewRemoteHost></NewRemoteHost><NewExternalPort>7788</NewExternalPort>"
        "<NewProtocol>UDP</NewProtocol></u:DeletePortMapping></s:Body></s:Envelope>\r\n";
    EXPECT_EQ(soap_envelope(st, "DeletePortMapping", delete_port_mapping_args(7788)), envelope);
    // Argument values are escaped on their way into the envelope; otherwise a value with "<" or
    // "&" would break the XML around it.
    EXPECT_EQ(soap_envelope(st, "A", {{"V", "<a&b>"}}).find("<V>&lt;a&amp;b&gt;</V>") !=
                  std::string::npos,
              true);

    // An IPv6 control URL is used on purpose: the Host line needs the brackets back and the port
    // written out, while the request line carries the path alone.
    const std::string request = soap_request(*Url::parse("http://[fe80::1]:5000/ctl/IPConn"), st,
                                             "DeletePortMapping", delete_port_mapping_args(7788));
    // Content-Length is the size of the envelope in bytes, with its closing CRLF counted. If the
    // two drifted apart, the router would wait for more or cut the body.
    EXPECT_EQ(request,
              "POST /ctl/IPConn HTTP/1.1\r\n"
              "Host: [fe80::1]:5000\r\n"
              "Content-Type: text/xml; charset=\"utf-8\"\r\n"
              "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:2#"
              "DeletePortMapping\"\r\n"
              "Content-Length: " +
                  std::to_string(envelope.size()) +
                  "\r\n"
                  "Connection: close\r\n"
                  "User-Agent: halvard-server UPnP/1.1\r\n\r\n" +
                  envelope);
}

TEST(UpnpSoap, AddPortMappingArguments) {
    // The order is part of the expectation, since the arguments are written into the envelope one
    // after another as listed.
    const SoapArgs want = {
        {"NewRemoteHost", ""},
        {"NewExternalPort", "7788"},
        {"NewProtocol", "UDP"},
        {"NewInternalPort", "7788"},
        {"NewInternalClient", "10.77.0.10"},
        {"NewEnabled", "1"},
        {"NewPortMappingDescription", "Halvard co-op"},
        {"NewLeaseDuration", "3600"},
    };
    EXPECT_EQ(add_port_mapping_args(7788, IpAddr::v4_of(10, 77, 0, 10), 3600), want);
    // The lease is the last argument, so back() reaches it. Zero must be sent as "0" and not left
    // out, because it is how a permanent forwarding is asked for.
    EXPECT_EQ(add_port_mapping_args(80, IpAddr::v4_of(1, 2, 3, 4), 0).back().second, "0");
}

TEST(UpnpSoap, RouterAnswersAndFaults) {
    // The files hold complete HTTP answers, so every row passes through parse_http_response before
    // the SOAP parser sees a body and a status.
    struct Case {
        const char* file;
        std::optional<std::uint16_t> code;  // none: success
        const char* text;                   // the fault's display text
    } cases[] = {
        {"soap-AddPortMapping.http", std::nullopt, ""},
        {"soap-DeletePortMapping.http", std::nullopt, ""},
        {"soap-fault-718-conflict.http", 718, "the port is already forwarded to another device"},
        {"soap-fault-501-reserved.http", 501, "router error 501: ActionFailed"},
        {"soap-fault-606-denied.http", 606, "router error 606: Action not authorized"},
        {"soap-fault-401-invalidaction.http", 401, "router error 401: Invalid Action"},
    };
    for (const auto& c : cases) {
        auto a = parse_http_response(fixture(c.file));
        ASSERT_TRUE(a) << c.file;
        auto r = parse_soap_response(*a);
        if (!c.code) {
            EXPECT_TRUE(r) << c.file;
            // A success has no error to look at, so the checks below are left out for it.
            continue;
        }
        // This must end the test on an unexpected success, because the next lines read an error
        // that would not be there.
        ASSERT_FALSE(r) << c.file;
        EXPECT_EQ(r.error().code(), c.code) << c.file;
        EXPECT_EQ(r.error().text(), c.text) << c.file;
    }
}

TEST(UpnpSoap, FaultsWithoutDetail) {
    // The description is the errorDescription if that element exists, even when empty, then the
    // faultstring, then "HTTP" with the status. A Fault element makes the answer an error even
    // with status 200. A code that is no number, like "x7", or does not fit 16 bits, like 70000,
    // is dropped while the error itself remains.
    struct Case {
        const char* body;
        std::uint16_t status;
        const char* description;
        std::optional<std::uint16_t> code;
    } cases[] = {
        {"", 500, "HTTP 500", std::nullopt},
        {"<s:Fault><faultstring>Nope</faultstring></s:Fault>", 200, "Nope", std::nullopt},
        {"<errorCode>x7</errorCode><errorDescription></errorDescription>", 500, "", std::nullopt},
        {"<errorCode>725</errorCode><errorDescription>OnlyPermanentLeasesSupported"
         "</errorDescription>",
         500, "OnlyPermanentLeasesSupported", 725},
        {"<errorCode>70000</errorCode>", 500, "HTTP 500", std::nullopt},
        {"<ok/>", 302, "HTTP 302", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_soap_response({c.body, c.status});
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error(), SoapError::fault(c.description, c.code)) << c.body;
    }
    // Any success shown here hands back the body unchanged, and 299 shows that success is not
    // limited to status 200.
    EXPECT_EQ(*parse_soap_response({"<ok/>", 299}), "<ok/>");
}

TEST(UpnpSoap, ExternalAddress) {
    auto ok = parse_http_response(fixture("soap-GetExternalIPAddress.http"));
    ASSERT_TRUE(ok);
    auto ip = parse_external_ip(ok->body);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->to_string(), "203.0.113.7");

    auto none = parse_http_response(fixture("soap-GetExternalIPAddress-cgnat.http"));
    ASSERT_TRUE(none);
    // The empty braces mean no code, so the text is shown without a "router error" number before
    // it.
    const auto not_connected = SoapError::fault("the router is not connected to the internet", {});
    EXPECT_EQ(parse_external_ip(none->body).error(), not_connected);

    struct Case {
        const char* body;
        const char* text;
    } cases[] = {
        {"<NewExternalIPAddress>0.0.0.0</NewExternalIPAddress>",
         "the router is not connected to the internet"},
        {"<r/>", "the router is not connected to the internet"},
        {"<NewExternalIPAddress>2001:db8::1</NewExternalIPAddress>",
         "the router gave an address that is not IPv4: 2001:db8::1"},
        {"<NewExternalIPAddress>1.2.3</NewExternalIPAddress>",
         "the router gave an address that is not IPv4: 1.2.3"},
    };
    for (const auto& c : cases) {
        auto r = parse_external_ip(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().text(), c.text);
        // These errors come from reading a successful answer, so there is no UPnP code to pass on.
        EXPECT_EQ(r.error().code(), std::nullopt);
    }
}

TEST(UpnpReach, Ranges) {
    struct Case {
        const char* ip;
        bool reachable;
    } cases[] = {
        {"203.0.113.7", true},      {"9.255.255.255", true},   {"11.0.0.0", true},
        {"10.0.0.0", false},        {"10.255.255.255", false}, {"172.15.255.255", true},
        {"172.16.0.0", false},      {"172.31.255.255", false}, {"172.32.0.0", true},
        {"192.167.255.255", true},  {"192.168.0.1", false},    {"192.169.0.0", true},
        {"100.63.255.255", true},   {"100.64.0.0", false},     {"100.64.1.2", false},
        {"100.127.255.255", false}, {"100.128.0.0", true},     {"127.0.0.1", false},
        {"169.253.255.255", true},  {"169.254.1.1", false},    {"169.255.0.0", true},
        {"0.0.0.0", false},         {"0.255.255.255", false},  {"1.0.0.0", true},
        {"223.255.255.255", true},  {"224.0.0.0", false},      {"255.255.255.255", false},
    };
    for (const auto& c : cases) {
        // The parse result is used without a check, so each address in the table has to be
        // well-formed.
        EXPECT_EQ(internet_reachable(*IpAddr::parse(c.ip)), c.reachable) << c.ip;
    }
}

TEST(UpnpRenewal, IntervalIsFiveSixthsOfTheLease) {
    // 3600 * 5 / 6 is 3000, which leaves 600 seconds to spare before the lease runs out.
    EXPECT_EQ(renewal_interval(3600), 3000u);
    // 35 / 6 is rounded down to 5, so rounding cannot push a renewal past the end of the lease.
    EXPECT_EQ(renewal_interval(7), 5u);
    // 5 / 6 would round down to 0 and leave no wait between renewals, so the interval is at least
    // 1. The renewal test of the mapper runs with this lease.
    EXPECT_EQ(renewal_interval(1), 1u);
    // 4294967295 * 5 is 21474836475 and does not fit 32 bits, so the product needs a wider type
    // before it is divided by 6.
    EXPECT_EQ(renewal_interval(0xFFFFFFFFu), 3579139412u);
    // Lease 0 is a permanent forwarding: there is nothing to renew, so there is no interval at
    // all, which differs from an interval of zero.
    EXPECT_EQ(renewal_interval(0), std::nullopt);
}

// ---- the status ----

TEST(UpnpStatusText, Describe) {
    // These sentences are what the operator reads, and the lab and mapper tests compare whole
    // lines with them, so a change of wording here reaches those tests as well.
    struct Case {
        UpnpStatus status;
        const char* want;
    } cases[] = {
        {UpnpStatus::off(),
         "Automatic router setup is off (upnp = false in halvard-server.ini): forward UDP port "
         "7788 on your router to this PC for friends outside your home network."},
        {UpnpStatus::opening(), "Opening UDP port 7788 on your router..."},
        {UpnpStatus::open({IpAddr::v4_of(203, 0, 113, 7), 7788}),
         "Friends join at 203.0.113.7:7788"},
        {UpnpStatus::no_router(),
         "No router answered the automatic port-forwarding request (UPnP is off on it, or there "
         "is no router): forward UDP port 7788 on your router to this PC for friends outside "
         "your home network."},
        {UpnpStatus::failed("the port is already forwarded to another device"),
         "Your router would not open UDP port 7788 (the port is already forwarded to another "
         "device): forward it by hand, or pick another port in halvard-server.ini."},
        {UpnpStatus::unreachable(IpAddr::v4_of(100, 64, 1, 2)),
         "Your router's internet address is 100.64.1.2, which can't be reached from the "
         "internet (carrier-grade or double NAT): your connection can't take incoming "
         "connections. Use a VPN, or have someone else host."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.status.describe(7788), c.want);
    }
}

TEST(UpnpStatusText, StateIsSharedByCopies) {
    UpnpState a;
    EXPECT_EQ(a.get(), UpnpStatus::off());
    // A copy refers to the same status as its source, which lets the mapper thread write what
    // another holder reads. Setting it through a const copy works because the shared value
    // changes, not the handle.
    const UpnpState b = a;
    b.set(UpnpStatus::failed("x"));
    EXPECT_EQ(a.get(), UpnpStatus::failed("x"));
    // A state built on its own is not connected to the others and begins as off, as the first one
    // did.
    UpnpState other;
    EXPECT_EQ(other.get(), UpnpStatus::off());
}

}  // namespace
}  // namespace halvard::upnp
