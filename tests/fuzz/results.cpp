// libFuzzer target of the result-line reader: arbitrary bytes as the lines
// of a results file, each read as --merge reads it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tronk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        tk::battle_summary b;
        static_cast<void>(tk::read_result(text.substr(at, end - at), &b));
        at = end + 1;
    }
    return 0;
}
