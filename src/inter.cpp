// Battle driver and the statement half of the interpreter (stand-in).
#include "tronk.h"

namespace tk {

std::array<const char*, MAX_PROGS> prog{};
std::array<std::array<char, TOKEN_LEN>, MAX_PROGS> token{};
std::array<std::int8_t, MAX_PROGS> token_type{};
std::array<std::int8_t, MAX_PROGS> tok{};
std::array<std::int8_t, MAX_PROGS> running{};
std::array<std::int16_t, MAX_PROGS> ftos{};
std::array<std::array<for_stack, FOR_NEST>, MAX_PROGS> fstack{};
std::array<std::int16_t, MAX_PROGS> gtos{};
std::array<std::array<const char*, SUB_NEST>, MAX_PROGS> gstack{};
std::array<std::array<label, LABELS>, MAX_PROGS> label_table{};
std::array<variable*, MAX_PROGS> variables{};
std::array<variable*, MAX_PROGS> var_tail{};

std::int16_t curr_prog = 0;
std::int16_t no_of_progs = 0;
std::int8_t progs_running = 0;
std::int8_t soundstatus = 1;
std::int8_t pausestatus = 1;
std::int8_t lastkey = 0;
std::int16_t end_number = 1;
std::int32_t duration = 300;
float systime = 0.0f;
std::int32_t strt_time = 0;
bool game_clock = false;

int run_game(int, char**) {
    return 0;
}
void pause(std::int16_t) {}
int load_program(char*, int, std::uint16_t) {
    return 0;
}
variable* create_var(const char* s) {
    auto* v = new variable{};
    for (int i = 0; i < 4 && s[i]; ++i)
        v->name[i] = s[i];
    if (!variables[curr_prog])
        variables[curr_prog] = v;
    else
        var_tail[curr_prog]->next = v;
    var_tail[curr_prog] = v;
    return v;
}
void battle() {}
void scan_labels() {}
void find_eol() {}
std::int16_t get_next_label(const char*) {
    return 0;
}
const char* find_label(const char*) {
    return nullptr;
}
void exec_goto() {}
void exec_if() {}
void exec_for() {}
void next() {}
void fpush(for_stack) {}
for_stack fpop() {
    return {};
}
void gosub() {}
void greturn() {}
void gpush(const char*) {}
const char* gpop() {
    return nullptr;
}
void assignment() {}
void print() {}
void input() {}
int locate() {
    return 0;
}
int repair() {
    return 0;
}

} // namespace tk
