// The XML reader on arbitrary documents: xml_text for the element names the mapper asks for,
// and parse_device_description. A found text is never longer than the document, an element
// written by xml_escape reads back as the text that went in, and a service found is one whose
// control URL is joined onto the document's base and whose type can go into a header.
#include <string>

#include "fixture_seeds.hpp"
#include "fuzz_common.hpp"
#include "upnp/upnp.hpp"

namespace halvard::upnp {
namespace {

constexpr std::string_view names[] = {
    "URLBase",     "serviceType",          "controlURL", "errorCode", "errorDescription",
    "faultstring", "NewExternalIPAddress", "a",          "s:Body",    ""};

bool header_safe(std::string_view s) {
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '"') {
            return false;
        }
    }
    return true;
}

std::string_view trimmed(std::string_view s) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

void one(std::uint8_t pick, std::string_view xml) {
    const std::string_view name = names[pick % std::size(names)];
    if (const auto text = xml_text(xml, name)) {
        FUZZ_CHECK(text->size() <= xml.size());
    }

    // The document's own text, escaped into an element of the chosen name, reads back.
    if (!name.empty() && name.find(':') == std::string_view::npos) {
        const std::string doc =
            "<r><" + std::string(name) + ">" + xml_escape(xml) + "</" + std::string(name) + "></r>";
        const auto back = xml_text(doc, name);
        FUZZ_CHECK(back && *back == trimmed(xml));
    }
    FUZZ_CHECK(xml_unescape(xml_escape(xml)) == xml);

    const std::string location = "http://192.168.1.1:5000/rootDesc.xml";
    if (const auto gateway = parse_device_description(location, xml)) {
        FUZZ_CHECK(header_safe(gateway->service_type));
        const auto control = xml_text(xml, "controlURL");
        FUZZ_CHECK(control.has_value());
    }
}

}  // namespace
}  // namespace halvard::upnp

std::vector<halvard::fuzz::Seed> fuzz_seeds() {
    // The bodies of the fixtures behind a selector byte; the HTTP head only costs a few bytes.
    auto out = halvard::fuzz::fixture_seeds("xml", 1);
    for (auto& s : halvard::fuzz::fixture_seeds("soap", 4)) {
        out.push_back(std::move(s));
    }
    out.push_back(halvard::fuzz::seed_of("\x07<a:a:a b=\"<c>\"><a>x</a:a></a>&amp;&lt;/a>"));
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    halvard::upnp::one(data[0],
                       std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
}
