// Figures for the live benchmarks: order statistics over latency samples, and the small JSON
// writer the benchmarks use to hand their results to tools/bench/run.sh.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvard::bench {

// Latency samples in nanoseconds, summarised once they are all in.
class Samples {
public:
    void reserve(std::size_t n) { ns_.reserve(n); }
    void add(std::int64_t ns) {
        ns_.push_back(ns);
        sorted_ = false;
    }
    std::size_t size() const { return ns_.size(); }
    bool empty() const { return ns_.empty(); }

    // Nearest rank: the smallest sample with at least fraction `q` of the samples at or below
    // it. 0 when there are none.
    std::int64_t quantile(double q) {
        if (ns_.empty()) {
            return 0;
        }
        sort();
        const double rank = std::ceil(q * static_cast<double>(ns_.size()));
        const auto i = static_cast<std::size_t>(std::clamp(rank, 1.0, double(ns_.size())));
        return ns_[i - 1];
    }
    std::int64_t max() {
        if (ns_.empty()) {
            return 0;
        }
        sort();
        return ns_.back();
    }
    double mean() const {
        if (ns_.empty()) {
            return 0;
        }
        long double sum = 0;
        for (std::int64_t v : ns_) {
            sum += static_cast<long double>(v);
        }
        return static_cast<double>(sum / static_cast<long double>(ns_.size()));
    }

private:
    void sort() {
        if (!sorted_) {
            std::sort(ns_.begin(), ns_.end());
        }
        sorted_ = true;
    }
    std::vector<std::int64_t> ns_;
    bool sorted_ = true;
};

inline double to_us(std::int64_t ns) {
    return static_cast<double>(ns) / 1000.0;
}
inline double to_ms(std::int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

// Builds one JSON object; keys in insertion order. Values are numbers, strings, booleans or
// objects and arrays written by a nested Json.
class Json {
public:
    Json& num(std::string_view key, double v) {
        char text[64];
        if (!std::isfinite(v)) {
            std::snprintf(text, sizeof text, "null");
        } else {
            std::snprintf(text, sizeof text, "%.6g", v);
        }
        return raw(key, text);
    }
    Json& num(std::string_view key, std::int64_t v) { return raw(key, std::to_string(v)); }
    Json& num(std::string_view key, std::uint64_t v) { return raw(key, std::to_string(v)); }
    Json& num(std::string_view key, int v) { return raw(key, std::to_string(v)); }
    Json& flag(std::string_view key, bool v) { return raw(key, v ? "true" : "false"); }
    Json& str(std::string_view key, std::string_view v) { return raw(key, quoted(v)); }
    Json& obj(std::string_view key, const Json& v) { return raw(key, v.text()); }
    // A list of [x, y] pairs.
    Json& pairs(std::string_view key, const std::vector<std::pair<double, double>>& xy) {
        std::string out = "[";
        char item[80];
        for (std::size_t i = 0; i < xy.size(); ++i) {
            std::snprintf(item, sizeof item, "%s[%.6g,%.6g]", i ? "," : "", xy[i].first,
                          xy[i].second);
            out += item;
        }
        return raw(key, out + "]");
    }
    Json& list(std::string_view key, const std::vector<Json>& items) {
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i) {
            out += (i ? "," : "") + items[i].text();
        }
        return raw(key, out + "]");
    }

    std::string text() const { return "{" + body_ + "}"; }

    static std::string quoted(std::string_view v) {
        std::string out = "\"";
        for (char c : v) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (u < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", u);
                out += esc;
            } else {
                out += c;
            }
        }
        return out + "\"";
    }

private:
    Json& raw(std::string_view key, std::string_view value) {
        if (!body_.empty()) {
            body_ += ',';
        }
        body_ += quoted(key);
        body_ += ':';
        body_ += value;
        return *this;
    }
    std::string body_;
};

// The usual summary of a latency distribution, in microseconds, with the curve for the plot:
// the latency at each percentile from 1 to 99, then the far tail.
inline Json latency_json(Samples& s, bool with_curve) {
    Json j;
    j.num("samples", static_cast<std::uint64_t>(s.size()))
        .num("p50_us", to_us(s.quantile(0.50)))
        .num("p90_us", to_us(s.quantile(0.90)))
        .num("p99_us", to_us(s.quantile(0.99)))
        .num("p999_us", to_us(s.quantile(0.999)))
        .num("max_us", to_us(s.max()))
        .num("mean_us", s.mean() / 1000.0);
    if (with_curve) {
        std::vector<std::pair<double, double>> curve;
        for (int p = 1; p <= 99; ++p) {
            curve.emplace_back(p, to_us(s.quantile(p / 100.0)));
        }
        for (double p : {99.5, 99.9}) {
            curve.emplace_back(p, to_us(s.quantile(p / 100.0)));
        }
        j.pairs("curve", curve);
    }
    return j;
}

}  // namespace halvard::bench
