// Tokenizer, variable lookup, expression evaluator and error reporter.
// Stand-in definitions so the other modules link; the real module follows.
#include "tronk.h"

namespace tk {

const commands table[33] = {};            // keywords, filled in shortly
const char* const e[] = {"syntax error"}; // error message texts

int get_token() {
    return 0;
}
void putback() {}
std::int8_t look_up(char*) {
    return 0;
}
int isdelim(char) {
    return 0;
}
int iswhite(char) {
    return 0;
}
variable* find_var(const char*, char* key) {
    key[0] = '\0';
    return nullptr;
}
void get_exp(float* result) {
    *result = 0.0f;
}
std::int16_t trunc16(double) {
    return 0;
}
void serror(int) {
    throw recovery{curr_prog};
}

} // namespace tk
