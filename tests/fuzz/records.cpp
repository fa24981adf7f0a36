// libFuzzer target of the record reader: arbitrary bytes as the file that
// --replay reads, through the game's own reader (depth, lengths, numbers).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "tronk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/tk-fuzz-record-" + std::to_string(getpid());
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    tk::run_options o;
    o.replay = path;
    static_cast<void>(tk::open_replay(o));
    std::remove(path.c_str());
    return 0;
}
