// Reading routers' XML: the text of one element by its local name, entity replacement, and
// picking the port-forwarding service out of a device description. This is not an
// XML parser; it reads exactly the shapes routers send, and every scan is a single pass, so a
// hostile document (a huge tag name, thousands of "<") costs time linear in its length.
#include <algorithm>

#include "text/ascii_text.hpp"
#include "upnp/upnp.hpp"
#include "upnp_text.hpp"

namespace halvard::upnp {

std::string xml_unescape(std::string_view s) {
    std::string t = replace_all(s, "&lt;", "<");
    t = replace_all(t, "&gt;", ">");
    t = replace_all(t, "&quot;", "\"");
    t = replace_all(t, "&apos;", "'");
    return replace_all(t, "&amp;", "&");
}

std::string xml_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::optional<std::string> xml_text(std::string_view xml, std::string_view name) {
    const auto npos = std::string_view::npos;
    // A tag word runs from after its "<" to the first white space, "/" or ">". Every "<"
    // inside one such run shares the run's end (and its last colon), so both are found once
    // per run rather than once per "<".
    std::size_t run_end = 0;        // end of the current run; 0 before the first
    std::size_t last_colon = npos;  // last ':' in the current run, or npos
    for (std::size_t lt = xml.find('<'); lt != npos; lt = xml.find('<', lt + 1)) {
        const std::size_t start = lt + 1;
        if (start < xml.size() && xml[start] == '/') {
            continue;  // a closing tag
        }
        if (start > run_end) {
            std::size_t e = start;
            while (e < xml.size() && !text::is_space(xml[e]) && xml[e] != '/' && xml[e] != '>') {
                ++e;
            }
            run_end = e;
            last_colon = npos;
            for (std::size_t k = e; k > start; --k) {
                if (xml[k - 1] == ':') {
                    last_colon = k - 1;
                    break;
                }
            }
        }
        const std::size_t local =
            last_colon != npos && last_colon >= start ? last_colon + 1 : start;
        if (run_end - local != name.size() || xml.substr(local, name.size()) != name) {
            continue;
        }

        const std::size_t gt = xml.find('>', run_end);
        if (gt == npos) {
            return std::nullopt;
        }
        if (gt > 0 && xml[gt - 1] == '/') {
            return std::string();
        }
        const std::size_t close = xml.find("</", gt + 1);
        if (close == npos) {
            return std::nullopt;
        }
        return xml_unescape(text::trim(xml.substr(gt + 1, close - gt - 1)));
    }
    return std::nullopt;
}

std::optional<Gateway> parse_device_description(std::string_view location, std::string_view xml) {
    std::string base(location);
    if (auto b = xml_text(xml, "URLBase"); b && !b->empty()) {
        base = *b;
    }

    std::optional<Gateway> best;
    int best_pref = 2;
    constexpr std::string_view open = "<service>", close = "</service>";
    for (std::size_t at = xml.find(open); at != std::string_view::npos;) {
        const std::size_t begin = at + open.size();
        const std::size_t next = xml.find(open, begin);
        std::string_view piece = xml.substr(
            begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
        if (auto end = piece.find(close); end != std::string_view::npos) {
            piece = piece.substr(0, end);
        }
        at = next;

        auto type = xml_text(piece, "serviceType");
        auto control = xml_text(piece, "controlURL");
        if (!type || !control) {
            continue;
        }
        int pref = 2;
        if (text::contains(*type, ":service:WANIPConnection:")) {
            pref = 0;
        } else if (text::contains(*type, ":service:WANPPPConnection:")) {
            pref = 1;
        }
        // The service type goes into the SOAPAction header as it is: one that could break
        // the header is no service we can talk to.
        if (pref >= best_pref || has_control_or_space(*type) || text::contains(*type, "\"")) {
            continue;
        }
        best_pref = pref;
        best = Gateway{join_url(base, *control), *type};
    }
    return best;
}

}  // namespace halvard::upnp
