#include "tronk.h"

int main(int argc, char** argv) {
    return tk::run_game(argc, argv);
}
