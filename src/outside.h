// JSON that comes from outside the game (records, result lines): whatever it
// holds, reading it never nests deeper than the game's own files do and never
// turns a number the game cannot hold into one it can.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "tronk.h"

namespace tk {

// Nesting far beyond the four levels of a record or a result line.
constexpr int MAX_JSON_DEPTH = 32;

// The JSON in `text`. Throws std::invalid_argument "it is not JSON" or
// "nested too deeply" (more than MAX_JSON_DEPTH levels), before any such
// value is built.
nlohmann::json parse_outside(const std::string& text);
// As parse_outside, with every parser event within the bound also handed to
// `also`, which drops the value just read by returning false.
nlohmann::json parse_outside(const std::string& text,
                             const nlohmann::json::parser_callback_t& also);
// The parser's callback that drops a value deeper than the bound as soon as it
// begins, so that no deep value is ever built, copied or destroyed, and sets
// *deep when it did; every other event goes on to `also`.
nlohmann::json::parser_callback_t depth_bound(bool* deep,
                                              const nlohmann::json::parser_callback_t& also);
// What a parse bounded by depth_bound gave, or throws as parse_outside.
nlohmann::json bounded(nlohmann::json j, bool deep);
// The same for the JSON of the bytes [first, last), an input iterator that
// need not hold them whole (no stream library, which the game does without).
template <class Bytes>
nlohmann::json parse_outside(Bytes first, Bytes last,
                             const nlohmann::json::parser_callback_t& also) {
    bool deep = false;
    nlohmann::json j = nlohmann::json::parse(first, last, depth_bound(&deep, also), false);
    return bounded(std::move(j), deep);
}
// The whole number `v` holds, when it lies in lo..hi; else throws
// std::invalid_argument naming `what`.
long long integer_in(const nlohmann::json& v, long long lo, long long hi, const char* what);
// The finite number `v` holds, when it lies in lo..hi; else as integer_in.
double real_in(const nlohmann::json& v, double lo, double hi, const char* what);
// The battle that the parsed result line `j` tells; false when it tells none.
bool summary_from(const nlohmann::json& j, battle_summary* b);
// The rule by which the texts of a record or a result line `j` were written:
// that of its format_version, format 1 when it names none.
text_rule text_rule_in(const nlohmann::json& j);

} // namespace tk
