// JSON from outside the game, read with its depth and its numbers held in bounds.
#include "outside.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace tk {

using nlohmann::json;

json parse_outside(const std::string& text) {
    return parse_outside(text, [](int, json::parse_event_t, json&) { return true; });
}

json::parser_callback_t depth_bound(bool* deep, const json::parser_callback_t& also) {
    // The callback holds `also` by reference and `deep` by address, so both must outlive the
    // parse.
    return [deep, &also](int depth, json::parse_event_t event, json& parsed) {
        *deep = *deep || depth > MAX_JSON_DEPTH;
        return !*deep && also(depth, event, parsed);
    };
}

json bounded(json j, bool deep) {
    // Tested first, so that a text both too deep and malformed further on is reported as too deep.
    if (deep) throw std::invalid_argument("nested too deeply");
    if (j.is_discarded()) throw std::invalid_argument("it is not JSON");
    return j;
}

json parse_outside(const std::string& text, const json::parser_callback_t& also) {
    return parse_outside(text.begin(), text.end(), also);
}

namespace {

[[noreturn]] void out_of_range(const char* what) {
    throw std::invalid_argument(std::string(what) + " is out of range");
}

} // namespace

long long integer_in(const json& v, long long lo, long long hi, const char* what) {
    // Unsigned comes first because is_number_integer holds for it too: 18446744073709551615 read
    // as int64 would turn into -1.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // A negative hi is caught before the cast, which would turn -1 into the largest unsigned
        // value.
        if (hi < 0 || u > static_cast<std::uint64_t>(hi)) out_of_range(what);
        if (static_cast<long long>(u) < lo) out_of_range(what);
        return static_cast<long long>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < lo || i > hi) out_of_range(what);
        return i;
    }
    // A float such as 3.0 passes as 3, while 3.5 is refused below.
    const double d = real_in(v, static_cast<double>(lo), static_cast<double>(hi), what);
    if (d != std::trunc(d)) throw std::invalid_argument(std::string(what) + " is no whole number");
    // The bounds as doubles may round up past hi: the conversion is checked again.
    if (d >= 9.2233720368547758e18 || static_cast<long long>(d) > hi) out_of_range(what);
    return static_cast<long long>(d);
}

double real_in(const json& v, double lo, double hi, const char* what) {
    if (!v.is_number()) throw std::invalid_argument(std::string(what) + " is no number");
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < lo || d > hi) out_of_range(what);
    return d;
}

text_rule text_rule_in(const json& j) {
    // A value that is no object contains no key, so it too ends here.
    if (!j.contains("format_version")) return text_rule::byte_per_char;
    return text_rule_of(integer_in(j["format_version"], 1, INT32_MAX, "format_version"));
}

} // namespace tk
