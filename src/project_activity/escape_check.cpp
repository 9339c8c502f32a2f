#include "project_activity/escape_check.hpp"

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace project_activity {

namespace {

// Escapes JSON allows after a backslash ("u" is handled apart).
constexpr bool simple_escape(unsigned char c) {
    return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
}

bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// A \u escape the full parse accepts for certain: four hex digits, not half of a surrogate pair.
bool plain_unicode_escape(std::string_view line, std::size_t u) {
    if (u + 4 >= line.size()) return false;
    for (std::size_t k = 1; k <= 4; ++k)
        if (!is_hex(static_cast<unsigned char>(line[u + k]))) return false;
    const char a = static_cast<char>(line[u + 1] | 0x20), b = static_cast<char>(line[u + 2] | 0x20);
    return !(a == 'd' && b >= '8');
}

bool escaped_char_ok(std::string_view line, std::size_t k) {
    if (k >= line.size()) return false;
    const auto c = static_cast<unsigned char>(line[k]);
    return simple_escape(c) || (c == 'u' && plain_unicode_escape(line, k));
}

// Block loops check the whole blocks of 64 of a line and tell where the rest starts.
struct BlockScan {
    std::size_t end = 0;
    std::uint64_t carry = 0;  // the rest starts escaped
    bool ok = false;
};

// The part after the blocks, byte by byte; `pending`: it starts escaped.
bool escapes_ok_from(std::string_view line, std::size_t i, bool pending) {
    for (; i < line.size(); ++i) {
        if (pending) {
            if (!escaped_char_ok(line, i)) return false;
            pending = false;
        } else if (line[i] == '\\') {
            pending = true;
        }
    }
    return !pending;
}

bool finish(std::string_view line, const BlockScan& blocks) {
    return blocks.ok && escapes_ok_from(line, blocks.end, blocks.carry != 0);
}

#if defined(__SSE2__) || defined(__aarch64__)
// Of a block of 64 characters with backslashes `bs`: the characters an odd run of backslashes
// escapes. `carry` tells that the block starts escaped, and is set for the next block.
inline std::uint64_t escaped_in_block(std::uint64_t bs, std::uint64_t& carry) {
    constexpr std::uint64_t kEven = 0x5555555555555555ULL;
    bs &= ~carry;
    const std::uint64_t follows = bs << 1 | carry;
    const std::uint64_t odd_starts = bs & ~kEven & ~follows;
    std::uint64_t even_runs;
    carry = __builtin_add_overflow(odd_starts, bs, &even_runs) ? 1 : 0;
    return (kEven ^ (even_runs << 1)) & follows;
}

// The escaped characters of the block at `i` that are not a whole escape by themselves.
inline bool other_escapes_ok(std::string_view line, std::size_t i, std::uint64_t odd) {
    for (; odd; odd &= odd - 1)
        if (!escaped_char_ok(line, i + static_cast<std::size_t>(__builtin_ctzll(odd)))) return false;
    return true;
}
#endif

#if defined(__SSE2__)
std::uint64_t mask16(__m128i v) { return static_cast<std::uint32_t>(_mm_movemask_epi8(v)); }

__m128i simple_escape16(__m128i x) {
    auto eq = [&](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
    return _mm_or_si128(_mm_or_si128(_mm_or_si128(eq('"'), eq('\\')), _mm_or_si128(eq('/'), eq('b'))),
                        _mm_or_si128(_mm_or_si128(eq('f'), eq('n')), _mm_or_si128(eq('r'), eq('t'))));
}

BlockScan escape_blocks_sse2(std::string_view line) {
    const char* p = line.data();
    const __m128i backslash = _mm_set1_epi8('\\');
    std::uint64_t carry = 0;
    std::size_t i = 0;
    for (; i + 64 <= line.size(); i += 64) {
        __m128i x[4];
        std::uint64_t bs = 0;
        for (int k = 0; k < 4; ++k) {
            x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16 * k));
            bs |= mask16(_mm_cmpeq_epi8(x[k], backslash)) << (16 * k);
        }
        if (!bs && !carry) continue;
        const std::uint64_t escaped = escaped_in_block(bs, carry);
        if (!escaped) continue;
        std::uint64_t simple = 0;
        for (int k = 0; k < 4; ++k) simple |= mask16(simple_escape16(x[k])) << (16 * k);
        if (!other_escapes_ok(line, i, escaped & ~simple)) return {};
    }
    return {i, carry, true};
}

// The characters " \\ / b f n r t, found by their two nibbles: each high nibble has a bit, and
// each low nibble the bits of the high nibbles it forms one of them with. Four copies, one per
// 16-byte lane of a shuffle.
constexpr std::array<std::uint8_t, 64> lane_copies(std::array<std::uint8_t, 16> lane) {
    std::array<std::uint8_t, 64> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = lane[i % 16];
    return out;
}
constexpr auto kSimpleEscapeLo =
    lane_copies({0, 0, 0b1101, 0, 0b1000, 0, 0b0100, 0, 0, 0, 0, 0, 0b0010, 0, 0b0100, 0b0001});
constexpr auto kSimpleEscapeHi = lane_copies({0, 0, 0b0001, 0, 0, 0b0010, 0b0100, 0b1000, 0, 0, 0, 0, 0, 0, 0, 0});

// The bit arithmetic is kept in general registers (bmi): mask registers are slow at it.
__attribute__((target("avx512bw,bmi"))) BlockScan escape_blocks_avx512(std::string_view line) {
    const char* p = line.data();
    std::uint64_t carry = 0;
    std::size_t i = 0;
    for (; i + 64 <= line.size(); i += 64) {
        const __m512i x = _mm512_loadu_si512(p + i);
        std::uint64_t bs = _cvtmask64_u64(_mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('\\')));
        if (!bs && !carry) continue;
        asm("" : "+r"(bs));
        const std::uint64_t escaped = escaped_in_block(bs, carry);
        if (!escaped) continue;
        const __m512i lo_bits = _mm512_loadu_si512(kSimpleEscapeLo.data());
        const __m512i hi_bits = _mm512_loadu_si512(kSimpleEscapeHi.data());
        const __m512i nibble = _mm512_set1_epi8(0x0f);
        const __m512i lo = _mm512_shuffle_epi8(lo_bits, _mm512_and_si512(x, nibble));
        const __m512i hi = _mm512_shuffle_epi8(hi_bits, _mm512_and_si512(_mm512_srli_epi16(x, 4), nibble));
        const std::uint64_t simple = _cvtmask64_u64(_mm512_test_epi8_mask(lo, hi));
        if (!other_escapes_ok(line, i, escaped & ~simple)) return {};
    }
    return {i, carry, true};
}

bool has_avx512() { return __builtin_cpu_supports("avx512bw"); }
#elif defined(__aarch64__)
// NEON has no movemask: each compare lane keeps its bit of 1..0x80, and three rounds of pairwise
// adds gather the four vectors' 64 bits in byte order.
std::uint64_t mask64(const uint8x16_t (&m)[4]) {
    const uint8x16_t bits = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    uint8x16_t a = vpaddq_u8(vandq_u8(m[0], bits), vandq_u8(m[1], bits));
    uint8x16_t b = vpaddq_u8(vandq_u8(m[2], bits), vandq_u8(m[3], bits));
    a = vpaddq_u8(a, b);
    a = vpaddq_u8(a, a);
    return vgetq_lane_u64(vreinterpretq_u64_u8(a), 0);
}

uint8x16_t simple_escape16(uint8x16_t x) {
    auto eq = [&](char c) { return vceqq_u8(x, vdupq_n_u8(static_cast<std::uint8_t>(c))); };
    return vorrq_u8(vorrq_u8(vorrq_u8(eq('"'), eq('\\')), vorrq_u8(eq('/'), eq('b'))),
                    vorrq_u8(vorrq_u8(eq('f'), eq('n')), vorrq_u8(eq('r'), eq('t'))));
}

BlockScan escape_blocks_neon(std::string_view line) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(line.data());
    const uint8x16_t backslash = vdupq_n_u8('\\');
    std::uint64_t carry = 0;
    std::size_t i = 0;
    for (; i + 64 <= line.size(); i += 64) {
        uint8x16_t x[4], m[4];
        for (int k = 0; k < 4; ++k) {
            x[k] = vld1q_u8(p + i + 16 * k);
            m[k] = vceqq_u8(x[k], backslash);
        }
        const std::uint64_t bs = mask64(m);
        if (!bs && !carry) continue;
        const std::uint64_t escaped = escaped_in_block(bs, carry);
        if (!escaped) continue;
        for (int k = 0; k < 4; ++k) m[k] = simple_escape16(x[k]);
        if (!other_escapes_ok(line, i, escaped & ~mask64(m))) return {};
    }
    return {i, carry, true};
}
#endif

}  // namespace

std::vector<EscapeKernel> available_escape_kernels() {
    std::vector<EscapeKernel> out{EscapeKernel::Bytes};
#if defined(__SSE2__)
    out.push_back(EscapeKernel::Sse2);
    if (has_avx512()) out.push_back(EscapeKernel::Avx512);
#elif defined(__aarch64__)
    out.push_back(EscapeKernel::Neon);
#endif
    return out;
}

bool escapes_ok(std::string_view line, EscapeKernel kernel) {
    switch (kernel) {
#if defined(__SSE2__)
        case EscapeKernel::Sse2: return finish(line, escape_blocks_sse2(line));
        case EscapeKernel::Avx512: return finish(line, escape_blocks_avx512(line));
#elif defined(__aarch64__)
        case EscapeKernel::Neon: return finish(line, escape_blocks_neon(line));
#endif
        default: return escapes_ok_from(line, 0, false);
    }
}

bool escapes_ok(std::string_view line) {
#if defined(__SSE2__)
    return finish(line, has_avx512() ? escape_blocks_avx512(line) : escape_blocks_sse2(line));
#elif defined(__aarch64__)
    return finish(line, escape_blocks_neon(line));
#else
    return escapes_ok_from(line, 0, false);
#endif
}

}  // namespace project_activity
