// Turns PSF console fonts (version 1 or 2, with a Unicode table) into C++
// arrays of 256 glyphs indexed by PC code page 437 byte, so that the emulated
// PC shows its classic characters. Used at build time:
//   psf2cpp OUT.cpp NAME=FONT.psf [NAME=FONT.psf ...]
// Each NAME becomes `const std::uint8_t NAME[256][height]` in pc::detail.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Unicode code point of every byte of code page 437.
constexpr char32_t cp437[256] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642,
    0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, 0x0020, 0x0021, 0x0022, 0x0023,
    0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F, 0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B,
    0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302, 0x00C7, 0x00FC, 0x00E9, 0x00E2,
    0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566,
    0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0,
    0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A,
    0x207F, 0x00B2, 0x25A0, 0x00A0};

struct Font {
    unsigned width = 0, height = 0, bytes_per_glyph = 0;
    std::vector<std::vector<std::uint8_t>> glyphs;
    std::map<char32_t, std::size_t> glyph_of; // first glyph that shows a code point
};

std::uint32_t le32(const std::vector<std::uint8_t>& d, std::size_t at) {
    if (at + 4 > d.size()) throw std::runtime_error("truncated header");
    return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) |
           (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

void read_glyphs(Font& f, const std::vector<std::uint8_t>& d, std::size_t at, std::size_t count) {
    if (at + count * f.bytes_per_glyph > d.size()) throw std::runtime_error("truncated glyphs");
    for (std::size_t i = 0; i < count; ++i) {
        auto first = d.begin() + static_cast<long>(at + i * f.bytes_per_glyph);
        f.glyphs.emplace_back(first, first + f.bytes_per_glyph);
    }
}

void note(Font& f, std::size_t glyph, char32_t cp) {
    f.glyph_of.emplace(cp, glyph);
}

// Version 1: 16-bit code points per glyph, 0xFFFE starts a sequence (skipped),
// 0xFFFF ends the glyph's entry.
void parse_psf1(Font& f, const std::vector<std::uint8_t>& d) {
    unsigned mode = d[2];
    f.width = 8;
    f.height = f.bytes_per_glyph = d[3];
    std::size_t count = (mode & 1) ? 512 : 256;
    read_glyphs(f, d, 4, count);
    if (!(mode & 2)) throw std::runtime_error("no Unicode table");
    std::size_t at = 4 + count * f.bytes_per_glyph;
    for (std::size_t g = 0; g < count && at + 1 < d.size(); ++g) {
        bool in_sequence = false;
        for (; at + 1 < d.size(); at += 2) {
            unsigned u = d[at] | (d[at + 1] << 8);
            if (u == 0xFFFF) break;
            if (u == 0xFFFE) in_sequence = true;
            if (!in_sequence) note(f, g, u);
        }
        at += 2;
    }
}

// Decodes one UTF-8 sequence at d[at], advancing `at`.
char32_t utf8(const std::vector<std::uint8_t>& d, std::size_t& at) {
    unsigned b = d[at++];
    int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    char32_t cp = more ? b & (0x3F >> more) : b;
    for (; more > 0 && at < d.size(); --more)
        cp = (cp << 6) | (d[at++] & 0x3F);
    return cp;
}

// Version 2: UTF-8 per glyph, 0xFE starts a sequence, 0xFF ends the entry.
void parse_psf2(Font& f, const std::vector<std::uint8_t>& d) {
    std::uint32_t header = le32(d, 8), flags = le32(d, 12), count = le32(d, 16);
    f.bytes_per_glyph = le32(d, 20);
    f.height = le32(d, 24);
    f.width = le32(d, 28);
    read_glyphs(f, d, header, count);
    if (!(flags & 1)) throw std::runtime_error("no Unicode table");
    std::size_t at = header + std::size_t{count} * f.bytes_per_glyph;
    for (std::size_t g = 0; g < count && at < d.size(); ++g) {
        bool in_sequence = false;
        while (at < d.size() && d[at] != 0xFF) {
            if (d[at] == 0xFE) {
                in_sequence = true;
                ++at;
                continue;
            }
            char32_t cp = utf8(d, at);
            if (!in_sequence) note(f, g, cp);
        }
        ++at;
    }
}

Font load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(in)), {});
    Font f;
    if (d.size() >= 4 && d[0] == 0x36 && d[1] == 0x04)
        parse_psf1(f, d);
    else if (d.size() >= 32 && d[0] == 0x72 && d[1] == 0xB5 && d[2] == 0x4A && d[3] == 0x86)
        parse_psf2(f, d);
    else
        throw std::runtime_error(path + " is not a PSF font");
    if (f.width != 8) throw std::runtime_error(path + ": glyphs are not 8 pixels wide");
    return f;
}

// Glyph rows for one code page byte: the font's glyph for its code point;
// bytes whose character the font lacks stay blank (printable ASCII must exist).
std::vector<std::uint8_t> glyph_for(const Font& f, unsigned byte) {
    auto it = f.glyph_of.find(cp437[byte]);
    if (it != f.glyph_of.end() && byte != 0) return f.glyphs[it->second];
    if (byte >= 0x20 && byte < 0x7F)
        throw std::runtime_error("font lacks the character " + std::to_string(byte));
    return std::vector<std::uint8_t>(f.bytes_per_glyph, 0);
}

void emit(std::FILE* out, const std::string& name, const Font& f) {
    std::fprintf(out, "extern const std::uint8_t %s[256][%u];\n", name.c_str(), f.height);
    std::fprintf(out, "const std::uint8_t %s[256][%u] = {\n", name.c_str(), f.height);
    for (unsigned b = 0; b < 256; ++b) {
        std::fprintf(out, "    {");
        for (std::uint8_t row : glyph_for(f, b))
            std::fprintf(out, "0x%02X,", row);
        std::fprintf(out, "}, // 0x%02X\n", b);
    }
    std::fprintf(out, "};\n\n");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUT.cpp NAME=FONT.psf ...\n", argv[0]);
        return 2;
    }
    try {
        std::FILE* out = std::fopen(argv[1], "w");
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[1]);
        std::fprintf(out, "// Generated by psf2cpp from the console fonts; do not edit.\n"
                          "#include <cstdint>\n\nnamespace pc::detail {\n\n");
        for (int i = 2; i < argc; ++i) {
            std::string arg = argv[i];
            auto eq = arg.find('=');
            if (eq == std::string::npos) throw std::runtime_error("expected NAME=FONT.psf: " + arg);
            emit(out, arg.substr(0, eq), load(arg.substr(eq + 1)));
        }
        std::fprintf(out, "} // namespace pc::detail\n");
        if (std::fclose(out) != 0) throw std::runtime_error("write failed");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "psf2cpp: %s\n", e.what());
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
