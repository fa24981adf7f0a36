// Tokenizer, variable lookup, expression evaluator and error report, run on
// small program texts loaded into a slot.
#include "pc.h"
#include "tronk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace tk;

namespace {

// A program text in slot `slot`, followed by the ten zero bytes the loader
// guarantees; key waits return at once and console output is kept.
struct Parsr : ::testing::Test {
    // Backing store for the text under test. prog and robotdata[...].start point straight into it,
    // so it must not be resized once load has set them. One buffer serves all slots: after a
    // second load, only the slot loaded last has a text to read.
    std::vector<char> buf;

    // The static flag makes pc::start run once for the whole process, while standard input is
    // detached and capture switched on again before each case. Settings in cfg therefore hold for
    // all cases and cannot differ between them.
    void SetUp() override {
        static bool started = false;
        if (!started) {
            pc::Config cfg;
            cfg.headless = true;
            pc::start(cfg);
            started = true;
        }
        pc::detach_stdin();
        pc::capture_transcript(true);
    }
    void TearDown() override {
        reset_battle();
        // The result is dropped on purpose: output left by this case must not show up in the
        // transcript that the next one compares.
        pc::take_transcript();
    }

    // Makes `slot` the current program with its position on the first character. clear_slot runs
    // before the pointers and the name are set, so nothing it resets can undo them. Variables have
    // to be created after load, and a case that wants another program name must write it after
    // load too.
    void load(const std::string& text, int slot = 0) {
        buf.assign(text.begin(), text.end());
        // For "X  " the buffer gets 13 bytes, and the first zero, at index 3, is the end of text
        // that the tokenizer stops on.
        buf.resize(text.size() + 10, '\0');
        clear_slot(slot);
        curr_prog = static_cast<std::int16_t>(slot);
        prog[slot] = buf.data();
        robotdata[slot].start = buf.data();
        std::strcpy(robotdata[slot].name, "TEST.TRK");
        pc::gotoxy(1, 1); // ends a report line left open by an earlier case
        pc::take_transcript();
    }
    // Takes a finished key, not source text: the element A(1) is stored under "A1". The record
    // goes to the current slot, so load has to come first.
    static void set_var(const char* key, float value) { create_var(key)->value = value; }
    // Index of the parse position in buf; it means something only while the current slot is the
    // one loaded last.
    std::size_t offset() const { return static_cast<std::size_t>(prog[curr_prog] - buf.data()); }
    const char* text_of_token() const { return token[curr_prog].data(); }

    // The message text of the report that `run` ends in, or "" when it returns.
    template <class F>
    std::string error_of(F run) {
        try {
            run();
        } catch (const recovery& r) {
            // The exception must name the program that was running, as its catcher has only this
            // number to tell which slot failed.
            EXPECT_EQ(r.slot, curr_prog);
            const std::string out = pc::take_transcript();
            const auto from = out.find("\":");
            const auto to = out.find(" in line ");
            if (from == std::string::npos || to == std::string::npos)
                return "unreadable report: " + out;
            return out.substr(from + 2, to - from - 2);
        }
        return "";
    }
    std::string exp_error(const std::string& text) {
        load(text);
        return error_of([] {
            float r;
            get_exp(&r);
        });
    }
    // Evaluates `text` in a freshly loaded slot 0. An error is recorded as a test failure but does
    // not stop the case; the odd start value then comes back, since a failed expression stores
    // nothing, and is unlikely to pass for a real result.
    float eval(const std::string& text) {
        load(text);
        float r = -12345.0f;
        const std::string err = error_of([&] { get_exp(&r); });
        EXPECT_EQ(err, "") << "in " << text;
        return r;
    }
};

// Makes line ends and other unprintable bytes visible in expected strings and failure messages.
// The number after \x is decimal, not hexadecimal: byte 0x1A comes out as \x26 and byte 0xE9 as
// \x233.
std::string escaped(const char* s) {
    std::string out;
    for (; *s; ++s) {
        if (*s == '\r')
            out += "\\r";
        else if (*s == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(*s) < 32 || static_cast<unsigned char>(*s) > 126)
            out += "\\x" + std::to_string(static_cast<unsigned char>(*s));
        else
            out += *s;
    }
    return out;
}

// Every token up to the end of the text (or up to a character that starts no
// token) as class letter, keyword code when there is one, and text.
std::string tokens() {
    std::string out;
    // The bound ends the loop should the tokenizer stop advancing; the trailing "..." then makes
    // the comparison fail instead of letting the test hang.
    for (int n = 0; n < 50; ++n) {
        const int type = get_token();
        const int code = tok[curr_prog];
        if (!out.empty()) out += ' ';
        // The end of text arrives as a DELIMITER whose code is FINISHED, so it is told by its
        // code, before the type is looked at.
        if (code == FINISHED) return out + "$";
        if (type == NONE) return out + "?";
        // The token type is the index into this string, so the letters must stay in the order of
        // the type constants. A colon, a delimiter with code 8, becomes "D#8::", the last colon
        // being its text.
        out += "?DVNC?QF"[type];
        if (code) out += "#" + std::to_string(code);
        out += ":" + escaped(token[curr_prog].data());
    }
    return out + "...";
}

// ---- Tokenizer -------------------------------------------------------------

TEST_F(Parsr, TokenizerCases) {
    // Rows to keep in mind: "<=" arrives as two delimiters, which the evaluator joins. "1E-3"
    // splits after the E. GOTO10 is one word and so no keyword. Trailing blanks yield one empty
    // delimiter before the end. Byte 0x1A ends the text directly after a colon, belongs to the
    // word when it follows a letter, and starts no token after a blank. Byte 0xE9 may continue a
    // word or number but not begin one.
    const struct {
        const char* text;
        const char* expect;
    } cases[] = {
        {"X=A<=B", "V:X D:= V:A D:< D:= V:B $"},
        {"1E-3", "N:1E D:- N:3 $"},
        {"print Print sinx Sin", "C#9:PRINT C#9:PRINT V:SINX F#29:SIN $"},
        {"GOTO10 X1.5 PRINTX a_b$", "V:GOTO10 V:X1.5 V:PRINTX V:A_B$ $"},
        {"10 REM x", "N:10 C#25:REM V:X $"},
        {"A(1),B;C:D", "V:A D:( N:1 D:) D:, V:B D:; V:C D#8:: V:D $"},
        {"\tX  =\t5", "V:X D:= N:5 $"},
        {"X\r\nY", "V:X D#17:\\r\\n V:Y $"},
        {"X\nY", "V:X D#17:\\n V:Y $"},
        {"X\rY", "V:X D#17:\\r V:Y $"},
        {"X\r", "V:X D#17:\\r $"},
        {"X\r\n\r\n", "V:X D#17:\\r\\n D#17:\\r\\n $"},
        {"X", "V:X $"},
        {"X   ", "V:X D: $"},
        {"PRINT \"A:B\" : X", "C#9:PRINT Q:A:B D#8:: V:X $"},
        {"\"50%d\"\"\"", "Q:50%d Q: $"},
        {"X\x1a", "V:X\\x26 $"},
        {"X:\x1aY", "V:X D#8:: $"},
        {"X \x1a", "V:X ?"},
        {"X # 3", "V:X ?"},
        {"\xe9X", "?"},
        {"X\xe9 9\xe9", "V:X\\x233 N:9\\x233 $"},
        {"", "$"},
    };
    for (const auto& c : cases) {
        load(c.text);
        EXPECT_EQ(tokens(), c.expect) << "text: " << escaped(c.text);
    }
}

TEST_F(Parsr, EndOfTextRepeatsFinishedInPlace) {
    // The first call reads X; the second swallows the two blanks, returns the empty delimiter and
    // comes to rest on index 3. From there the end can be asked for any number of times, so a
    // parser may look ahead at the end of the text without running off it.
    load("X  ");
    get_token();
    get_token();
    EXPECT_EQ(offset(), 3u); // on the terminating zero, not beyond it
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(get_token(), DELIMITER);
        EXPECT_EQ(tok[0], FINISHED);
        EXPECT_STREQ(text_of_token(), "");
        EXPECT_EQ(offset(), 3u);
    }
}

// The two blanks are skipped, then the position stays on the "?" at index 2 however often a token
// is asked for. A loop over tokens must therefore stop on NONE as well as on FINISHED, or it would
// spin here.
TEST_F(Parsr, CharacterThatStartsNoTokenLeavesPositionOnIt) {
    load("  ?X");
    EXPECT_EQ(get_token(), NONE);
    EXPECT_STREQ(text_of_token(), "");
    EXPECT_EQ(offset(), 2u);
    EXPECT_EQ(get_token(), NONE);
    EXPECT_EQ(offset(), 2u);
}

// The token text alone does not tell how far to step back. The string "A:B" has three characters
// but covers five in the source and ends at offset 7; going back three would land on the colon
// inside it. Line ends of one and two characters are tried for the same reason.
TEST_F(Parsr, PutbackRereadsTheSameToken) {
    // Each text: the token at index 1 is put back and must come again.
    const char* texts[] = {"X \"A:B\" Y", "X\r\nY", "X\nY", "X\rY", "X LONGNAME Y", "X 1.5E3 Y"};
    for (const char* text : texts) {
        load(text);
        get_token();
        get_token();
        const std::string first = text_of_token();
        const int type = token_type[0];
        const std::size_t after = offset();
        putback();
        get_token();
        EXPECT_EQ(text_of_token(), first) << escaped(text);
        EXPECT_EQ(token_type[0], type) << escaped(text);
        EXPECT_EQ(offset(), after) << escaped(text);
        get_token();
        EXPECT_STREQ(text_of_token(), "Y") << escaped(text);
    }
}

TEST_F(Parsr, PutbackNeverMovesBeforeTheText) {
    load("X");
    get_token();
    // Plants a token of ten characters although only one was read. Stepping back by its length
    // would give offset -9, so putback has to stop at the start of the text.
    std::strcpy(token[0].data(), "MUCHLONGER");
    putback();
    EXPECT_EQ(offset(), 0u);
}

TEST_F(Parsr, TokensUpToSeventyNineCharactersOtherwiseSyntaxError) {
    // Runs once for a bare word and once for a quoted string. `fits` is X plus 78 digits, 79
    // characters; `over` has 80. The quotes do not count towards the length.
    for (const std::string& open : {std::string(""), std::string("\"")}) {
        const std::string close = open;
        const std::string fits = "X" + std::string(78, '9');
        const std::string over = fits + "9";
        load(open + fits + close + " Y");
        get_token();
        EXPECT_EQ(text_of_token(), fits);
        get_token();
        EXPECT_STREQ(text_of_token(), "Y");
        load(open + over + close + " Y");
        EXPECT_EQ(error_of([] { get_token(); }), "syntax error") << open;
    }
    // The same limit holds for a number, and it is the tokenizer that reports it, before any value
    // is worked out.
    load(std::string(80, '7'));
    EXPECT_EQ(error_of([] { get_token(); }), "syntax error");
}

TEST_F(Parsr, UnterminatedStringIsUnbalanced) {
    // In the last three texts a second quote follows on the next line. It must not close the
    // string: a line end always breaks it off, whichever of the three forms the line end has.
    for (const char* text : {"\"AB", "\"AB\r\nX\"", "\"AB\nX\"", "\"AB\rX\""}) {
        load(text);
        EXPECT_EQ(error_of([] { get_token(); }), "unbalanced parentheses") << escaped(text);
    }
}

// The copy of a string stops on the line end, and the report counts that line
// end: the next line is named, the string's own line is shown.
TEST_F(Parsr, UnterminatedStringIsReportedFromItsLineEnd) {
    const struct {
        const char* text;
        std::size_t at; // the opening quote
        const char* report;
    } cases[] = {
        {"X = 1\r\nPRINT \"open\r\nY = 2", 13, ":unbalanced parentheses in line 3\nPRINT \"open\n"},
        {"X = 1\nPRINT \"open\nY = 2", 12, ":unbalanced parentheses in line 3\nPRINT \"open\n"},
        {"PRINT \"open", 6, ":unbalanced parentheses in line 1\nPRINT \"open\n"},
    };
    for (const auto& c : cases) {
        load(c.text);
        prog[0] = buf.data() + c.at;
        EXPECT_EQ(error_of([] { get_token(); }), "unbalanced parentheses");
        // error_of has used up the transcript, so the same failure is provoked a second time to
        // see the line number and the line shown.
        load(c.text);
        prog[0] = buf.data() + c.at;
        try {
            get_token();
        } catch (const recovery&) {
        }
        const std::string out = pc::take_transcript();
        EXPECT_NE(out.find(c.report), std::string::npos) << escaped(c.text) << ":\n" << out;
    }
}

// Strictly ascending order also rules out duplicate keywords. The word is changed by the lookup,
// so callers need a writable buffer and must not pass a literal.
TEST_F(Parsr, LookUpFindsEveryKeywordAndNothingElse) {
    for (int i = 0; i < 32; ++i) {
        char word[10];
        std::strcpy(word, table[i].command);
        word[0] = static_cast<char>(word[0] - 'A' + 'a'); // any case
        EXPECT_EQ(look_up(word), table[i].tok) << table[i].command;
        EXPECT_STREQ(word, table[i].command); // upper-cased in place
        if (i > 0) {
            EXPECT_LT(std::strcmp(table[i - 1].command, table[i].command), 0);
        }
    }
    // An empty entry closes the table after the 32 keywords; a new keyword shifts it and needs
    // both numbers here changed.
    EXPECT_STREQ(table[32].command, "");
    // Near misses: words sorting before the first and after the last keyword, beginnings of
    // keywords such as RE, and keywords with one more character such as PRINTX. Only a match of
    // the whole word counts.
    for (const char* s : {"A", "AAA", "ZZZ", "ATAN3", "PRINTX", "TOO", "ABSX", "RE", "T"}) {
        char word[10];
        std::strcpy(word, s);
        EXPECT_EQ(look_up(word), 0) << s;
    }
}

// ---- Variables -------------------------------------------------------------

TEST_F(Parsr, FindVarFormsKeys) {
    // A key is the name followed by the subscript, cut to four characters. The subscript is
    // truncated towards zero and wrapped to 16 bits: 70000 becomes 4464, so A(70000) gives "A4464"
    // and then "A446". A(1000) likewise shares "A100" with A(100), and XPOS(3) is plain XPOS. The
    // parenthesis must follow the name directly: in "A (1)" the variable is A and the blank is
    // left unread.
    const struct {
        const char* text;
        const char* key;
        char next; // the character after what find_var consumed
    } cases[] = {
        {"SPEEDX+", "SPEE", '+'},   {"speed+", "SPEE", '+'},   {"A(1)+", "A1", '+'},
        {"A(1.9)+", "A1", '+'},     {"A(-1.5)+", "A-1", '+'},  {"A(-0.5)+", "A0", '+'},
        {"ABC(12)+", "ABC1", '+'},  {"A(1000)+", "A100", '+'}, {"A(70000)+", "A446", '+'},
        {"XPOS(3)+", "XPOS", '+'},  {"A (1)", "A", ' '},       {"A(B(1))+", "A2", '+'},
        {"A(2*(1+1))+", "A4", '+'}, {"A(B)+", "A0", '+'},
    };
    for (const auto& c : cases) {
        load(c.text);
        // Lets A(B(1)) resolve to A2; B without a subscript stays unset and reads as 0, hence "A0"
        // for A(B).
        set_var("B1", 2.0f);
        get_token();
        // Room for four characters and the zero. The question marks show that find_var fills in
        // the key even when it returns nullptr, which is what a caller needs to create the
        // variable.
        char key[5] = "????";
        EXPECT_EQ(find_var(text_of_token(), key), nullptr) << c.text;
        EXPECT_STREQ(key, c.key) << c.text;
        EXPECT_EQ(*prog[0], c.next) << c.text;
    }
}

// Slot 0 holds A1 = 5 and slot 1 holds A1 = 7, with slot 1 current, so 7 must come back. The plain
// A in slot 1 catches a search that compares only the beginning of the key.
TEST_F(Parsr, FindVarReturnsTheSlotsOwnRecord) {
    load("A(1)", 0);
    set_var("A1", 5.0f);
    load("A(1)", 1);
    set_var("A", 1.0f);
    set_var("A1", 7.0f);
    get_token();
    char key[5];
    const variable* v = find_var(text_of_token(), key);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->value, 7.0f);
    // The name handed to find_var lies in the token buffer itself and is overwritten while the
    // subscript is read. After the call only the key still holds it.
    EXPECT_STREQ(text_of_token(), ")"); // the subscript's closing parenthesis
}

TEST_F(Parsr, FindVarErrors) {
    // "A(" and "A()" fail differently: in the first the text ends where an operand is due, in the
    // second a token is there, but one that cannot start an operand.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"1X", "not a variable"},
        {"A(1", "unbalanced parentheses"},
        {"A(1 2)", "unbalanced parentheses"},
        {"A()", "syntax error"},
        {"A(", "no expression present"},
    };
    for (const auto& c : cases) {
        load(c.text);
        EXPECT_EQ(error_of([this] {
                      get_token();
                      char key[5];
                      find_var(text_of_token(), key);
                  }),
                  c.message)
            << c.text;
    }
}

// ---- Expressions -----------------------------------------------------------

TEST_F(Parsr, ExpressionValues) {
    // A sign binds tighter than a power, so -2^2 is 4, and powers group from the right: 2^3^2 is
    // 2^9. Relations run from the left and yield 0 or 1: 3>2>1 becomes 1>1, thus 0. AND and OR
    // share one level, so 1 OR 0 AND 0 is (1 OR 0) AND 0. For 70000%7 the operand wraps to 4464
    // first, leaving 5. "1E-3" is 1E, read as 1, minus 3.
    const struct {
        const char* text;
        float value;
    } cases[] = {
        // precedence and associativity
        {"2+3*4", 14},
        {"(2+3)*4", 20},
        {"2^3^2", 512},
        {"-2^2", 4},
        {"2^-1", 0.5f},
        {"2*-3", -6},
        {"10-4-3", 3},
        {"100/10/5", 2},
        {"+5", 5},
        {"(-8)^3", -512},
        {"2 + 3 * 4 ^ 2", 50},
        {"0^0", 1},
        // remainder of truncated 16-bit operands
        {"7%3", 1},
        {"-7%3", -1},
        {"7.9%3.9", 1},
        {"7%-3", 1},
        {"70000%7", 5},
        {"-32768%-1", 0},
        // relations
        {"1<2<3", 1},
        {"3>2>1", 0},
        {"2=>2", 1},
        {"1=<2", 1},
        {"1<>2", 1},
        {"2<>2", 0},
        {"2>=3", 0},
        {"2<=2", 1},
        {"1=1=1", 1},
        {"1+1=2", 1},
        {"3>2", 1},
        {"3<2", 0},
        // logic
        {"NOT 0", 1},
        {"NOT 5", 0},
        {"NOT 1=2", 1},
        {"1 AND 0", 0},
        {"0 OR 2", 1},
        {"1 AND (NOT 0)", 1},
        {"3 NOT 5", 0},
        {"1 OR 0 AND 0", 0},
        {"NOT 0 AND 0", 0},
        {"not 0 or 0", 1},
        {"2 AND 3", 1},
        // functions, angles in degrees
        {"SIN(90)", 1},
        {"COS(0)", 1},
        {"TAN(45)", 1},
        {"ATAN2(1, 0)", 90},
        {"ATAN2(0, -1)", 180},
        {"ATAN2(-1, 0)", -90},
        {"ASIN(1)", 90},
        {"ACOS(1)", 0},
        {"ACOS(-1)", 180},
        {"ATAN(1)", 45},
        {"EXP(0)", 1},
        {"LN(1)", 0},
        {"ABS(-3)", 3},
        {"ABS(3)", 3},
        {"SIN(30)+COS(60)", 1},
        {"ABS(SIN(-90))", 1},
        // integer part with 16-bit wrap
        {"INT(-2.7)", -2},
        {"INT(2.7)", 2},
        {"INT(40000)", -25536},
        {"INT(32768)", -32768},
        {"INT(65536)", 0},
        {"INT(1E10)", -7168},
        {"INT(-1E10)", 7168},
        {"INT(3E38)", 0},
        // literals
        {".5", 0.5f},
        {"1.2.3", 1.2f},
        {"12AB", 12},
        {"1E3", 1000},
        {"1e3", 1000},
        {"1E-3", -2},
        {"007", 7},
        {"5.", 5},
        {".", 0},
        {"1E", 1},
        {"2E1.5", 20},
        // variables
        {"UNSET", 0},
        {"V+1", 4},
    };
    for (const auto& c : cases) {
        load(c.text);
        set_var("V", 3.0f);
        float r = -12345.0f;
        EXPECT_EQ(error_of([&] { get_exp(&r); }), "") << c.text;
        EXPECT_FLOAT_EQ(r, c.value) << c.text;
        // A right value is not enough: the expression must also have consumed its whole text.
        // "12AB" and "1.2.3" give 12 and 1.2 without leaving the rest behind as another token.
        EXPECT_EQ(get_token(), DELIMITER) << c.text;
        EXPECT_EQ(tok[0], FINISHED) << c.text << " left " << text_of_token();
    }
}

TEST_F(Parsr, EveryStoredIntermediateIsAFloat) {
    // 16777216 is 2 to the 24th, where a float can no longer hold the next odd number: adding 1
    // rounds back. Adding 1 twice must still give 16777216; a sum kept in double between the steps
    // would reach 16777218.
    EXPECT_EQ(eval("16777216+1"), 16777216.0f);
    EXPECT_EQ(eval("16777216+1+1"), 16777216.0f);
    EXPECT_EQ(eval("0.1"), 0.1f);
    EXPECT_EQ(eval("0.1+0.2"), 0.1f + 0.2f);
    // The degree factor is the game's own constant, not pi/180.
    EXPECT_EQ(eval("ASIN(0.5)"), static_cast<float>(std::asin(0.5) / 0.01745329252));
    // The sine is taken in double and rounded to float once, at the end. Rounding the angle in
    // radians beforehand could change the last bit.
    EXPECT_EQ(eval("SIN(1)"), static_cast<float>(std::sin(0.01745329252)));
}

TEST_F(Parsr, GetExpPutsBackTheTokenThatEndsIt) {
    // After get_exp the ending token is still in the token buffer, while the position is back in
    // front of it. A statement may thus inspect the token at once or fetch it again with
    // get_token, but must not assume that it has been consumed.
    const struct {
        const char* text;
        const char* next;
        float value;
    } cases[] = {
        {"1+2, 3", ",", 3},    {"5 THEN 10", "THEN", 5}, {"1<=2 : X", ":", 1},
        {"4)", ")", 4},        {"2\r\nX", "\\r\\n", 2},  {"7;", ";", 7},
        {"(1) TO 9", "TO", 1}, {"A(2), 1", ",", 0},      {"3 \"Q\"", "Q", 3},
    };
    for (const auto& c : cases) {
        load(c.text);
        float r;
        get_exp(&r);
        EXPECT_EQ(r, c.value) << c.text;
        EXPECT_EQ(escaped(text_of_token()), c.next) << c.text; // still readable
        const std::size_t at = offset();
        get_token();
        EXPECT_EQ(escaped(text_of_token()), c.next) << c.text; // and read again
        EXPECT_GT(offset(), at) << c.text;
    }
    // A character that starts no token ends the expression without an error; the caller meets it
    // as NONE on its next read.
    load("5 # 3");
    float r;
    get_exp(&r);
    EXPECT_EQ(r, 5.0f);
    EXPECT_EQ(get_token(), NONE);
}

TEST_F(Parsr, ResultMayBeAVariableTheExpressionReads) {
    load("1 + I");
    set_var("I", 5.0f);
    get_exp(&variables[0]->value);
    EXPECT_EQ(variables[0]->value, 6.0f);
    load("2 * (I + 1) / 0");
    set_var("I", 5.0f);
    error_of([] { get_exp(&variables[0]->value); });
    EXPECT_EQ(variables[0]->value, 5.0f); // a failed expression stores nothing
}

TEST_F(Parsr, ExpressionErrors) {
    // A line end is a token, so it gives a syntax error where an empty text gives "no expression
    // present". Two-character relations must be written without a blank, and NOT after AND needs
    // parentheses. Divisors of % and RANDOM are judged after truncation to 16 bits, so 0.5 and
    // 65536 both count as zero. 1E39 would fit a double but not a float, hence out of range; 0^-1
    // is reported the same way, not as a division by zero.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "no expression present"},
        {"   ", "no expression present"},
        {"#", "no expression present"},
        {"\r\nX", "syntax error"},
        {"1+", "syntax error"},
        {"1+\r\n2", "syntax error"},
        {"--1", "syntax error"},
        {"1 < = 2", "syntax error"},
        {"1 >< 2", "syntax error"},
        {"1 AND NOT 0", "syntax error"},
        {"\"A\"", "syntax error"},
        {"KBHIT()", "syntax error"},
        {"PRINT", "syntax error"},
        {"(1", "unbalanced parentheses"},
        {"(1 2)", "unbalanced parentheses"},
        {"SIN 90", "unbalanced parentheses"},
        {"KBHIT", "unbalanced parentheses"},
        {"ATAN2(1 2)", "unbalanced parentheses"},
        {"ATAN2(1, 2", "unbalanced parentheses"},
        {"ABS(1, 2)", "unbalanced parentheses"},
        // results outside the arithmetic's domain
        {"1/0", "division by zero"},
        {"1/(2-2)", "division by zero"},
        {"5%0", "division by zero"},
        {"5%0.5", "division by zero"},
        {"5%65536", "division by zero"},
        {"RANDOM(0)", "division by zero"},
        {"RANDOM(0.9)", "division by zero"},
        {"RANDOM(65536)", "division by zero"},
        {"LN(0)", "math domain error"},
        {"LN(-1)", "math domain error"},
        {"ASIN(1.5)", "math domain error"},
        {"ACOS(-2)", "math domain error"},
        {"(-8)^0.5", "math domain error"},
        {"(-8)^(1/3)", "math domain error"},
        {"1E99", "number out of range"},
        {"1E39", "number out of range"},
        {"EXP(100)", "number out of range"},
        {"10^39", "number out of range"},
        {"3E38*10", "number out of range"},
        {"3E38+3E38", "number out of range"},
        {"-3E38-3E38", "number out of range"},
        {"1E38/0.001", "number out of range"},
        {"0^-1", "number out of range"},
        {"1000000000000000000000000000000000000000000", "number out of range"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exp_error(c.text), c.message) << escaped(c.text);
}

TEST_F(Parsr, NonFiniteVariableStopsTheProgram) {
    load("V+1");
    // Infinity is put into the record directly, because a literal that large is refused. Reading
    // such a variable has to end in an error and not spread the value further.
    set_var("V", std::numeric_limits<float>::infinity());
    EXPECT_EQ(error_of([] {
                  float r;
                  get_exp(&r);
              }),
              "number out of range");
}

// Builds n openings, the middle and n closings: ("(", 2, "1", ")") gives ((1)). An empty `close`
// suits forms that need none, as ("1^", 2, "1", "") gives 1^1^1.
std::string nested(const std::string& open, int n, const std::string& middle,
                   const std::string& close) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += open;
    s += middle;
    for (int i = 0; i < n && !close.empty(); ++i)
        s += close;
    return s;
}

TEST_F(Parsr, NestingIsBounded) {
    EXPECT_EQ(eval(nested("(", NEST_LIMIT, "1", ")")), 1.0f);
    EXPECT_EQ(exp_error(nested("(", NEST_LIMIT + 1, "1", ")")), "expression too deeply nested");
    const struct {
        const char* open;
        const char* middle;
        const char* close;
    } hostile[] = {
        {"(", "1", ")"},        {"1^", "1", ""},  {"ABS(", "1", ")"}, {"A(", "1", ")"},
        {"ATAN2(1,", "1", ")"}, {"-(", "1", ")"}, {"(1+", "1", ")"},
    };
    // Every form here recurses in its own way, through a function, a subscript, a sign or the
    // right side of a power. With 100000 levels each must end in the ordinary report; a path that
    // escaped the count could exhaust the call stack.
    for (const auto& h : hostile) {
        const std::string text = nested(h.open, 100000, h.middle, h.close);
        EXPECT_EQ(exp_error(text), "expression too deeply nested") << h.open;
        const std::string deep = nested(h.open, NEST_LIMIT, h.middle, h.close);
        EXPECT_EQ(exp_error(deep), "") << h.open; // the bound is counted afresh
    }
    // Mixed kinds count together.
    EXPECT_EQ(exp_error(nested("(ABS(A(2^", 51, "1", ")))")), "expression too deeply nested");
    // One repeat nests four levels: parenthesis, function, subscript and power, the last needing
    // no closing character. Fifty repeats make 200 levels and pass, 51 make 204 and fail. Both
    // numbers are written out, so a change of NEST_LIMIT has to be followed here.
    EXPECT_EQ(exp_error(nested("(ABS(A(2^", 50, "1", ")))")), "");
}

TEST_F(Parsr, RandomStaysInRange) {
    // The fixed seed makes every run draw the same numbers. The sign and the fraction of the
    // argument do not matter: 6, -6 and 6.9 all draw from 0 to 5.
    pc::srand(7);
    for (const char* text : {"RANDOM(6)", "RANDOM(-6)", "RANDOM(6.9)"}) {
        std::vector<int> seen(6);
        for (int i = 0; i < 300; ++i) {
            const float r = eval(text);
            // These are ASSERTs because r indexes `seen` below; a value outside 0 to 5 must end
            // the test before it is used.
            ASSERT_GE(r, 0.0f) << text;
            ASSERT_LE(r, 5.0f) << text;
            ASSERT_EQ(r, static_cast<float>(static_cast<int>(r)));
            ++seen[static_cast<int>(r)];
        }
        for (int n : seen)
            EXPECT_GT(n, 0) << text;
    }
    EXPECT_EQ(eval("RANDOM(1)"), 0.0f);
    // -32768 has no positive counterpart in 16 bits, so dropping its sign needs a wider type. The
    // results must still lie between 0 and 32767.
    for (int i = 0; i < 50; ++i) {
        const float r = eval("RANDOM(-32768)");
        EXPECT_GE(r, 0.0f);
        EXPECT_LE(r, 32767.0f);
    }
}

TEST_F(Parsr, TimeIsTheGameClockTimerIsAVariable) {
    // The clock stands at 12.5, yet TIMER reads 0: it is an ordinary name, and the freshly loaded
    // slot has no such variable.
    systime = 12.5f;
    EXPECT_EQ(eval("TIMER"), 0.0f);
    // The variable TIME holds 3; only the word TIME itself reads the clock. A
    // subscript's key TIME3 is cut to TIME, the variable.
    const std::vector<std::pair<const char*, float>> cases = {
        {"TIME + TIMER + time", 12.5f + 3.0f + 12.5f},
        {"TIME(3)", 3.0f},
        {"time(1 + 2) * 10 + TIME", 3.0f * 10 + 12.5f},
        {"TIMER(3)", 3.0f},
    };
    for (const auto& [text, value] : cases) {
        load(text);
        // TIMER is cut to the key TIME too, so it reads this 3. The first text is therefore 12.5 +
        // 3 + 12.5 = 28.
        set_var("TIME", 3.0f);
        for (int run = 0; run < 2; ++run) { // read from the text, then as kept
            // Only the position is rewound. Calling load again would clear the slot, and with it
            // the variable and anything remembered from the first run.
            prog[curr_prog] = buf.data();
            float r = 0;
            get_exp(&r);
            EXPECT_EQ(r, value) << text << ", run " << run;
        }
    }
}

// The first KBHIT yields 65, the code of A, and clears the key, so the second yields 0 and the sum
// is 65000; without the clearing it would be 65065. This relies on evaluation from left to right.
// The argument has to be a valid expression, but its value plays no part.
TEST_F(Parsr, KbhitReadsAndClearsTheLastKey) {
    lastkey = 'A';
    load("KBHIT(0) * 1000 + KBHIT(1+1)");
    float r;
    get_exp(&r);
    EXPECT_EQ(r, 65000.0f);
    EXPECT_EQ(lastkey, 0);
    lastkey = -56; // a key code above 127, as a signed byte
    EXPECT_EQ(eval("KBHIT(0)"), -56.0f);
}

// The fraction is dropped towards zero, then the low 16 bits are read as a signed number: 70000 -
// 65536 = 4464, and -32769 + 65536 = 32767. Doubles as large as 1e300 are multiples of 65536 and
// give 0. They are listed because converting a double straight to an integer type too small for it
// is undefined in C++.
TEST(Trunc16, WrapsEveryFiniteMagnitude) {
    const struct {
        double v;
        int expect;
    } cases[] = {
        {0.0, 0},
        {-0.5, 0},
        {1.9, 1},
        {-1.9, -1},
        {32767.9, 32767},
        {32768.0, -32768},
        {-32768.0, -32768},
        {-32769.0, 32767},
        {65535.0, -1},
        {70000.0, 4464},
        {1e10, -7168},
        {-1e10, 7168},
        {4294967296.0, 0},
        {4294967297.0, 1},
        {1e300, 0},
        {-1e300, 0},
        {9007199254740993.0, 0},
        {3.0e38, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trunc16(c.v), c.expect) << c.v;
}

// ---- Error report ----------------------------------------------------------

TEST_F(Parsr, ReportNamesProgramMessageAndLine) {
    load("X = 1\r\nY = 5 % 0\r\nZ = 3\r\n");
    prog[0] = buf.data() + 13; // on the "%" of line 2
    try {
        serror(err::division_by_zero);
    } catch (const recovery& r) {
        EXPECT_EQ(r.slot, 0);
    }
    // The full transcript is compared, prompt included. The prompt is printed before the exception
    // leaves serror; the key itself is waited for separately, through answer_report.
    EXPECT_EQ(pc::take_transcript(), "program \"TEST.TRK\":division by zero in line 2\n"
                                     "Y = 5 % 0\n"
                                     "Hit any key to continue");
}

TEST_F(Parsr, ReportLineNumberAndShownLine) {
    // 199 short lines and then LINE200, so the count must work far from the start of the text; the
    // position is three characters before its end.
    std::string long_text;
    for (int i = 1; i < 200; ++i)
        long_text += "X\r\n";
    long_text += "LINE200";
    const struct {
        std::string text;
        std::size_t at; // parse position
        int line;
        const char* shown;
    } cases[] = {
        {"A\r\nB\r\nC", 0, 1, "A"},
        {"A\r\nB\r\nC", 3, 2, "B"},
        {"A\r\nB\r\nC", 1, 2, "A"}, // on the line end: counted, but its own line shown
        {"A\r\nB\r\nC", 2, 2, "A"},
        {"A\r\nB\r\nC", 6, 3, "C"},
        {"A\r\nB\r\nC", 7, 3, "C"}, // last line without line end, at the text's end
        {"A\r\n", 3, 2, ""},
        {"\r\nB", 2, 1, "B"}, // a line end in the very first byte is not counted
        {"A\nB\nC", 2, 2, "B"},
        {"A\nB\nC", 1, 2, "A"},
        {"A\rB\rC", 2, 2, "B"},
        {"A\rB\rC", 3, 3, "B"},
        {"A\r\nB\nC\rD", 7, 4, "D"},
        {"A\r\nB\nC\rD", 5, 3, "C"},
        {"PRINT \"50%d %s\"", 6, 1, "PRINT \"50%d %s\""},
        {long_text, long_text.size() - 3, 200, "LINE200"},
    };
    for (const auto& c : cases) {
        load(c.text);
        prog[0] = buf.data() + c.at;
        try {
            serror(err::syntax);
        } catch (const recovery&) {
        }
        const std::string out = pc::take_transcript();
        const std::string expect =
            "in line " + std::to_string(c.line) + "\n" + c.shown + "\nHit any key to continue";
        EXPECT_NE(out.find(expect), std::string::npos)
            << escaped(c.text.c_str()) << " at " << c.at << ":\n"
            << escaped(out.c_str());
    }
}

TEST_F(Parsr, ErrorInsideAnExpressionIsReportedAtItsLine) {
    // Found after reading the line end: the next line is reported.
    load("X = 1\r\nY = (2\r\nZ = 3");
    // Index 11 is the opening parenthesis. The search for its partner reads the line end as a
    // token, which moves the position on to the third line.
    prog[0] = buf.data() + 11;
    try {
        float r;
        get_exp(&r);
    } catch (const recovery&) {
    }
    const std::string out = pc::take_transcript();
    EXPECT_NE(out.find(":unbalanced parentheses in line 3\nZ = 3\n"), std::string::npos) << out;
}

// Arithmetic errors are found after the token behind the operand has been
// read, often the line end: they are still reported on the expression's line.
TEST_F(Parsr, ArithmeticErrorsAreReportedOnTheExpressionsLine) {
    const struct {
        const char* text;
        std::size_t at; // start of the expression
        const char* report;
    } cases[] = {
        {"X = 1\r\nY = 1 / 0\r\nZ = 3", 11, ":division by zero in line 2\nY = 1 / 0\n"},
        {"X = 1\nY = LN(0)\nZ = 3", 9, ":math domain error in line 2\nY = LN(0)\n"},
        {"X = 1\rY = 1E99\rZ = 3", 9, ":number out of range in line 2\nY = 1E99\n"},
        {"Y = 5 % 0   \r\n", 4, ":division by zero in line 1\nY = 5 % 0   \n"},
        {"Y = ASIN(2)", 4, ":math domain error in line 1\nY = ASIN(2)\n"},
    };
    for (const auto& c : cases) {
        load(c.text);
        prog[0] = buf.data() + c.at;
        try {
            float r;
            get_exp(&r);
        } catch (const recovery&) {
        }
        const std::string out = pc::take_transcript();
        EXPECT_NE(out.find(c.report), std::string::npos) << escaped(c.text) << ":\n" << out;
    }
}

TEST_F(Parsr, ReportInSlotOtherThanZero) {
    load("Q = 1/0", 4);
    // Has to follow load, which writes its own name into the slot.
    std::strcpy(robotdata[4].name, "KILLER.TXT");
    try {
        float r;
        // Two reads skip Q and the equals sign, so get_exp starts at 1/0 as it would in an
        // assignment.
        get_token();
        get_token();
        get_exp(&r);
        FAIL();
    } catch (const recovery& r) {
        EXPECT_EQ(r.slot, 4);
    }
    EXPECT_EQ(pc::take_transcript().rfind("program \"KILLER.TXT\":division by zero in line 1\n", 0),
              0u);
}

TEST_F(Parsr, ReportWaitConsumesOneWholeKey) {
    // The second entry is an extended key, a zero byte followed by a code; both bytes answer the
    // report, or the D would reach the battle as a key of its own. The length 3 is given
    // explicitly because a C string would end at the zero.
    const struct {
        std::string typed;
        int left; // the key that the battle reads afterwards
    } cases[] = {{"ab", 'b'}, {std::string("\0Dx", 3), 'x'}};
    for (const auto& c : cases) {
        load("X");
        pc::feed_input(c.typed);
        EXPECT_EQ(error_of([] { serror(err::syntax); }), "syntax error");
        // serror leaves by exception with the report still open. It is answer_report that takes
        // the key and closes it, which lets the caller go on in the meantime.
        EXPECT_TRUE(report_waiting());
        EXPECT_TRUE(answer_report());
        EXPECT_FALSE(report_waiting());
        EXPECT_EQ(pc::getch(), c.left);
    }
}

TEST_F(Parsr, ReportOnGraphicsScreenIsRestoredWhole) {
    int driver = pc::DETECT, mode = 0;
    pc::initgraph(&driver, &mode, "");
    ASSERT_TRUE(pc::in_graphics());
    // Paints the screen first, so that a report which merely blanked its area afterwards would be
    // noticed.
    pc::bar(0, 0, pc::getmaxx(), pc::getmaxy());
    // getmaxx and getmaxy are the last valid coordinates, hence the + 1; the screen is held as one
    // byte per pixel.
    const std::size_t size = static_cast<std::size_t>(pc::getmaxx() + 1) * (pc::getmaxy() + 1);
    const std::vector<std::uint8_t> before(pc::screen_pixels(), pc::screen_pixels() + size);
    // A program line of 300 characters wraps to four console rows: six rows
    // of report, more than five heights of "M" on this screen.
    load("X = 1\r\nY = " + std::string(296, '9') + "\r\n");
    prog[0] = buf.data() + 9;
    EXPECT_EQ(error_of([] { serror(err::syntax); }), "syntax error");
    EXPECT_TRUE(answer_report()); // input has ended: the report goes at once
    const std::vector<std::uint8_t> after(pc::screen_pixels(), pc::screen_pixels() + size);
    // Comparing inside EXPECT_TRUE keeps a failure from printing the contents of two whole
    // screens.
    EXPECT_TRUE(before == after);
    // pc is started only once per process, so graphics mode would otherwise carry over into later
    // cases.
    pc::restorecrtmode();
}

} // namespace
