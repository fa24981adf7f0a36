// The statement cache: what each slot's statements are, learnt from their
// first reading without an error and kept by the text offset where their
// reading begins. A kept statement lets the text reading skip the words that
// always read the same (the name and "=" of an assignment, a keyword); its
// compact form runs the statement without the text at all: the compiled
// expression by number, the store's rule, where each way out of it leads.
//
// A compact run checks everything that could fail before anything happens
// (an operand that is no finite number, an unknown label, a full or empty
// stack) and then leaves the turn to the text reading, so that errors, their
// texts and their line numbers are always the text reading's own. The token
// state is not kept up by a compact run: every reading starts with a token of
// its own. TK_NO_CACHE at start turns all of it off.
#include "tronk.h"

#include <cstdint>
#include <vector>

namespace tk {

namespace {

// How an assignment stores its value.
enum class store_rule : std::uint8_t { plain, aim, shot, ignored };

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
};

std::array<slot_statements, MAX_PROGS> tables;

// The text offset of p in table t; beyond the table when p lies outside.
std::size_t offset_in(const slot_statements& t, const char* p) {
    return reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(t.start);
}

// The record kept for text position p of slot curr_prog, or none. A slot's
// table is dropped whenever its text goes, so it always describes the text.
compact_statement* kept_at(const char* p) {
    slot_statements& t = tables[curr_prog];
    const std::size_t offset = offset_in(t, p);
    if (offset >= t.at.size()) return nullptr;
    const std::uint32_t n = t.at[offset];
    return n != 0 ? &t.all[n - 1] : nullptr;
}

store_rule rule_of(const float* target) {
    const robot& r = robotdata[curr_prog];
    if (arena_owned(target)) return store_rule::ignored;
    if (r.aim != nullptr && target == &r.aim->value) return store_rule::aim;
    if (r.shot != nullptr && target == &r.shot->value) return store_rule::shot;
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
    case store_rule::aim: aim_rule(v); return;
    case store_rule::shot: shot_rule(v); return;
    case store_rule::ignored: return;
    }
}

// The compiled expression `e` run into v, the read position behind it.
bool evaluate(const compiled_ref& e, float* v) {
    const char* end = nullptr;
    if (!run_compiled(e.number, v, &end)) return false;
    prog[curr_prog] = end;
    return true;
}

// IF's target behind THEN, a jump as GOTO makes it. The label last found is
// taken again for the same number; any other number is looked up, and
// reported when unknown, by the text reading of the jump.
void then_jump(compact_statement& c) {
    const char* from = c.kept.then_at;
    float v = 0.0f;
    const bool known = c.then_exp.number != 0 && !c.then_exp.effect && evaluate(c.then_exp, &v);
    if (known && c.then_jump != nullptr && trunc16(v) == c.then_label) {
        prog[curr_prog] = c.then_jump;
        return;
    }
    prog[curr_prog] = from;
    exec_goto();
    if (!known) return;
    c.then_label = trunc16(v);
    c.then_jump = prog[curr_prog];
}

/* IF -> IF exp THEN ( target | statement ); false when the text must read it */
bool run_if(compact_statement& c) {
    float v = 0.0f;
    if (!evaluate(c.exp, &v)) return false;
    if (v == 0.0f) {
        if (c.else_at == nullptr) {
            find_eol();
            c.else_at = prog[curr_prog];
        }
        prog[curr_prog] = c.else_at;
        return true;
    }
    // THEN not read yet: nothing has happened, as the condition has no effect.
    if (c.kept.then_at == nullptr) return false;
    if (c.kept.then_number) {
        then_jump(c);
        return true;
    }
    prog[curr_prog] = c.kept.then_at;
    return true;
}

/* GOTO -> GOTO target and GOSUB -> GOSUB target, to the label found last */
bool run_jump(const compact_statement& c) {
    const int s = curr_prog;
    if (c.kept.kind == GOSUB && gtos[s] >= SUB_NEST - 1) return false;
    float v = 0.0f;
    if (!evaluate(c.exp, &v)) return false;
    if (c.kept.jump == nullptr || trunc16(v) != c.kept.label) return false;
    if (c.kept.kind == GOSUB) gpush(prog[s]);
    prog[s] = c.kept.jump;
    return true;
}

/* NEXT -> NEXT: the loop stays in its place on the stack while it goes on */
bool run_next(compact_statement& c) {
    const int s = curr_prog;
    if (ftos[s] <= 0) return false;
    prog[s] = c.kept.from;
    const for_stack& f = fstack[s][static_cast<std::size_t>(ftos[s] - 1)];
    if (f.var != c.loop_var) {
        c.loop_var = f.var;
        c.loop_rule = rule_of(f.var);
    }
    store_by_rule(c.loop_rule, f.var, static_cast<float>(*f.var + 1.0));
    if (*f.var > f.target)
        --ftos[s];
    else
        prog[s] = f.loc;
    return true;
}

bool run(compact_statement& c) {
    const int s = curr_prog;
    float v = 0.0f;
    switch (c.kept.kind) {
    case VARIABLE:
        if (!evaluate(c.exp, &v)) return false;
        store_by_rule(c.rule, &c.kept.target->value, v);
        return true;
    case IF: return run_if(c);
    case GOTO:
    case GOSUB: return run_jump(c);
    case NEXT: return run_next(c);
    case RETURN:
        if (gtos[s] <= 0) return false;
        prog[s] = c.kept.from;
        greturn();
        return true;
    default: prog[s] = c.kept.from; return true; // END
    }
}

} // namespace

/* ---- Entry points ---------------------------------------------------------- */

const kept_statement* statement_kept_here() {
    const compact_statement* c = kept_at(prog[curr_prog]);
    return c != nullptr ? &c->kept : nullptr;
}

void keep_statement(const char* at, const kept_statement& k) {
    const robot& r = robotdata[curr_prog];
    if (!caches_on() || r.start == nullptr) return;
    slot_statements& t = tables[curr_prog];
    if (t.start != r.start) {
        t = slot_statements{};
        t.start = r.start;
        t.at.assign(static_cast<std::uint16_t>(r.size), 0);
    }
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

bool run_compact() {
    const char* const begin = prog[curr_prog];
    compact_statement* c = kept_at(begin);
    if (c != nullptr && c->kept.kind == COLON) c = kept_at(c->kept.from);
    if (c == nullptr || !c->ready) return false;
    statement_at = c->at;
    if (run(*c)) return true;
    prog[curr_prog] = begin; // the text reading starts where the turn did
    return false;
}

void learn_compact() {
    if (compact_statement* c = kept_at(statement_at)) complete(*c);
}

void forget_statements(int s) {
    tables[s] = slot_statements{};
}

} // namespace tk
