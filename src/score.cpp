// The score table: stand-in until the file handling lands.
#include "tronk.h"

namespace tk {

std::array<std::array<char, SCORE_WIDTH>, SCORE_LINES> scorebuf{}; // the table
const char* scorename = "tkscore";                                 // file of the table

std::int16_t calc_chksum(const char* text, std::uint16_t length) {
    unsigned sum = 0;
    for (std::uint16_t i = 0; i < length; ++i)
        sum += static_cast<unsigned char>(text[i]);
    return static_cast<std::int16_t>(sum % 256);
}

void read_scores() {}
void get_score(std::int16_t) {}
void update_score() {}
int cmp(const char*, const char*) {
    return 1;
}
int sortcmp(const void*, const void*) {
    return 0;
}

} // namespace tk
