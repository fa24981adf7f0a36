// Records and replays with the built game: a battle recorded with keys and
// INPUT lines is fought again to the same end and the same final screen, an
// edited record is told apart, and what cannot be replayed is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support.h"
#include "tronk.h"

namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using tktest::Folder;
using tktest::has;
using tktest::keyed_tronk;
using tktest::Result;
using tktest::slurp;
using tktest::spit;

const fs::path arena = fs::path(TK_SOURCE_DIR) / "tests" / "arena";

const std::string keyed_input = "9 2\rabcqq";

Result play(const Folder& dir, std::vector<std::string> args, const tktest::Settings& env = {},
            const std::string& keys = "") {
    args.insert(args.begin(), "--headless");
    tktest::Settings settings{{"TKNOPAUSE", ""}, {"TKTIME", "30"}};
    for (const auto& [k, v] : env)
        settings[k] = v;
    return tktest::run(dir.path,
                       {.args = args, .env = settings, .input = tktest::past_title(keys)});
}

// The transcript from the battle summary on: the same in a battle and its replay.
std::string summary_of(const std::string& out) {
    const std::size_t at = out.find("Battle summary");
    const std::size_t end = out.find("The replay");
    return at == std::string::npos ? "" : out.substr(at, end == std::string::npos ? end : end - at);
}

// A folder holding the keyed tronk, a hunter and a faulty tronk, and the
// record and screenshot of their battle.
struct Recorded {
    Folder dir;
    Result first;
    Recorded() {
        spit(dir.path / "keys.tk", keyed_tronk);
        spit(dir.path / "faulty.tk", "X = 1 / 0\n");
        first = play(dir,
                     {"--seed", "5", "--record", "rec.json", "--screenshot", "first.png", "keys.tk",
                      (arena / "hunter.tk").string(), "faulty.tk"},
                     {}, keyed_input);
    }
    json record() const { return json::parse(slurp(dir.path / "rec.json")); }
    // The record edited by `edit`, written as `name`.
    std::string edited(const std::string& name, const std::function<void(json&)>& edit) const {
        json j = record();
        edit(j);
        spit(dir.path / name, j.dump());
        return name;
    }
};

TEST(Replay, FightsTheRecordedBattleAgainToTheSameEndAndScreenWithoutCounting) {
    Recorded r;
    ASSERT_EQ(r.first.code, tk::EXIT_FOUGHT) << r.first.err;
    const json rec = r.record();
    EXPECT_EQ(rec["inputs"], json::parse(R"([[1,0,"9 2",1],[2,0,null,1]])"));
    EXPECT_EQ(rec["errors"], json::parse("[[1,2]]"));
    EXPECT_TRUE(has(rec["keys"].dump(), "113,\"turn\"]")) << rec["keys"];
    EXPECT_EQ(rec["programs"][0]["text"], keyed_tronk);
    EXPECT_LT(rec.dump().size(), 4000u);

    const std::string scores = slurp(r.dir.path / "tkscore");
    const Result again = play(r.dir, {"--replay", "rec.json", "--screenshot", "again.png"});
    EXPECT_EQ(again.code, tk::EXIT_FOUGHT) << again.err;
    EXPECT_TRUE(has(again.out, "The replay ended as the recorded battle did.\n")) << again.out;
    EXPECT_FALSE(summary_of(again.out).empty());
    EXPECT_EQ(summary_of(again.out), summary_of(r.first.out));
    EXPECT_TRUE(has(again.out, "Speed")) << "the INPUT prompt and its line are shown again";
    EXPECT_EQ(slurp(r.dir.path / "again.png"), slurp(r.dir.path / "first.png"));
    EXPECT_EQ(slurp(r.dir.path / "tkscore"), scores);
}

TEST(Replay, FromAPassShowsOnlyWhatFollowsAndEndsTheSame) {
    Recorded r;
    const Result from =
        play(r.dir, {"--replay", "rec.json", "--from", "100", "--screenshot", "from.png"});
    EXPECT_EQ(from.code, tk::EXIT_FOUGHT) << from.err;
    EXPECT_FALSE(has(from.out, "Speed")) << from.out;
    EXPECT_EQ(summary_of(from.out), summary_of(r.first.out));
    EXPECT_EQ(slurp(r.dir.path / "from.png"), slurp(r.dir.path / "first.png"));
}

TEST(Replay, AnEditedRecordThatGoesAnotherWaySaysSo) {
    Recorded r;
    struct Case {
        const char* what;
        std::function<void(json&)> edit;
        const char* cause;
    };
    const std::vector<Case> cases = {
        {"the key that drives off",
         [](json& j) {
             for (json& k : j["keys"])
                 if (k[2] == 113) k[2] = 114;
         },
         "the record was changed after it was written"},
        {"the typed line", [](json& j) { j["inputs"][0][2] = "3 2"; },
         "the record was changed after it was written"},
        {"a program's text",
         [](json& j) { j["programs"][0]["text"] = std::string(keyed_tronk) + "REM\n"; },
         "program KEYS.TK is not the one recorded"},
    };
    for (const Case& c : cases) {
        const Result res = play(r.dir, {"--replay", r.edited("edited.json", c.edit)});
        EXPECT_EQ(res.code, tk::EXIT_REPLAY_DIFFERS) << c.what << "\n" << res.out;
        EXPECT_TRUE(has(res.out, "The replay went another way than the recorded battle")) << c.what;
        EXPECT_TRUE(has(res.out, c.cause)) << c.what << "\n" << res.out;
        EXPECT_TRUE(has(res.err, "run: the replay went another way")) << c.what;
    }
}

// The digest a record of `j` carries: FNV-1a of its compact dump without it.
std::string digest_of(json j) {
    j.erase("digest");
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : j.dump())
        h = (h ^ c) * 1099511628211ull;
    char hex[24];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

// The record's text with its members in reverse order, spaced out.
std::string reversed(const json& j) {
    std::string text;
    for (auto it = j.items().begin(); it != j.items().end(); ++it)
        text =
            json(it.key()).dump() + ": " + it.value().dump(2) + (text.empty() ? "" : ",\n") + text;
    return "{" + text + "}";
}

// The journal is taken entry by entry as it is read, while the digest still
// covers the record as it was read: its layout does not matter, the spelling
// of a number does, and of a member named twice the last one holds.
TEST(Replay, TheDigestCoversTheRecordAsReadWhateverItsLayout) {
    Recorded r;
    json respelled = r.record();
    respelled["keys"][0][0] = respelled["keys"][0][0].get<double>();
    respelled["inputs"][1][3] = 1.0;
    respelled["errors"][0] = {1.0, 2};
    spit(r.dir.path / "respelled.json", respelled.dump());
    respelled["digest"] = digest_of(respelled);
    spit(r.dir.path / "resealed.json", respelled.dump());
    spit(r.dir.path / "reversed.json", reversed(r.record()));
    std::string twice = slurp(r.dir.path / "rec.json");
    twice.insert(1, R"("keys": [[0, 0, 113, "turn"]], "errors": 5, )");
    spit(r.dir.path / "twice.json", twice);
    const struct {
        const char* record;
        const char* ending;
    } cases[] = {
        {"reversed.json", ".\n"},
        {"twice.json", ".\n"},
        {"resealed.json", ".\n"},
        {"respelled.json", "; the record was changed after it was written.\n"},
    };
    for (const auto& c : cases) {
        const Result res = play(r.dir, {"--replay", c.record});
        EXPECT_EQ(res.code, tk::EXIT_FOUGHT) << c.record << "\n" << res.err;
        EXPECT_TRUE(
            has(res.out, std::string("The replay ended as the recorded battle did") + c.ending))
            << c.record << "\n"
            << res.out;
    }
}

TEST(Replay, ARecordOfAnotherVersionThatEndsTheSameSaysWhoMadeIt) {
    Recorded r;
    const Result res =
        play(r.dir, {"--replay", r.edited("old.json", [](json& j) { j["version"] = "0.9"; })});
    EXPECT_EQ(res.code, tk::EXIT_FOUGHT) << res.err;
    EXPECT_TRUE(has(res.out, "The replay ended as the recorded battle did; it was recorded by "
                             "version 0.9 and this is "))
        << res.out;
}

// Endings that the record has to carry besides keys for programs: a wall-clock
// time-out, which falls on the turn where it fell, and the abort key.
TEST(Replay, RecordedTimeOutsAndAbortsEndTheSame) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        tktest::Settings env;
        std::string keys;
        const char* ending;
    };
    const std::string f10("\0\x44", 2);
    const std::vector<Case> cases = {
        {"wall-clock time-out",
         {"--wall-clock", "idle.tk", "idle2.tk"},
         {{"TKTIME", "1"}},
         "",
         "time-out"},
        {"abort", {"hunter.tk", "wanderer.tk"}, {}, "xy" + f10, "abort"},
    };
    for (const Case& c : cases) {
        Folder dir;
        for (const char* t : {"hunter.tk", "wanderer.tk"})
            fs::copy_file(arena / t, dir.path / t);
        for (const char* t : {"idle.tk", "idle2.tk"})
            spit(dir.path / t, "10 GOTO 10\n");
        std::vector<std::string> args = {"--seed", "3", "--record", "rec.json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result first = play(dir, args, c.env, c.keys);
        ASSERT_EQ(first.code, tk::EXIT_FOUGHT) << c.what << first.err;
        const Result again = play(dir, {"--replay", "rec.json"});
        EXPECT_EQ(again.code, tk::EXIT_FOUGHT) << c.what << again.out << again.err;
        EXPECT_TRUE(has(again.out, "The replay ended as the recorded battle did.")) << c.what;
        EXPECT_EQ(summary_of(again.out), summary_of(first.out)) << c.what;
        const json ending = json::parse(slurp(dir.path / "rec.json"))["result"]["ending"];
        EXPECT_EQ(ending, c.ending) << c.what;
    }
}

TEST(Replay, WhatCannotBeReplayedIsRefusedBeforeABattle) {
    Recorded r;
    spit(r.dir.path / "text.json", "not a record");
    spit(r.dir.path / "empty.json", "{}");
    const std::vector<std::vector<std::string>> refused = {
        {"--replay", "missing.json"},
        {"--replay", "text.json"},
        {"--replay", "empty.json"},
        {"--replay", r.edited("format.json", [](json& j) { j["format"] = "other"; })},
        {"--replay", r.edited("key.json", [](json& j) { j["keys"][0][2] = 0; })},
        {"--replay", r.edited("wide.json",
                              [](json& j) {
                                  j["format_version"] = 1; // a byte for every character
                                  j["programs"][0]["text"] = "\u0100";
                              })},
        {"--replay", r.edited("result.json", [](json& j) { j["result"] = 1; })},
        {"--replay", r.edited("slot.json", [](json& j) { j["inputs"][0][1] = "A"; })},
        {"--replay", "rec.json", "keys.tk", "faulty.tk"},
        {"--replay", "rec.json", "--seed", "1"},
        {"--from", "10", "keys.tk", "faulty.tk"},
        {"--record", "x.json", "--battles", "2", "keys.tk", "faulty.tk"},
    };
    for (const auto& args : refused) {
        const Result res = play(r.dir, args);
        EXPECT_EQ(res.code, tk::EXIT_REFUSED) << args[1] << "\n" << res.err;
        EXPECT_TRUE(has(res.err, "run: ")) << args[1];
        EXPECT_FALSE(has(res.out, "Battle summary")) << args[1];
    }
}

// A record is outside input: every length, count and number in it is held to
// what the game can take, with the reason said, before a battle or a buffer
// is made of it; nesting is bounded before any deep value is built.
TEST(Replay, HostileRecordsAreRefusedWithTheirReason) {
    Recorded r;
    const std::string too_long = "is too long: 70000 bytes, at most 65525 are allowed";
    std::string deep = slurp(r.dir.path / "rec.json");
    deep.insert(1, "\"extra\": " + std::string(1000000, '[') + std::string(1000000, ']') + ",");
    spit(r.dir.path / "deep.json", deep);
    std::string wide = slurp(r.dir.path / "rec.json");
    std::string zeros = "0";
    for (int i = 0; i < 200000; ++i)
        zeros += ",0";
    wide.insert(1, "\"extra\": [" + zeros + "],");
    spit(r.dir.path / "wide.json", wide);
    ASSERT_EQ(mkfifo((r.dir.path / "fifo.json").c_str(), 0644), 0);
    spit(r.dir.path / "huge.json", "");
    fs::resize_file(r.dir.path / "huge.json", (64 << 20) + 1); // sparse: no disk taken
    const struct {
        std::string record, err;
    } cases[] = {
        {r.edited("long.json", [](json& j) { j["programs"][0]["text"] = std::string(70000, ' '); }),
         "program keys.tk " + too_long},
        {r.edited("edge.json", [](json& j) { j["programs"][0]["text"] = std::string(65526, ' '); }),
         "65526 bytes, at most 65525 are allowed"},
        {r.edited("eleven.json",
                  [](json& j) {
                      for (int i = 0; i < 8; ++i)
                          j["programs"].push_back(j["programs"][0]);
                  }),
         "a record holds at most 10 programs"},
        {r.edited("seed.json", [](json& j) { j["seed"] = 1e308; }), "seed is out of range"},
        {r.edited("negative.json", [](json& j) { j["seed"] = -1; }), "seed is out of range"},
        {r.edited("code.json", [](json& j) { j["keys"][0][2] = 1e308; }),
         "a key code is out of range"},
        {r.edited("pass.json", [](json& j) { j["keys"][0][0] = -5; }), "a pass is out of range"},
        {r.edited("sum.json", [](json& j) { j["programs"][0]["checksum"] = 256; }),
         "a checksum is out of range"},
        {"deep.json", "nested too deeply"},
        {"wide.json", "it holds too much beside its journal"},
        {"missing.json", "cannot read the record missing.json: No such file or directory"},
        {"fifo.json", "cannot read the record fifo.json: not a regular file"},
        {"huge.json", "cannot read the record huge.json: too long for a record"},
    };
    for (const auto& c : cases) {
        const Result res = play(r.dir, {"--replay", c.record});
        EXPECT_EQ(res.code, tk::EXIT_REFUSED) << c.record << "\n" << res.err;
        EXPECT_TRUE(has(res.err, c.err)) << c.record << "\n" << res.err;
        EXPECT_FALSE(has(res.out, "Battle summary")) << c.record;
    }
}

// What a record names reaches the terminal as the transcript's glyphs, so a
// planted escape sequence cannot drive it.
TEST(Replay, TextsOfARecordCannotDriveTheTerminal) {
    Recorded r;
    const std::string name = "\x1b[2J\x1b]0;PW\x07.tk";
    const std::string rec = r.edited("escape.json", [&](json& j) {
        j["programs"][0]["file"] = name;
        j["programs"][0]["checksum"] = (j["programs"][0]["checksum"].get<int>() + 1) % 256;
        j["result"]["passes"] = j["result"]["passes"].get<int>() + 1;
        j["version"] = "\x1b[31m9";
    });
    const Result res = play(r.dir, {"--replay", rec});
    EXPECT_EQ(res.code, tk::EXIT_REPLAY_DIFFERS) << res.err;
    EXPECT_TRUE(has(res.err, "is not the one recorded")) << res.err;
    EXPECT_TRUE(has(res.err, "recorded by version \u2190[31m9")) << res.err;
    EXPECT_FALSE(has(res.err, "\x1b")) << res.err;
    EXPECT_FALSE(has(res.out, "\x1b")) << res.out;
}

// The bytes of a JSON text that the game wrote.
std::string bytes_of(const json& text) {
    std::string bytes;
    EXPECT_TRUE(tk::json_bytes(text.get<std::string>(), tk::text_rule::readable, &bytes)) << text;
    return bytes;
}

// The text rule keeps valid UTF-8 as itself and any other byte b as U+F700+b,
// and gives back exactly the bytes it was given.
TEST(Names, TextsReadAsThemselvesAndGiveBackEveryByte) {
    const struct {
        std::string bytes, text;
    } cases[] = {
        {"plain ASCII\x01\x7f", "plain ASCII\x01\x7f"},
        {"caf\xc3\xa9 \xe3\x83\xad\xf0\x9f\x98\x80", "caf\xc3\xa9 \xe3\x83\xad\xf0\x9f\x98\x80"},
        {"caf\xe9", "caf\xef\x9f\xa9"},                                   // Latin-1
        {"\xe3\x83\xad\xe3\x83", "\xe3\x83\xad\xef\x9f\xa3\xef\x9e\x83"}, // cut in a character
        {"\xc0\x80\xed\xa0\x80", "\xef\x9f\x80\xef\x9e\x80\xef\x9f\xad\xef\x9e\xa0\xef\x9e\x80"},
        {"\xef\x9f\xa9", "\xef\x9f\xaf\xef\x9e\x9f\xef\x9e\xa9"}, // a byte character itself
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tk::json_text(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(bytes_of(c.text), c.bytes) << c.bytes;
    }
    std::string all; // every byte, and every pair of bytes
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            all += {static_cast<char>(a), static_cast<char>(b), ' '};
    EXPECT_EQ(bytes_of(json::parse(json(tk::json_text(all)).dump())), all);
}

// A text as records and result lines of format 1 held it: each byte the
// character of its number.
std::string byte_per_char(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes)
        text += c < 0x80 ? std::string(1, static_cast<char>(c))
                         : std::string{static_cast<char>(0xC0 | (c >> 6)),
                                       static_cast<char>(0x80 | (c & 0x3F))};
    return text;
}

// Every text of a record or result line `j` as format 1 wrote it.
void texts_of_format_1(json& j) {
    if (j.is_string()) j = byte_per_char(bytes_of(j));
    if (!j.is_structured()) return;
    for (json& v : j)
        texts_of_format_1(v);
}

// A program file's name of any bytes is carried whole by the result line, the
// record, its replay and a tournament: none of them may stop on it.
TEST(Names, OfAnyBytesGoThroughResultsRecordsReplaysAndTournaments) {
    struct name_case {
        const char* what;
        std::string file;  // as the folder holds it
        std::string tronk; // NAME.EXT as the arena shows it: 8 bytes and the extension
        std::string json;  // the tronk's name as the JSON text holds it
    };
    const std::vector<name_case> cases = {
        {"Latin-1", "caf\xe9.tk", "CAF\xe9.TK", "CAF\xef\x9f\xa9.TK"},
        {"UTF-8", "\xe3\x83\xad\xe3\x83\x9c.tk", "\xe3\x83\xad\xe3\x83\x9c.TK",
         "\xe3\x83\xad\xe3\x83\x9c.TK"},
        {"UTF-8 cut in a character", "\xe3\x83\xad\xe3\x83\x9c\xe3\x83\x83.tk",
         "\xe3\x83\xad\xe3\x83\x9c\xe3\x83.TK",
         "\xe3\x83\xad\xe3\x83\x9c\xef\x9f\xa3\xef\x9e\x83.TK"},
        {"control bytes", "a\x01\x1f\x7f.tk", "A\x01\x1f\x7f.TK", "A\x01\x1f\x7f.TK"},
    };
    for (const name_case& c : cases) {
        Folder dir;
        spit(dir.path / c.file, "XVEL = 3\n10 GOTO 10\n");
        spit(dir.path / "b.tk", "YVEL = 3\n10 GOTO 10\n");
        const Result first = play(
            dir, {"--seed", "3", "--results", "r.jsonl", "--record", "rec.json", c.file, "b.tk"});
        ASSERT_EQ(first.code, tk::EXIT_FOUGHT) << c.what << "\n" << first.err;
        const json line = json::parse(slurp(dir.path / "r.jsonl"));
        EXPECT_EQ(bytes_of(line["programs"][0]["file"]), c.file) << c.what;
        EXPECT_EQ(bytes_of(line["programs"][0]["name"]), c.tronk) << c.what;
        const json rec = json::parse(slurp(dir.path / "rec.json"));
        EXPECT_EQ(bytes_of(rec["programs"][0]["name"]), c.tronk) << c.what;
        EXPECT_EQ(line["programs"][0]["name"], c.json) << c.what << ": the name reads as itself";
        EXPECT_EQ(rec["result"]["tronks"][0]["name"], line["tronks"][0]["name"]) << c.what;

        const Result again = play(dir, {"--replay", "rec.json"});
        EXPECT_EQ(again.code, tk::EXIT_FOUGHT) << c.what << "\n" << again.err;
        EXPECT_TRUE(has(again.out, "ended as the recorded battle did")) << c.what;
        json old = rec;
        texts_of_format_1(old);
        old["format_version"] = 1;
        old["result"].erase("format_version"); // result lines of format 1 named none
        spit(dir.path / "old.json", old.dump());
        const Result older = play(dir, {"--replay", "old.json"});
        EXPECT_EQ(older.code, tk::EXIT_FOUGHT) << c.what << " of format 1\n" << older.err;
        EXPECT_TRUE(has(older.out, "ended as the recorded battle did")) << c.what << older.out;
        json old_line = line;
        texts_of_format_1(old_line);
        old_line.erase("format_version");
        spit(dir.path / "old.jsonl", old_line.dump() + "\n");
        const Result merged = play(dir, {"--merge", "r.jsonl", "old.jsonl"});
        EXPECT_TRUE(has(merged.err, "1 duplicate battle counted once"))
            << c.what << ": a line of format 1 is the same battle\n"
            << merged.err;

        const Result league =
            play(dir, {"--battles", "2", "--jobs", "1", "--seed", "3", c.file, "b.tk"});
        EXPECT_EQ(league.code, tk::EXIT_FOUGHT) << c.what << "\n" << league.err;
        EXPECT_TRUE(has(league.out, "\n2 battles.")) << c.what << "\n" << league.out;
        EXPECT_TRUE(has(league.out, "\n   1 ") && has(league.out, "\n   2 "))
            << c.what << ": a row for each tronk\n"
            << league.out;
        std::string id; // as the score table stores the name
        for (unsigned char ch : c.tronk)
            id += ch > ' ' && ch < 127 ? static_cast<char>(ch) : '?';
        EXPECT_TRUE(has(slurp(dir.path / "tkscore"), "100%    " + id + " "))
            << c.what << ": every battle counted as won\n"
            << slurp(dir.path / "tkscore");
    }
}

} // namespace
