// The statement cache: what each slot's statements and expressions are,
// learnt from their first reading without an error and kept by the text
// offset where their reading begins, and the statement reader that fills it.
//
// An expression read from the text is compiled on the way: the evaluator
// tells the cache each step of the value it makes (note), and once the
// reading has ended without an error the steps are kept as a postfix program
// that runs without the text. A kept statement lets the text reading skip the
// words that always read the same (the name and "=" of an assignment, a
// keyword); its compact form runs the statement without the text at all: the
// compiled expression by number, the store's rule, where each way out of it
// leads.
//
// A compact run checks everything that could fail before anything happens
// (an operand that is no finite number, an unknown label, a full or empty
// stack) and then leaves the turn to the text reading, so that errors, their
// texts and their line numbers are always the text reading's own. The token
// state is not kept up by a compact run: every reading starts with a token of
// its own. TK_NO_CACHE at start turns all of it off.
#include "tronk.h"

#include "pc.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tk {

bool expression_recording = false;

namespace {

// ---- Compiled expressions -------------------------------------------------------

constexpr std::uint32_t NEVER = UINT32_MAX; // an expression that is always read from the text
constexpr int MAX_STACK = 64;               // deepest operand stack of a compiled expression

// The most common expressions, run without the operand stack.
enum class exp_shape : std::uint8_t {
    none,            // an expression that is always read from the text again
    general,         // run on the operand stack
    variable,        // VAR
    constant,        // CONST
    arith_constant,  // VAR + CONST, VAR - CONST, VAR * CONST
    relate_constant, // VAR rel CONST
    call_variable    // FUNC(VAR), one argument
};

// An expression that was read without an error, compiled on the way: its
// program, and where the reading ended (the token behind it, kept at text
// offset `lookahead`, and the read position `end` in front of that token).
struct compiled_exp {
    std::vector<exp_op> ops;
    std::uint32_t lookahead = 0;
    std::uint32_t end = 0;
    exp_shape shape = exp_shape::none;
    bool effect = false; // it draws a random number, takes a key or scans
};

// A compiled expression by number (0: none); `effect` when running it draws
// a random number, takes a key or scans.
struct compiled_ref {
    std::uint32_t number = 0;
    bool effect = false;
};

// ---- Kept statements ------------------------------------------------------------

// A statement read once without an error, kept by where its reading began,
// so that running it again skips the words that always read the same.
struct kept_statement {
    std::int8_t kind = NONE;       // VARIABLE (assignment), IF, GOTO, GOSUB, NEXT, RETURN, END,
                                   // COLON
    const char* from = nullptr;    // where it runs from: the expression, behind the keyword,
                                   // END's place, or for COLON the statement
    const char* then = nullptr;    // IF: behind THEN, once it has been read
    variable* target = nullptr;    // assignment: the variable stored into
    std::int16_t label = 0;        // GOTO, GOSUB: the label number last jumped to
    const char* jump = nullptr;    // and where it led
    const char* then_at = nullptr; // IF: where what follows THEN begins, once read
    bool then_number = false;      // and whether it is a jump target
};

// How an assignment stores its value.
enum class store_rule : std::uint8_t { plain, motion, aim, shot, ignored };

struct compact_statement {
    kept_statement kept;                      // what the text reading keeps
    const char* at = nullptr;                 // where the statement begins
    bool ready = false;                       // the compact form may run
    store_rule rule = store_rule::plain;      // assignment
    compiled_ref exp;                         // of kept.from
    const char* else_at = nullptr;            // IF: where a false condition leads, once known
    compiled_ref then_exp;                    // IF ... THEN target: the target's expression
    std::int16_t then_label = 0;              // the label it gave last
    const char* then_jump = nullptr;          // and where that led
    const float* loop_var = nullptr;          // NEXT: the loop variable it counted last
    store_rule loop_rule = store_rule::plain; // and how it is stored
};

struct slot_statements {
    const char* start = nullptr;   // the text they describe
    std::vector<std::uint32_t> at; // by text offset: number + 1 in `all`, or 0
    std::vector<compact_statement> all;
    std::vector<std::uint32_t> exp_at; // by text offset: number + 1 in `exps`, 0 or NEVER
    std::vector<compiled_exp> exps;
};

std::array<slot_statements, MAX_PROGS> tables;

// The text offset of p in table t; beyond the table when p lies outside.
std::size_t offset_in(const slot_statements& t, const char* p) {
    return reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(t.start);
}

// Slot curr_prog's table, started afresh when it describes another text.
slot_statements& fitted_table() {
    const robot& r = robotdata[curr_prog];
    slot_statements& t = tables[curr_prog];
    if (t.start != r.start) {
        t = slot_statements{};
        t.start = r.start;
        t.at.assign(static_cast<std::uint16_t>(r.size), 0);
        t.exp_at.assign(static_cast<std::uint16_t>(r.size), 0);
    }
    return t;
}

// ---- Recording an expression ----------------------------------------------------

// What the reading of a top-level expression has compiled so far. A part that
// may fail (a checked operation, a variable that may be gone or no number)
// after a part with a side effect (a random draw, a key taken) would repeat
// that effect when the reading starts over, so such an expression, like one
// with a subscript or a scan, is never compiled.
struct recording {
    std::vector<exp_op> ops;
    bool never = false;  // this expression is always read from the text
    bool effect = false; // a part with a side effect has been compiled
    int depth = 0, deepest = 0;
    std::uint32_t offset = 0;    // where the expression begins
    std::uint32_t lookahead = 0; // where the token behind it begins
};
recording active; // the recording under way while expression_recording is set

void never_compile() {
    if (expression_recording) active.never = true;
}

// What a step asks of the recording: whether it may fail, whether it has a
// side effect, and its change of the operand stack's depth.
struct step_rule {
    bool may_fail = false;
    bool effect = false;
    int stack = 0;
};

// A scan cannot fail: a running tronk stands in the arena, so the distance
// it measures is always a finite number.
step_rule call_rule(std::int8_t f) {
    return {f != KBHIT && f != SCAN, f == RANDOM || f == KBHIT || f == SCAN, f == ATAN2 ? -1 : 0};
}

step_rule rule_of_step(const exp_op& o) {
    switch (o.kind) {
    case op_kind::constant: return {false, false, 1};
    case op_kind::variable:
    case op_kind::missing:
    case op_kind::time: return {true, false, 1};
    case op_kind::arith: {
        const bool holds = is_relation(o.code) || o.code == 'A' || o.code == 'O' || o.code == 'N';
        return {!holds, false, -1};
    }
    case op_kind::call: return call_rule(static_cast<std::int8_t>(o.code));
    default: return {}; // unary
    }
}

// The step as it is kept: a variable not there yet reads 0 until the slot
// gains a variable, which its last variable tells.
exp_op kept_step(const exp_op& o) {
    if (o.kind != op_kind::variable || o.ref != nullptr) return o;
    return exp_op{op_kind::missing, 0, 0.0f, var_tail[curr_prog]};
}

// ---- Running a compiled expression ----------------------------------------------

bool is_short_arith(const exp_op& o) {
    return o.kind == op_kind::arith && (o.code == '+' || o.code == '-' || o.code == '*');
}

// The short form that a compiled program has, if any.
exp_shape shape_of(const std::vector<exp_op>& ops) {
    const std::size_t n = ops.size();
    const bool var_first = n > 0 && ops[0].kind == op_kind::variable;
    if (n == 1 && var_first) return exp_shape::variable;
    if (n == 1 && ops[0].kind == op_kind::constant) return exp_shape::constant;
    if (n == 3 && var_first && ops[1].kind == op_kind::constant) {
        if (is_short_arith(ops[2])) return exp_shape::arith_constant;
        if (ops[2].kind == op_kind::arith && is_relation(ops[2].code))
            return exp_shape::relate_constant;
    }
    if (n == 2 && var_first && ops[1].kind == op_kind::call && ops[1].code != ATAN2)
        return exp_shape::call_variable;
    return exp_shape::general;
}

// A variable's value as an operand: false when it is no finite number, which
// the text reading reports.
bool operand(const exp_op& o, float* v) {
    *v = static_cast<const variable*>(o.ref)->value;
    return std::isfinite(*v);
}

// What running a compiled expression gives where a part of it would fail: a
// value no float has. The value comes back in a register, not through memory,
// which the statements run most often would pay for at every turn.
constexpr double NO_VALUE = 1e300;

// x + y, x - y or x * y rounded to the language's float; NO_VALUE where the
// text reading reports an error (a NaN fails the magnitude test too).
double short_value(char code, double x, double y) {
    const double v = code == '+' ? x + y : code == '-' ? x - y : x * y;
    return std::fabs(v) < 0x1.ffffffp127 ? static_cast<double>(static_cast<float>(v)) : NO_VALUE;
}

// short_value into *r; false, with nothing stored, where it fails.
bool short_arith(char code, double x, double y, float* r) {
    const double v = short_value(code, x, y);
    if (v == NO_VALUE) return false;
    *r = static_cast<float>(v);
    return true;
}

// FUNC(a), out of line: the place it takes for its value is not taken by
// the short forms that call nothing.
[[gnu::noinline]] double call_value(std::int8_t code, float a) {
    float v = 0.0f;
    return function_value(code, a, 0.0, &v) == NO_ERROR ? v : NO_VALUE;
}

// Runs an expression of a short form.
double run_short(const compiled_exp& ce) {
    const exp_op* const k = ce.ops.data();
    if (ce.shape == exp_shape::constant) return k[0].value;
    float a = 0.0f;
    if (!operand(k[0], &a)) return NO_VALUE; // the text reading reports it
    switch (ce.shape) {
    case exp_shape::variable: return a;
    case exp_shape::arith_constant: return short_value(k[2].code, a, k[1].value);
    case exp_shape::relate_constant: return relation_holds(k[2].code, a, k[1].value) ? 1.0 : 0.0;
    default: return call_value(static_cast<std::int8_t>(k[1].code), a);
    }
}

// An operand of the general form onto the stack; false where it would fail.
bool push_operand(const exp_op& o, float* top) {
    switch (o.kind) {
    case op_kind::constant: *top = o.value; return true;
    case op_kind::variable: return operand(o, top);
    case op_kind::missing: *top = 0.0f; return o.ref == var_tail[curr_prog];
    default: *top = systime; return std::isfinite(systime); // time
    }
}

// Runs a compiled expression of the general form on the operand stack, out
// of line: the short forms need no stack.
[[gnu::noinline]] double run_general(const compiled_exp& ce) {
    float st[MAX_STACK];
    int sp = 0;
    for (const exp_op& o : ce.ops) {
        switch (o.kind) {
        case op_kind::unary:
            st[sp - 1] = o.code == '-' ? -st[sp - 1] : st[sp - 1] == 0.0f ? 1.0f : 0.0f;
            break;
        case op_kind::arith:
            --sp;
            if (is_short_arith(o)) {
                if (!short_arith(o.code, st[sp - 1], st[sp], &st[sp - 1])) return NO_VALUE;
            } else if (arith_value(o.code, &st[sp - 1], &st[sp]) != NO_ERROR) {
                return NO_VALUE;
            }
            break;
        case op_kind::call: {
            const float u = o.code == ATAN2 ? st[--sp] : 0.0f;
            if (function_value(static_cast<std::int8_t>(o.code), st[sp - 1], u, &st[sp - 1]) !=
                NO_ERROR)
                return NO_VALUE;
            break;
        }
        default:
            if (!push_operand(o, &st[sp++])) return NO_VALUE;
            break;
        }
    }
    return st[0];
}

// Runs a compiled expression; NO_VALUE, with nothing changed, when a part
// would fail: the expression is then read from the text, which reports as it
// always has.
double run_ops(const compiled_exp& ce) {
    if (ce.shape == exp_shape::none) return NO_VALUE;
    if (ce.shape != exp_shape::general) return run_short(ce);
    return run_general(ce);
}

// The compiled expression that starts at text position p of slot curr_prog, if any.
const compiled_exp* compiled_exp_at(const char* p) {
    const slot_statements& t = tables[curr_prog];
    const std::size_t offset = offset_in(t, p);
    if (offset >= t.exp_at.size()) return nullptr;
    const std::uint32_t n = t.exp_at[offset];
    return n != 0 && n != NEVER ? &t.exps[n - 1] : nullptr;
}

// The expression compiled where the text reads `from`, if any.
compiled_ref compiled_at(const char* from) {
    const slot_statements& t = tables[curr_prog];
    const compiled_exp* ce = compiled_exp_at(from);
    if (ce == nullptr) return {};
    return {static_cast<std::uint32_t>(ce - t.exps.data()) + 1, ce->effect};
}

// The record kept in table t for text position p, or none. A slot's table is
// dropped whenever its text goes, so it always describes the text.
compact_statement* kept_in(slot_statements& t, const char* p) {
    const std::size_t offset = offset_in(t, p);
    if (offset >= t.at.size()) return nullptr;
    const std::uint32_t n = t.at[offset];
    return n != 0 ? &t.all[n - 1] : nullptr;
}

// The record kept for text position p of slot curr_prog, or none.
compact_statement* kept_at(const char* p) {
    return kept_in(tables[curr_prog], p);
}

store_rule rule_of(const float* target) {
    const robot& r = robotdata[curr_prog];
    if (arena_owned(target)) return store_rule::ignored;
    if (r.bound && target == &r.own[AIM_VAR].value) return store_rule::aim;
    if (r.bound && target == &r.own[SHOT_VAR].value) return store_rule::shot;
    if (r.bound && (target == &r.own[XVEL_VAR].value || target == &r.own[YVEL_VAR].value))
        return store_rule::motion;
    return store_rule::plain;
}

// Whether the compact form of `c` can run: its expressions are compiled, and
// where one has a side effect, nothing after it can fail.
bool can_run(const compact_statement& c) {
    const kept_statement& k = c.kept;
    switch (k.kind) {
    case VARIABLE: return c.exp.number != 0;
    case IF: return c.exp.number != 0 && (k.then_at != nullptr || !c.exp.effect);
    case GOTO:
    case GOSUB: return c.exp.number != 0 && !c.exp.effect;
    case NEXT:
    case RETURN:
    case END: return true;
    default: return false;
    }
}

// Makes the compact form of `c`, read from the text just now.
void complete(compact_statement& c) {
    const kept_statement& k = c.kept;
    if (k.kind != NEXT && k.kind != RETURN && k.kind != END) c.exp = compiled_at(k.from);
    if (k.kind == VARIABLE) c.rule = rule_of(&k.target->value);
    if (k.kind == IF && k.then_number && c.then_exp.number == 0)
        c.then_exp = compiled_at(k.then_at);
    c.ready = can_run(c);
}

void store_by_rule(store_rule rule, float* target, float v) {
    switch (rule) {
    case store_rule::plain: *target = v; return;
    case store_rule::motion: // the tronk may no longer stand at rest
        *target = v;
        robotdata[curr_prog].resting = false;
        return;
    case store_rule::aim: aim_rule(v); return;
    case store_rule::shot: shot_rule(v); return;
    case store_rule::ignored: return;
    }
}

// The compiled expression `e` of slot record sl (its table t) run, the read
// position behind it; NO_VALUE where it would fail. The token behind is not
// put in place: the next reading reads it.
double evaluate(slot_record& sl, const slot_statements& t, const compiled_ref& e) {
    const compiled_exp& ce = t.exps[e.number - 1];
    const double v = run_ops(ce);
    if (v == NO_VALUE) return v;
    sl.current_token = nullptr;
    sl.prog = t.start + ce.end;
    return v;
}

// IF's target behind THEN, a jump as GOTO makes it. The label last found is
// taken again for the same number; any other number is looked up, and
// reported when unknown, by the text reading of the jump.
void then_jump(slot_record& sl, const slot_statements& t, compact_statement& c) {
    const char* from = c.kept.then_at;
    const double v =
        c.then_exp.number != 0 && !c.then_exp.effect ? evaluate(sl, t, c.then_exp) : NO_VALUE;
    const bool known = v != NO_VALUE;
    const std::int16_t label = known ? trunc16(v) : 0;
    if (known && c.then_jump != nullptr && label == c.then_label) {
        sl.prog = c.then_jump;
        return;
    }
    sl.prog = from;
    exec_goto();
    if (!known) return;
    c.then_label = label;
    c.then_jump = sl.prog;
}

/* IF -> IF exp THEN ( target | statement ); false when the text must read it */
bool run_if(slot_record& sl, const slot_statements& t, compact_statement& c) {
    const double v = evaluate(sl, t, c.exp);
    if (v == NO_VALUE) return false;
    if (v == 0.0) {
        if (c.else_at == nullptr) {
            find_eol();
            c.else_at = sl.prog;
        }
        sl.prog = c.else_at;
        return true;
    }
    // THEN not read yet: nothing has happened, as the condition has no effect.
    if (c.kept.then_at == nullptr) return false;
    if (c.kept.then_number) {
        then_jump(sl, t, c);
        return true;
    }
    sl.prog = c.kept.then_at;
    return true;
}

/* GOTO -> GOTO target and GOSUB -> GOSUB target, to the label found last */
bool run_jump(slot_record& sl, const slot_statements& t, const compact_statement& c) {
    if (c.kept.kind == GOSUB && sl.gtos >= SUB_NEST - 1) return false;
    const double v = evaluate(sl, t, c.exp);
    if (v == NO_VALUE) return false;
    if (c.kept.jump == nullptr || trunc16(v) != c.kept.label) return false;
    if (c.kept.kind == GOSUB) sl.gstack[static_cast<std::size_t>(++sl.gtos)] = sl.prog;
    sl.prog = c.kept.jump;
    return true;
}

/* NEXT -> NEXT: the loop stays in its place on the stack while it goes on */
bool run_next(slot_record& sl, compact_statement& c) {
    if (sl.ftos <= 0) return false;
    sl.prog = c.kept.from;
    const for_stack& f = sl.fstack[static_cast<std::size_t>(sl.ftos - 1)];
    if (f.var != c.loop_var) {
        c.loop_var = f.var;
        c.loop_rule = rule_of(f.var);
    }
    store_by_rule(c.loop_rule, f.var, static_cast<float>(*f.var + 1.0));
    if (*f.var > f.target)
        --sl.ftos;
    else
        sl.prog = f.loc;
    return true;
}

// Runs compact statement c of slot record sl, whose table is t.
bool run(slot_record& sl, const slot_statements& t, compact_statement& c) {
    switch (c.kept.kind) {
    case VARIABLE: {
        const double v = evaluate(sl, t, c.exp);
        if (v == NO_VALUE) return false;
        store_by_rule(c.rule, &c.kept.target->value, static_cast<float>(v));
        return true;
    }
    case IF: return run_if(sl, t, c);
    case GOTO:
    case GOSUB: return run_jump(sl, t, c);
    case NEXT: return run_next(sl, c);
    case RETURN:
        if (sl.gtos <= 0) return false;
        sl.prog = sl.gstack[static_cast<std::size_t>(sl.gtos--)];
        return true;
    default: sl.prog = c.kept.from; return true; // END
    }
}

// ---- Keeping what a statement's reading learnt --------------------------------

// The statement kept where slot curr_prog reads, or nullptr (also with TK_NO_CACHE).
const kept_statement* statement_kept_here() {
    const compact_statement* c = kept_at(prog[curr_prog]);
    return c != nullptr ? &c->kept : nullptr;
}

// Keeps `k` for the statement whose reading began at `at`.
void keep_statement(const char* at, const kept_statement& k) {
    const robot& r = robotdata[curr_prog];
    if (!caches_on() || r.start == nullptr) return;
    slot_statements& t = fitted_table();
    const std::size_t offset = offset_in(t, at);
    if (offset >= t.at.size()) return;
    std::uint32_t& n = t.at[offset];
    if (n == 0) {
        t.all.emplace_back();
        n = static_cast<std::uint32_t>(t.all.size());
    }
    compact_statement& c = t.all[n - 1];
    c.kept = k;
    c.at = at;
    c.ready = false; // until the reading that kept it has ended without an error
}

// Runs the statement at slot curr_prog's read position in its compact form;
// false, with nothing done, when it has none or a part of it would fail: the
// text reading then runs it.
bool run_compact(slot_record& sl) {
    slot_statements& t = tables[curr_prog];
    const char* const begin = sl.prog;
    compact_statement* c = kept_in(t, begin);
    if (c != nullptr && c->kept.kind == COLON) c = kept_in(t, c->kept.from);
    if (c == nullptr || !c->ready) return false;
    statement_at = c->at;
    if (run(sl, t, *c)) return true;
    sl.prog = begin; // the text reading starts where the turn did
    return false;
}

// Gives the statement at statement_at, just read from the text without an
// error, its compact form.
void learn_compact() {
    if (compact_statement* c = kept_at(statement_at)) complete(*c);
}

// The text reading of a statement that has no compact form to run, kept out
// of line: the compact run is left with little to prepare for.
[[gnu::noinline]] void read_and_learn() {
    statement();
    learn_compact();
}

// target -> exp, truncated to 16 bits and looked up by its decimal text,
// which is left in the token. Labels never move, so the label found last is
// kept in `k` and taken again for the same number.
const char* jump_target(kept_statement& k) {
    float v = 0.0f;
    get_exp(&v);
    const std::int16_t n = trunc16(v);
    char* t = cur_token();
    *std::to_chars(t, t + TOKEN_LEN - 1, static_cast<int>(n)).ptr = '\0';
    if (k.jump != nullptr && k.label == n) return k.jump;
    k.label = n;
    k.jump = find_label(t);
    return k.jump;
}

// ---- Statements from where their words end --------------------------------------
// Each runs a statement from the part that can differ from one run to the
// next (an expression, a jump), so that a statement read before can start
// there; `k` takes what is kept of it. The words skipped always read the
// same and cannot fail once they have been read without an error.

/* GOTO -> GOTO target, from the target */
void goto_from(const char* from, kept_statement& k) {
    prog[curr_prog] = from;
    const char* p = jump_target(k);
    if (p == nullptr) serror(err::undefined_label);
    k.kind = GOTO;
    k.from = from;
    prog[curr_prog] = p;
}

/* GOSUB -> GOSUB target, from the target */
void gosub_from(const char* from, kept_statement& k) {
    prog[curr_prog] = from;
    const char* p = jump_target(k);
    if (p == nullptr) serror(err::undefined_label);
    gpush(prog[curr_prog]);
    k.kind = GOSUB;
    k.from = from;
    prog[curr_prog] = p;
}

/* IF -> IF exp THEN ( target | statement ), from the condition; a false exp
   skips the line. THEN is read once, and k.then keeps what follows it. */
void if_from(const char* from, kept_statement& k) {
    prog[curr_prog] = from;
    float cond = 0.0f;
    get_exp(&cond);
    k.kind = IF;
    k.from = from;
    if (cond == 0.0f) {
        find_eol();
        return;
    }
    if (k.then != nullptr) {
        prog[curr_prog] = k.then;
    } else {
        get_token();
        if (tok[curr_prog] != THEN) serror(err::then_expected);
        k.then = prog[curr_prog];
    }
    get_token();
    putback(); // the target or statement is read again
    k.then_at = prog[curr_prog];
    k.then_number = token_type[curr_prog] == NUMBER;
    if (k.then_number) exec_goto();
}

/* NEXT -> NEXT and RETURN -> RETURN, from behind the keyword, which is all
   there is of them */
void keyword_from(std::int8_t t, const char* from) {
    prog[curr_prog] = from;
    if (t == NEXT)
        next();
    else
        greturn();
}

/* assignment -> name = exp, from the expression */
void assign_from(const char* from, variable* v) {
    prog[curr_prog] = from;
    float value = 0.0f;
    get_exp(&value);
    store(&v->value, value);
}

/* assignment -> name = exp; a subscripted name is found anew every time */
void read_assignment(kept_statement& k) {
    get_token();
    const bool plain = *prog[curr_prog] != '(';
    char key[5] = {};
    variable* v = find_var(cur_token(), key);
    if (v == nullptr) v = create_var(key);
    get_token();
    if (!token_is('=')) serror(err::equals_expected);
    if (plain) k = kept_statement{VARIABLE, prog[curr_prog], nullptr, v};
    assign_from(prog[curr_prog], v);
}

// Runs the handler of a statement keyword, with what can be kept of the
// statement in `k`; false when the token begins none.
bool dispatch(std::int8_t t, kept_statement& k) {
    switch (t) {
    case PRINT: print(); return true;
    case INPUT: input(); return true;
    case IF: if_from(prog[curr_prog], k); return true;
    case FOR: exec_for(); return true;
    case NEXT:
    case RETURN:
        k = {t, prog[curr_prog]};
        keyword_from(t, prog[curr_prog]);
        return true;
    case GOTO: goto_from(prog[curr_prog], k); return true;
    case GOSUB: gosub_from(prog[curr_prog], k); return true;
    case CLS: pc::clrscr(); return true;
    case LOCATE: locate(); return true;
    case REPAIR: repair(); return true;
    case END:
    case FINISHED: // the program stays where it is
        putback();
        k = {END, prog[curr_prog]};
        return true;
    default: return false;
    }
}

// Passes over a comment, a separator, a line end or a label, which are no
// statements; false for anything else, the end of the text included.
bool passed_over() {
    if (tok[curr_prog] == REM) {
        find_eol();
        return true;
    }
    if (tok[curr_prog] == FINISHED) return false;
    return token_type[curr_prog] == DELIMITER || token_type[curr_prog] == NUMBER;
}

// Runs a kept statement again from where its words end; what it learns on
// the way (THEN found, another label) is kept too.
void run_kept(const kept_statement& kept) {
    switch (kept.kind) {
    case VARIABLE: return assign_from(kept.from, kept.target);
    case NEXT:
    case RETURN: return keyword_from(kept.kind, kept.from);
    case END: prog[curr_prog] = kept.from; return;
    default: break;
    }
    kept_statement k = kept;
    switch (k.kind) {
    case IF: if_from(k.from, k); break;
    case GOTO: goto_from(k.from, k); break;
    default: gosub_from(k.from, k); break;
    }
    if (k.then != kept.then || k.jump != kept.jump || k.label != kept.label)
        keep_statement(statement_at, k);
}

// Reads and executes the statement whose keyword (or assignment's name) is
// the current token, keeping it when it can be; false when it begins none.
bool read_statement() {
    kept_statement k;
    if (token_type[curr_prog] == VARIABLE) {
        putback();
        read_assignment(k);
    } else if (!dispatch(tok[curr_prog], k)) {
        return false;
    }
    if (k.kind != NONE) keep_statement(statement_at, k);
    return true;
}

} // namespace

/* ---- Entry points ---------------------------------------------------------- */

// ---- Expressions ----------------------------------------------------------------

void record_step(const exp_op& step) {
    recording& r = active;
    if (r.never) return;
    if (step.kind == op_kind::unkept) return never_compile();
    const step_rule rule = rule_of_step(step);
    if (rule.may_fail && r.effect) return never_compile();
    r.effect = r.effect || rule.effect;
    r.depth += rule.stack;
    r.deepest = std::max(r.deepest, r.depth);
    if (r.deepest > MAX_STACK) return never_compile();
    r.ops.push_back(kept_step(step));
}

expression_record::expression_record(bool top_level) {
    if (expression_recording) {
        never_compile();
        return;
    }
    const char* from = prog[curr_prog];
    if (!top_level || !tokens_kept_at(from)) return;
    const slot_statements& t = fitted_table();
    const std::size_t offset = offset_in(t, from);
    if (offset >= t.exp_at.size() || t.exp_at[offset] == NEVER) return;
    active = recording{};
    active.offset = static_cast<std::uint32_t>(offset);
    expression_recording = mine = true;
}

expression_record::~expression_record() {
    if (mine) expression_recording = false;
}

void expression_record::behind() {
    if (!mine) return;
    const char* at = kept_token_from();
    if (at == nullptr) return never_compile();
    active.lookahead = static_cast<std::uint32_t>(offset_in(tables[curr_prog], at));
}

void expression_record::keep() {
    if (!mine) return;
    mine = expression_recording = false;
    slot_statements& t = tables[curr_prog];
    std::uint32_t& n = t.exp_at[active.offset];
    if (active.never || active.depth != 1) {
        // A program kept before under this number runs no more.
        if (n != 0 && n != NEVER) t.exps[n - 1] = compiled_exp{};
        n = NEVER;
        return;
    }
    compiled_exp ce{std::move(active.ops), active.lookahead,
                    static_cast<std::uint32_t>(offset_in(t, prog[curr_prog]))};
    ce.shape = shape_of(ce.ops);
    ce.effect = active.effect;
    if (n == 0) {
        t.exps.push_back(std::move(ce));
        n = static_cast<std::uint32_t>(t.exps.size());
    } else {
        t.exps[n - 1] = std::move(ce);
    }
}

bool kept_expression(float* result) {
    if (expression_recording) return false;
    const compiled_exp* ce = compiled_exp_at(prog[curr_prog]);
    if (ce == nullptr) return false;
    const double v = run_ops(*ce);
    if (v == NO_VALUE) return false;
    *result = static_cast<float>(v);
    // The slot is left as reading the expression would: the token behind it
    // is the current one, and the read position stands in front of it.
    const char* start = tables[curr_prog].start;
    replay_token_at(start + ce->lookahead);
    prog[curr_prog] = start + ce->end;
    return true;
}

// ---- Statements -----------------------------------------------------------------

// Fetches and executes one statement of slot curr_prog; comments, line ends,
// separators and labels on the way cost nothing, and once passed they are
// kept as a step to the statement behind them.
void statement() {
    const char* first = prog[curr_prog];
    for (;;) {
        statement_at = prog[curr_prog];
        if (const kept_statement* k = statement_kept_here()) {
            if (k->kind != COLON) return run_kept(*k);
            prog[curr_prog] = k->from;
            first = k->from; // the step is kept already
            continue;
        }
        token_type[curr_prog] = static_cast<std::int8_t>(get_token());
        if (passed_over()) continue;
        if (statement_at != first) keep_statement(first, {COLON, statement_at});
        if (read_statement()) return;
        serror(err::syntax);
    }
}

void run_statement() {
    if (!run_compact(slots[curr_prog])) read_and_learn();
}

// Out of line: the compact IF that calls it would otherwise hold a record
// of its own in memory at every turn.
[[gnu::noinline]] void exec_goto() {
    kept_statement k;
    goto_from(prog[curr_prog], k);
}

void exec_if() {
    kept_statement k;
    if_from(prog[curr_prog], k);
}

void gosub() {
    kept_statement k;
    gosub_from(prog[curr_prog], k);
}

void assignment() {
    kept_statement k;
    read_assignment(k);
}

void forget_statements(int s) {
    tables[s] = slot_statements{};
}

} // namespace tk
