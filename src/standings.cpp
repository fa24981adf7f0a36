// The table of a tournament: per tronk its battles, wins, win rate with a 95%
// Wilson interval, mean place, mean passes survived and errors, ranked by win
// rate; when every battle was a duel, also the cross board of win rates.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "pc.h"
#include "tronk.h"

namespace tk {

namespace {

constexpr double Z95 = 1.959963985; // normal quantile of a two-sided 95% interval
constexpr int DUEL = 2;             // tronks of a duel

// One tronk's record over the battles: a tronk is its name and checksum.
struct standing {
    std::string name;
    int chksum = 0;
    long battles = 0, wins = 0, errors = 0;
    long long places = 0, survived = 0; // sums
};

std::string key_of(const std::string& name, int chksum) {
    return name + "/" + std::to_string(chksum);
}

// Index of the tronk in `board`, added at its end when new.
std::size_t index_of(std::vector<standing>& board, const tronk_summary& t) {
    for (std::size_t i = 0; i < board.size(); ++i)
        if (key_of(board[i].name, board[i].chksum) == key_of(t.name, t.chksum)) return i;
    board.push_back({t.name, t.chksum});
    return board.size() - 1;
}

void count(standing& s, const tronk_summary& t) {
    ++s.battles;
    s.wins += t.won;
    s.errors += t.counts.failed;
    s.places += t.place;
    s.survived += t.survived;
}

double rate(long wins, long battles) {
    return battles > 0 ? static_cast<double>(wins) / static_cast<double>(battles) : 0.0;
}

// The 95% Wilson score interval of `wins` in `battles`.
void wilson(long wins, long battles, double* low, double* high) {
    *low = *high = 0;
    if (battles <= 0) return;
    const double n = static_cast<double>(battles), p = rate(wins, battles), z2 = Z95 * Z95;
    const double centre = (p + z2 / (2 * n)) / (1 + z2 / n);
    const double half = Z95 * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n)) / (1 + z2 / n);
    *low = std::max(0.0, centre - half);
    *high = std::min(1.0, centre + half);
}

// A tronk's name, with its checksum when another tronk of the board has the same name.
std::string shown_name(const std::vector<standing>& board, const standing& s) {
    long same = std::count_if(board.begin(), board.end(),
                              [&](const standing& o) { return o.name == s.name; });
    return same > 1 ? s.name + "#" + std::to_string(s.chksum) : s.name;
}

void print_row(const std::vector<standing>& board, std::size_t rank) {
    const standing& s = board[rank];
    double low = 0, high = 0;
    wilson(s.wins, s.battles, &low, &high);
    const double n = static_cast<double>(std::max(s.battles, 1L));
    pc::printf("%4zu %-16s %7ld %6ld %7.1f%% %6.1f%% - %5.1f%% %10.2f %11.1f %6ld\n", rank + 1,
               shown_name(board, s).c_str(), s.battles, s.wins, 100 * rate(s.wins, s.battles),
               100 * low, 100 * high, static_cast<double>(s.places) / n,
               static_cast<double>(s.survived) / n, s.errors);
}

// wins[row][column] and battles[row][column] of the duels, by rank.
struct cross {
    std::vector<std::vector<long>> wins, battles;
};

cross duels_of(std::vector<standing>& board, const std::vector<battle_summary>& all) {
    const std::size_t n = board.size();
    cross c{std::vector(n, std::vector<long>(n)), std::vector(n, std::vector<long>(n))};
    for (const battle_summary& b : all) {
        const std::size_t x = index_of(board, b.tronks[0]), y = index_of(board, b.tronks[1]);
        ++c.battles[x][y];
        ++c.battles[y][x];
        c.wins[x][y] += b.tronks[0].won;
        c.wins[y][x] += b.tronks[1].won;
    }
    return c;
}

void print_cross(std::vector<standing>& board, const std::vector<battle_summary>& all) {
    const cross c = duels_of(board, all);
    pc::printf("\nWin rate, row against column:\n%-21s", "");
    for (std::size_t j = 0; j < board.size(); ++j)
        pc::printf(" %6zu", j + 1);
    pc::printf("\n");
    for (std::size_t i = 0; i < board.size(); ++i) {
        pc::printf("%4zu %-16s", i + 1, shown_name(board, board[i]).c_str());
        for (std::size_t j = 0; j < board.size(); ++j)
            if (c.battles[i][j] == 0)
                pc::printf(" %6s", "-");
            else
                pc::printf(" %5.1f%%", 100 * rate(c.wins[i][j], c.battles[i][j]));
        pc::printf("\n");
    }
}

bool all_duels(const std::vector<battle_summary>& all, std::size_t tronks) {
    return tronks > DUEL && std::all_of(all.begin(), all.end(), [](const battle_summary& b) {
               return b.tronks.size() == DUEL;
           });
}

} // namespace

/* ---- Entry points ---------------------------------------------------------- */

void print_tournament(const std::vector<battle_summary>& all) {
    std::vector<standing> board;
    for (const battle_summary& b : all)
        for (const tronk_summary& t : b.tronks)
            count(board[index_of(board, t)], t);
    std::stable_sort(board.begin(), board.end(), [](const standing& a, const standing& b) {
        return rate(a.wins, a.battles) > rate(b.wins, b.battles);
    });
    pc::printf("\n%zu battle%s.\n", all.size(), all.size() == 1 ? "" : "s");
    pc::printf("%4s %-16s %7s %6s %8s %16s %10s %11s %6s\n", "Rank", "Tronk", "Battles", "Wins",
               "Win rate", "95% interval", "Mean place", "Mean passes", "Errors");
    for (std::size_t i = 0; i < board.size(); ++i)
        print_row(board, i);
    if (all_duels(all, board.size())) print_cross(board, all);
}

} // namespace tk
