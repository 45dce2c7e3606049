// CRC-32C; see crc32c.hpp. With SSE 4.2 three independent `crc32`
// instruction streams run over three blocks at once (the instruction's
// latency is three times its throughput) and are joined by table-driven
// shifts; elsewhere a slicing-by-8 table loop. The combination is
// multiplication by x^(8n) modulo the polynomial, bits reflected, as zlib
// does it for its own CRC.

#include "upload/crc32c.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <nmmintrin.h>
#define OSTREL_CRC32C_SSE42 1
#endif

namespace ostrel::stowage {

namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u;  // reflected

// a * b modulo the polynomial; x^0 is the top bit. `a` is not zero.
std::uint32_t multiply(std::uint32_t a, std::uint32_t b) {
    std::uint32_t m = 1u << 31, product = 0;
    for (;;) {
        if (a & m) {
            product ^= b;
            if ((a & (m - 1)) == 0) break;
        }
        m >>= 1;
        b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

// x^(2^k) for k up to 3 + 64: enough for any byte count.
const std::array<std::uint32_t, 68>& powers_of_two() {
    static const std::array<std::uint32_t, 68> table = [] {
        std::array<std::uint32_t, 68> t{};
        t[0] = 1u << 30;  // x^1
        for (std::size_t k = 1; k < t.size(); ++k) t[k] = multiply(t[k - 1], t[k - 1]);
        return t;
    }();
    return table;
}

// x^(8n): what n zero bytes do to a register.
std::uint32_t shift_of(std::uint64_t n) {
    const auto& x2n = powers_of_two();
    std::uint32_t p = 1u << 31;  // x^0
    for (std::size_t k = 3; n; n >>= 1, ++k)
        if (n & 1) p = multiply(x2n[k], p);
    return p;
}

using ByteTables = std::array<std::array<std::uint32_t, 256>, 8>;

// Slicing-by-8: table k gives a byte's effect k bytes further on.
const ByteTables& byte_tables() {
    static const ByteTables tables = [] {
        ByteTables t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
            t[0][i] = c;
        }
        for (std::uint32_t i = 0; i < 256; ++i)
            for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        return t;
    }();
    return tables;
}

// The register after `p[0, n)`, without the conditioning.
std::uint32_t software(std::uint32_t reg, const unsigned char* p, std::size_t n) {
    const ByteTables& t = byte_tables();
    for (; n >= 8; n -= 8, p += 8) {
        std::uint32_t low = reg ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                   std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
        reg = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^
              t[4][low >> 24] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n; --n, ++p) reg = (reg >> 8) ^ t[0][(reg ^ *p) & 0xFF];
    return reg;
}

#ifdef OSTREL_CRC32C_SSE42

// A register moved past `bytes` zero bytes, one table per register byte.
struct Shift {
    std::array<std::array<std::uint32_t, 256>, 4> table{};
    explicit Shift(std::uint64_t bytes) {
        std::uint32_t op = shift_of(bytes);
        for (std::uint32_t b = 0; b < 256; ++b)
            for (int k = 0; k < 4; ++k) table[k][b] = multiply(op, b << (8 * k));
    }
    std::uint32_t operator()(std::uint32_t reg) const {
        return table[0][reg & 0xFF] ^ table[1][(reg >> 8) & 0xFF] ^
               table[2][(reg >> 16) & 0xFF] ^ table[3][reg >> 24];
    }
};

constexpr std::size_t kLong = 8192, kShort = 256;

__attribute__((target("sse4.2"))) std::uint64_t word_step(std::uint64_t reg,
                                                           const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return _mm_crc32_u64(reg, word);
}

// Three blocks of `block` bytes at once; returns the bytes consumed.
__attribute__((target("sse4.2"))) std::size_t three_way(std::uint64_t& reg,
                                                         const unsigned char*& p, std::size_t n,
                                                         std::size_t block, const Shift& shift) {
    std::size_t done = 0;
    for (; n - done >= 3 * block; done += 3 * block, p += 3 * block) {
        std::uint64_t a = reg, b = 0, c = 0;
        for (std::size_t i = 0; i < block; i += 8) {
            a = word_step(a, p + i);
            b = word_step(b, p + block + i);
            c = word_step(c, p + 2 * block + i);
        }
        reg = shift(shift(static_cast<std::uint32_t>(a)) ^ static_cast<std::uint32_t>(b)) ^
              static_cast<std::uint32_t>(c);
    }
    return done;
}

__attribute__((target("sse4.2"))) std::uint32_t hardware(std::uint32_t reg32,
                                                         const unsigned char* p, std::size_t n) {
    static const Shift long_shift(kLong), short_shift(kShort);
    std::uint64_t reg = reg32;
    for (; n && (reinterpret_cast<std::uintptr_t>(p) & 7); --n, ++p) reg = _mm_crc32_u8(reg, *p);
    n -= three_way(reg, p, n, kLong, long_shift);
    n -= three_way(reg, p, n, kShort, short_shift);
    for (; n >= 8; n -= 8, p += 8) reg = word_step(reg, p);
    for (; n; --n, ++p) reg = _mm_crc32_u8(reg, *p);
    return static_cast<std::uint32_t>(reg);
}

bool has_sse42() {
    static const bool has = __builtin_cpu_supports("sse4.2");
    return has;
}

#endif

}  // namespace

std::uint32_t crc32c(std::uint32_t crc, const char* data, std::size_t n) {
    auto* p = reinterpret_cast<const unsigned char*>(data);
#ifdef OSTREL_CRC32C_SSE42
    if (has_sse42()) return ~hardware(~crc, p, n);
#endif
    return ~software(~crc, p, n);
}

std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) {
    return multiply(shift_of(length_b), crc_a) ^ crc_b;
}

std::uint32_t copy_crc32c(const SpanList& bytes, Py_ssize_t from, Py_ssize_t n, char* out,
                          std::uint32_t crc) {
    constexpr Py_ssize_t kPiece = 128 << 10;  // well inside a core's own cache
    for (Py_ssize_t done = 0; done < n; done += kPiece) {
        Py_ssize_t step = std::min(kPiece, n - done);
        bytes.copy(from + done, step, out + done);
        crc = crc32c(crc, out + done, static_cast<std::size_t>(step));
    }
    return crc;
}

}  // namespace ostrel::stowage
