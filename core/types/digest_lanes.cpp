// MD5 of several messages side by side. One message's MD5 is a single dependency chain, so a core hashing one
// file leaves most of its execution units idle; the vector units run the same chain for 8 (AVX2) or 16
// (AVX-512) messages at once, one per 32-bit lane, at close to the speed of one. Each call transposes the
// lanes' blocks so that vector register j holds word j of every lane's block, runs the 64 steps on whole
// registers, and adds the result into each lane's state.

#include "core/types/digest.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CORVIDA_MD5_VECTOR_LANES 1
// GCC 12's AVX-512 headers start some operations from a deliberately undefined register, which its own
// uninitialised-use check then reports wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

namespace {

// The step constants and rotations of RFC 1321, and which message word each step reads.
// clang-format off
constexpr uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// clang-format on

constexpr int md5_rotation(int step)
{
    constexpr int r[4][4] = { { 7, 12, 17, 22 }, { 5, 9, 14, 20 }, { 4, 11, 16, 23 }, { 6, 10, 15, 21 } };
    return r[step / 16][step % 4];
}

constexpr int md5_word(int step)
{
    switch (step / 16) {
    case 0:
        return step;
    case 1:
        return (1 + 5 * step) % 16;
    case 2:
        return (5 + 3 * step) % 16;
    default:
        return (7 * step) % 16;
    }
}

// Where the lanes beyond a call's count read from: they are hashed and thrown away.
alignas(64) constexpr uint8_t idle_lane_block[64] = {};

std::atomic<size_t> g_forced_width { 0 };

size_t detected_width()
{
#ifdef CORVIDA_MD5_VECTOR_LANES
    static const size_t width = __builtin_cpu_supports("avx512f") ? 16 : __builtin_cpu_supports("avx2") ? 8 : 1;
    return width;
#else
    return 1;
#endif
}

void add_bits(md5_context& context, size_t blocks)
{
    uint64_t bits = (uint64_t(context.bit_count[1]) << 32) | context.bit_count[0];
    bits += uint64_t(blocks) << 9;
    context.bit_count[0] = static_cast<uint32_t>(bits);
    context.bit_count[1] = static_cast<uint32_t>(bits >> 32);
}

#ifdef CORVIDA_MD5_VECTOR_LANES

#define MD5_AVX512 __attribute__((target("avx512f")))
#define MD5_AVX2 __attribute__((target("avx2")))

// ---- AVX-512: sixteen lanes ----

template <int Step> MD5_AVX512 inline void step16(__m512i& a, __m512i& b, __m512i& c, __m512i& d, const __m512i* w)
{
    // The round function as one three-input logic operation; its table byte is indexed by (b c d) as bits 2 1 0.
    constexpr int table = Step < 16 ? 0xCA : Step < 32 ? 0xE4 : Step < 48 ? 0x96 : 0x39;
    const __m512i sum
        = _mm512_add_epi32(_mm512_add_epi32(a, w[md5_word(Step)]), _mm512_set1_epi32(static_cast<int>(md5_k[Step])));
    const __m512i f = _mm512_ternarylogic_epi32(b, c, d, table);
    const __m512i rotated = _mm512_rol_epi32(_mm512_add_epi32(sum, f), md5_rotation(Step));
    a = d;
    d = c;
    c = b;
    b = _mm512_add_epi32(b, rotated);
}

template <int... Steps>
MD5_AVX512 inline void steps16(
    __m512i& a, __m512i& b, __m512i& c, __m512i& d, const __m512i* w, std::integer_sequence<int, Steps...>)
{
    (step16<Steps>(a, b, c, d, w), ...);
}

// w[j] = word j of each of the sixteen blocks r[0..15].
MD5_AVX512 inline void transpose16(const __m512i r[16], __m512i w[16])
{
    __m512i t[16], u[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    // u[4g + m] holds, in its 128-bit part k, word 4k + m of blocks 4g .. 4g + 3.
    for (int g = 0; g < 4; ++g) {
        const __m512i* s = t + 4 * g;
        u[4 * g + 0] = _mm512_unpacklo_epi64(s[0], s[2]);
        u[4 * g + 1] = _mm512_unpackhi_epi64(s[0], s[2]);
        u[4 * g + 2] = _mm512_unpacklo_epi64(s[1], s[3]);
        u[4 * g + 3] = _mm512_unpackhi_epi64(s[1], s[3]);
    }
    for (int m = 0; m < 4; ++m) {
        const __m512i low01 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x44);
        const __m512i high01 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xEE);
        const __m512i low23 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x44);
        const __m512i high23 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xEE);
        w[m] = _mm512_shuffle_i32x4(low01, low23, 0x88);
        w[4 + m] = _mm512_shuffle_i32x4(low01, low23, 0xDD);
        w[8 + m] = _mm512_shuffle_i32x4(high01, high23, 0x88);
        w[12 + m] = _mm512_shuffle_i32x4(high01, high23, 0xDD);
    }
}

MD5_AVX512 void lanes16(md5_context* const contexts[], const uint8_t* const data[], size_t count, size_t blocks)
{
    alignas(64) uint32_t s[4][16];
    const uint8_t* p[16];
    for (size_t i = 0; i < 16; ++i) {
        for (int j = 0; j < 4; ++j)
            s[j][i] = i < count ? contexts[i]->state[j] : 0;
        p[i] = i < count ? data[i] : idle_lane_block;
    }
    const size_t step_bytes[2] = { 0, 64 };
    __m512i a = _mm512_load_si512(s[0]), b = _mm512_load_si512(s[1]);
    __m512i c = _mm512_load_si512(s[2]), d = _mm512_load_si512(s[3]);
    for (size_t n = 0; n < blocks; ++n) {
        __m512i r[16], w[16];
        for (size_t i = 0; i < 16; ++i) {
            r[i] = _mm512_loadu_si512(p[i]);
            p[i] += step_bytes[i < count];
        }
        transpose16(r, w);
        const __m512i aa = a, bb = b, cc = c, dd = d;
        steps16(a, b, c, d, w, std::make_integer_sequence<int, 64> {});
        a = _mm512_add_epi32(a, aa);
        b = _mm512_add_epi32(b, bb);
        c = _mm512_add_epi32(c, cc);
        d = _mm512_add_epi32(d, dd);
    }
    _mm512_store_si512(s[0], a);
    _mm512_store_si512(s[1], b);
    _mm512_store_si512(s[2], c);
    _mm512_store_si512(s[3], d);
    for (size_t i = 0; i < count; ++i)
        for (int j = 0; j < 4; ++j)
            contexts[i]->state[j] = s[j][i];
}

// ---- AVX2: eight lanes ----

MD5_AVX2 inline __m256i rotl8(__m256i x, int s)
{
    return _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - s));
}

template <int Step> MD5_AVX2 inline void step8(__m256i& a, __m256i& b, __m256i& c, __m256i& d, const __m256i* w)
{
    const __m256i sum
        = _mm256_add_epi32(_mm256_add_epi32(a, w[md5_word(Step)]), _mm256_set1_epi32(static_cast<int>(md5_k[Step])));
    __m256i f;
    if constexpr (Step < 16)
        f = _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
    else if constexpr (Step < 32)
        f = _mm256_or_si256(_mm256_and_si256(b, d), _mm256_andnot_si256(d, c));
    else if constexpr (Step < 48)
        f = _mm256_xor_si256(_mm256_xor_si256(b, c), d);
    else
        f = _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
    const __m256i rotated = rotl8(_mm256_add_epi32(sum, f), md5_rotation(Step));
    a = d;
    d = c;
    c = b;
    b = _mm256_add_epi32(b, rotated);
}

template <int... Steps>
MD5_AVX2 inline void steps8(
    __m256i& a, __m256i& b, __m256i& c, __m256i& d, const __m256i* w, std::integer_sequence<int, Steps...>)
{
    (step8<Steps>(a, b, c, d, w), ...);
}

// w[j] = word j of each of the eight half blocks r[0..7] (words 0 to 7 of a block, or 8 to 15).
MD5_AVX2 inline void transpose8(const __m256i r[8], __m256i w[8])
{
    __m256i t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (int g = 0; g < 2; ++g) {
        const __m256i* s = t + 4 * g;
        u[4 * g + 0] = _mm256_unpacklo_epi64(s[0], s[2]);
        u[4 * g + 1] = _mm256_unpackhi_epi64(s[0], s[2]);
        u[4 * g + 2] = _mm256_unpacklo_epi64(s[1], s[3]);
        u[4 * g + 3] = _mm256_unpackhi_epi64(s[1], s[3]);
    }
    for (int m = 0; m < 4; ++m) {
        w[m] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x20);
        w[4 + m] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x31);
    }
}

MD5_AVX2 void lanes8(md5_context* const contexts[], const uint8_t* const data[], size_t count, size_t blocks)
{
    alignas(32) uint32_t s[4][8];
    const uint8_t* p[8];
    for (size_t i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j)
            s[j][i] = i < count ? contexts[i]->state[j] : 0;
        p[i] = i < count ? data[i] : idle_lane_block;
    }
    const size_t step_bytes[2] = { 0, 64 };
    __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(s[0]));
    __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(s[1]));
    __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(s[2]));
    __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i*>(s[3]));
    for (size_t n = 0; n < blocks; ++n) {
        __m256i r[8], w[16];
        for (int half = 0; half < 2; ++half) {
            for (size_t i = 0; i < 8; ++i)
                r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[i] + 32 * half));
            transpose8(r, w + 8 * half);
        }
        for (size_t i = 0; i < 8; ++i)
            p[i] += step_bytes[i < count];
        const __m256i aa = a, bb = b, cc = c, dd = d;
        steps8(a, b, c, d, w, std::make_integer_sequence<int, 64> {});
        a = _mm256_add_epi32(a, aa);
        b = _mm256_add_epi32(b, bb);
        c = _mm256_add_epi32(c, cc);
        d = _mm256_add_epi32(d, dd);
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(s[0]), a);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s[1]), b);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s[2]), c);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s[3]), d);
    for (size_t i = 0; i < count; ++i)
        for (int j = 0; j < 4; ++j)
            contexts[i]->state[j] = s[j][i];
}

#endif // CORVIDA_MD5_VECTOR_LANES

} // namespace

size_t md5_lane_width()
{
    const size_t forced = g_forced_width.load(std::memory_order_relaxed);
    const size_t detected = detected_width();
    return forced != 0 && forced < detected ? forced : detected;
}

void md5_force_lane_width(size_t width) { g_forced_width.store(width, std::memory_order_relaxed); }

std::vector<size_t> md5_lane_widths()
{
    std::vector<size_t> widths { 1 };
    for (const size_t width : { size_t { 8 }, size_t { 16 } })
        if (width <= detected_width())
            widths.push_back(width);
    return widths;
}

void md5_update_lanes(md5_context* const contexts[], const uint8_t* const data[], size_t count, size_t blocks)
{
    if (blocks == 0)
        return;
    const size_t width = md5_lane_width();
    using lanes_function = void (*)(md5_context* const[], const uint8_t* const[], size_t, size_t);
    lanes_function vector = nullptr;
#ifdef CORVIDA_MD5_VECTOR_LANES
    vector = width == 16 ? &lanes16 : width == 8 ? &lanes8 : nullptr;
#endif
    for (size_t first = 0; first < count; first += width) {
        const size_t n = std::min(width, count - first);
        // One lane alone runs no faster in a vector register than on its own.
        if (n > 1 && vector) {
            vector(contexts + first, data + first, n, blocks);
            for (size_t i = first; i < first + n; ++i)
                add_bits(*contexts[i], blocks);
            continue;
        }
        for (size_t i = first; i < first + n; ++i)
            md5_update(*contexts[i], data[i], blocks * 64);
    }
}
