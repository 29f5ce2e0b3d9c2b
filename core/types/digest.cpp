/*
 * Computes MD5 and SHA-256 digests in portable scalar code, either piece by piece through a
 * context or in one call. A context goes through init, then updates with pieces of whatever size,
 * then final; it needs init again before it takes another message. Each update first completes a
 * block left partly filled, then compresses whole blocks from the caller's memory and keeps the
 * tail for the next call. Both finals append 0x80, zeros and the message length in bits as 64
 * bits, but MD5 reads and writes its words low byte first and SHA-256 high byte first. Changing
 * state lives in the context or on the stack, and the static data is constant.
 */
#include "core/types/digest.h"

#include <bit>
#include <cstring>

namespace {

// Goes through memcpy because p may have any alignment: callers' buffers are read in place, and a
// cast to uint32_t* would break the alignment and aliasing rules.
inline uint32_t load_le32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    return v;
}

// Puts the low byte first on either kind of host: 0x67452301 is stored as 01 23 45 67.
inline void store_le32(uint8_t* p, uint32_t v)
{
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// SHA-256 takes the first byte as the most significant: the bytes 61 62 63 80 load as 0x61626380.
inline uint32_t load_be32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    return v;
}

inline void store_be32(uint8_t* p, uint32_t v)
{
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// MD5 is one long dependency chain through the newest state word (b below). Each step adds the message word
// and constant, and whatever part of the round function uses only the older words, before b is ready; only
// the last one or two operations wait for it. G is written as a sum of two disjoint masks for that reason.
#define MD5_STEP_F(a, b, c, d, x, t, s)                                                                                \
    a += (x) + (t);                                                                                                    \
    a += (d) ^ ((b) & ((c) ^ (d)));                                                                                    \
    a = std::rotl(a, s) + (b);
// The sum carries nothing: one mask needs a bit of d clear and the other needs it set, so adding
// them equals (b & d) | (c & ~d). Like the other steps this expands to several statements, so it
// must not be the body of an if or loop without braces.
#define MD5_STEP_G(a, b, c, d, x, t, s)                                                                                \
    a += (x) + (t) + ((c) & ~(d));                                                                                     \
    a += (b) & (d);                                                                                                    \
    a = std::rotl(a, s) + (b);
#define MD5_STEP_H(a, b, c, d, x, t, s)                                                                                \
    a += (x) + (t);                                                                                                    \
    a += (b) ^ (c) ^ (d);                                                                                              \
    a = std::rotl(a, s) + (b);
#define MD5_STEP_I(a, b, c, d, x, t, s)                                                                                \
    a += (x) + (t);                                                                                                    \
    a += (c) ^ ((b) | ~(d));                                                                                           \
    a = std::rotl(a, s) + (b);

// Runs the compression function over count consecutive blocks, keeping the state in registers between them.
void md5_blocks(uint32_t state[4], const uint8_t* p, size_t count)
{
    // The locals are written back only after the last block; with count 0 the state comes out
    // unchanged.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; count > 0; --count, p += 64) {
        const uint32_t x0 = load_le32(p), x1 = load_le32(p + 4), x2 = load_le32(p + 8), x3 = load_le32(p + 12);
        const uint32_t x4 = load_le32(p + 16), x5 = load_le32(p + 20), x6 = load_le32(p + 24);
        const uint32_t x7 = load_le32(p + 28), x8 = load_le32(p + 32), x9 = load_le32(p + 36);
        const uint32_t x10 = load_le32(p + 40), x11 = load_le32(p + 44), x12 = load_le32(p + 48);
        const uint32_t x13 = load_le32(p + 52), x14 = load_le32(p + 56), x15 = load_le32(p + 60);
        // The state before this block, added back after the 64 steps. That addition chains the
        // blocks and keeps the steps from simply being run backwards.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // Each step overwrites its first argument, and the arguments turn by one place from line
        // to line, so the word just written is b in the next step. After four steps the roles are
        // back where they began, which is why a to d still match aa to dd at the end. The message
        // words go in order here; the later rounds start at word 1, 5 and 0 and advance by 5, 3
        // and 7 modulo 16, so the second round reads 1, 6, 11, 0 and so on.
        MD5_STEP_F(a, b, c, d, x0, 0xd76aa478, 7)
        MD5_STEP_F(d, a, b, c, x1, 0xe8c7b756, 12)
        MD5_STEP_F(c, d, a, b, x2, 0x242070db, 17)
        MD5_STEP_F(b, c, d, a, x3, 0xc1bdceee, 22)
        MD5_STEP_F(a, b, c, d, x4, 0xf57c0faf, 7)
        MD5_STEP_F(d, a, b, c, x5, 0x4787c62a, 12)
        MD5_STEP_F(c, d, a, b, x6, 0xa8304613, 17)
        MD5_STEP_F(b, c, d, a, x7, 0xfd469501, 22)
        MD5_STEP_F(a, b, c, d, x8, 0x698098d8, 7)
        MD5_STEP_F(d, a, b, c, x9, 0x8b44f7af, 12)
        MD5_STEP_F(c, d, a, b, x10, 0xffff5bb1, 17)
        MD5_STEP_F(b, c, d, a, x11, 0x895cd7be, 22)
        MD5_STEP_F(a, b, c, d, x12, 0x6b901122, 7)
        MD5_STEP_F(d, a, b, c, x13, 0xfd987193, 12)
        MD5_STEP_F(c, d, a, b, x14, 0xa679438e, 17)
        MD5_STEP_F(b, c, d, a, x15, 0x49b40821, 22)

        MD5_STEP_G(a, b, c, d, x1, 0xf61e2562, 5)
        MD5_STEP_G(d, a, b, c, x6, 0xc040b340, 9)
        MD5_STEP_G(c, d, a, b, x11, 0x265e5a51, 14)
        MD5_STEP_G(b, c, d, a, x0, 0xe9b6c7aa, 20)
        MD5_STEP_G(a, b, c, d, x5, 0xd62f105d, 5)
        MD5_STEP_G(d, a, b, c, x10, 0x02441453, 9)
        MD5_STEP_G(c, d, a, b, x15, 0xd8a1e681, 14)
        MD5_STEP_G(b, c, d, a, x4, 0xe7d3fbc8, 20)
        MD5_STEP_G(a, b, c, d, x9, 0x21e1cde6, 5)
        MD5_STEP_G(d, a, b, c, x14, 0xc33707d6, 9)
        MD5_STEP_G(c, d, a, b, x3, 0xf4d50d87, 14)
        MD5_STEP_G(b, c, d, a, x8, 0x455a14ed, 20)
        MD5_STEP_G(a, b, c, d, x13, 0xa9e3e905, 5)
        MD5_STEP_G(d, a, b, c, x2, 0xfcefa3f8, 9)
        MD5_STEP_G(c, d, a, b, x7, 0x676f02d9, 14)
        MD5_STEP_G(b, c, d, a, x12, 0x8d2a4c8a, 20)

        MD5_STEP_H(a, b, c, d, x5, 0xfffa3942, 4)
        MD5_STEP_H(d, a, b, c, x8, 0x8771f681, 11)
        MD5_STEP_H(c, d, a, b, x11, 0x6d9d6122, 16)
        MD5_STEP_H(b, c, d, a, x14, 0xfde5380c, 23)
        MD5_STEP_H(a, b, c, d, x1, 0xa4beea44, 4)
        MD5_STEP_H(d, a, b, c, x4, 0x4bdecfa9, 11)
        MD5_STEP_H(c, d, a, b, x7, 0xf6bb4b60, 16)
        MD5_STEP_H(b, c, d, a, x10, 0xbebfbc70, 23)
        MD5_STEP_H(a, b, c, d, x13, 0x289b7ec6, 4)
        MD5_STEP_H(d, a, b, c, x0, 0xeaa127fa, 11)
        MD5_STEP_H(c, d, a, b, x3, 0xd4ef3085, 16)
        MD5_STEP_H(b, c, d, a, x6, 0x04881d05, 23)
        MD5_STEP_H(a, b, c, d, x9, 0xd9d4d039, 4)
        MD5_STEP_H(d, a, b, c, x12, 0xe6db99e5, 11)
        MD5_STEP_H(c, d, a, b, x15, 0x1fa27cf8, 16)
        MD5_STEP_H(b, c, d, a, x2, 0xc4ac5665, 23)

        MD5_STEP_I(a, b, c, d, x0, 0xf4292244, 6)
        MD5_STEP_I(d, a, b, c, x7, 0x432aff97, 10)
        MD5_STEP_I(c, d, a, b, x14, 0xab9423a7, 15)
        MD5_STEP_I(b, c, d, a, x5, 0xfc93a039, 21)
        MD5_STEP_I(a, b, c, d, x12, 0x655b59c3, 6)
        MD5_STEP_I(d, a, b, c, x3, 0x8f0ccc92, 10)
        MD5_STEP_I(c, d, a, b, x10, 0xffeff47d, 15)
        MD5_STEP_I(b, c, d, a, x1, 0x85845dd1, 21)
        MD5_STEP_I(a, b, c, d, x8, 0x6fa87e4f, 6)
        MD5_STEP_I(d, a, b, c, x15, 0xfe2ce6e0, 10)
        MD5_STEP_I(c, d, a, b, x6, 0xa3014314, 15)
        MD5_STEP_I(b, c, d, a, x13, 0x4e0811a1, 21)
        MD5_STEP_I(a, b, c, d, x4, 0xf7537e82, 6)
        MD5_STEP_I(d, a, b, c, x11, 0xbd3af235, 10)
        MD5_STEP_I(c, d, a, b, x2, 0x2ad7d2bb, 15)
        MD5_STEP_I(b, c, d, a, x9, 0xeb86d391, 21)

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_STEP_F
#undef MD5_STEP_G
#undef MD5_STEP_H
#undef MD5_STEP_I

// Eight constants a row, as they are published.
// clang-format off
constexpr uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
// clang-format on

void sha256_blocks(uint32_t state[8], const uint8_t* p, size_t count)
{
    for (; count > 0; --count, p += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = load_be32(p + 4 * i);
        // Must run upwards, since each word is built from earlier ones: w[16] needs w[0], w[1],
        // w[9] and w[14], while w[18] already needs w[16].
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
            // Takes the bit of f where e has a 1 and the bit of g where it has a 0.
            const uint32_t ch = (e & f) ^ (~e & g);
            const uint32_t t1 = h + s1 + ch + sha256_k[i] + w[i];
            const uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
            // Each bit is the value that at least two of a, b and c hold.
            const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = s0 + maj;
            // The order matters: going from h down, each variable takes its neighbour's value
            // before that neighbour is overwritten. t1 and t2 are computed beforehand because they
            // need the old values, and e has to read d before d becomes c.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

} // namespace

// Leaves buffer and digest unset: with a bit count of 0, no buffer byte is read before an update
// has written it.
void md5_init(md5_context& context)
{
    context.bit_count[0] = 0;
    context.bit_count[1] = 0;
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
}

void md5_update(md5_context& context, const void* data, size_t length)
{
    // Returning here keeps a null data pointer, as an empty string_view may have, away from
    // memcpy.
    if (length == 0)
        return;
    const auto* p = static_cast<const uint8_t*>(data);
    // The fill level of buffer is not stored but derived from the bit count, so it must be read
    // before the count advances. After 100 bytes the count is 800, and 800 >> 3 = 100, & 0x3F = 36
    // bytes waiting. The low word is enough, as a block is only 512 bits.
    const size_t used = (context.bit_count[0] >> 3) & 0x3F;

    // The halves are joined so that a carry reaches the high word: 512 MiB is exactly 2^32 bits
    // and leaves the low word 0 and the high word 1.
    uint64_t bits = (uint64_t(context.bit_count[1]) << 32) | context.bit_count[0];
    bits += uint64_t(length) << 3;
    context.bit_count[0] = static_cast<uint32_t>(bits);
    context.bit_count[1] = static_cast<uint32_t>(bits >> 32);

    if (used > 0) {
        const size_t room = 64 - used;
        // Strictly less: a piece that exactly fills the block must be compressed now. With 60
        // bytes waiting and 4 arriving, the new count gives a fill level of 0, so the next call
        // would overwrite the block.
        if (length < room) {
            std::memcpy(context.buffer + used, p, length);
            return;
        }
        std::memcpy(context.buffer + used, p, room);
        md5_blocks(context.state, context.buffer, 1);
        p += room;
        length -= room;
    }
    // Whole blocks straight from the caller's buffer.
    const size_t blocks = length / 64;
    if (blocks > 0) {
        md5_blocks(context.state, p, blocks);
        p += blocks * 64;
        length -= blocks * 64;
    }
    // The buffer is empty at this point, so the tail of 1 to 63 bytes goes to its start, where the
    // next call expects it.
    if (length > 0)
        std::memcpy(context.buffer, p, length);
}

// The caller must keep the length within 16 bits: 0x10000 would arrive as 0 and feed nothing.
void md5_update_short(md5_context& context, const void* data, uint16_t length) { md5_update(context, data, length); }

void md5_final(md5_context& context)
{
    // The length is saved before padding, because md5_update counts the padding bytes too and the
    // digest must cover the message's own length.
    uint8_t length_bytes[8];
    store_le32(length_bytes, context.bit_count[0]);
    store_le32(length_bytes + 4, context.bit_count[1]);

    const size_t used = (context.bit_count[0] >> 3) & 0x3F;
    // Brings the fill level to 56, leaving 8 bytes for the length. At least one byte is needed for
    // the 0x80: used 55 gives 1, used 56 gives 64 and spills into another block. 64 is the
    // maximum, so the padding array suffices.
    const size_t pad = used < 56 ? 56 - used : 120 - used;
    static constexpr uint8_t padding[64] = { 0x80 };
    md5_update(context, padding, pad);
    // These 8 bytes complete the block, so this call runs the last compression; the state is final
    // only after it.
    md5_update(context, length_bytes, 8);

    for (int i = 0; i < 4; ++i)
        store_le32(context.digest + 4 * i, context.state[i]);
}

// Bare compression: no bit count, buffer or padding is involved, so the caller has to keep track
// of those.
void md5_transform(uint32_t state[4], const uint8_t block[64]) { md5_blocks(state, block, 1); }

std::string md5_hex(std::string_view bytes)
{
    md5_context context;
    md5_init(context);
    md5_update(context, bytes.data(), bytes.size());
    md5_final(context);
    return digest_to_hex(context.digest, sizeof context.digest);
}

// The block needs no clearing, because only its first pending_length bytes are ever taken as
// message data.
void sha256_init(sha256_context& context)
{
    static constexpr uint32_t initial[8]
        = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 };
    context.total_length = 0;
    context.pending_length = 0;
    std::memcpy(context.state, initial, sizeof initial);
}

// Unlike the MD5 context, this one stores its fill level, and total_length grows only by
// compressed blocks; the message so far is total_length + pending_length bytes. With 10 bytes
// pending, a piece of 200 spends 54 on completing the block, compresses two more blocks directly
// and leaves 18 pending, while total_length grows by 192.
void sha256_update(sha256_context& context, const void* data, size_t length)
{
    if (length == 0)
        return;
    const auto* p = static_cast<const uint8_t*>(data);
    if (context.pending_length > 0) {
        const size_t room = 64 - context.pending_length;
        if (length < room) {
            std::memcpy(context.block + context.pending_length, p, length);
            context.pending_length += static_cast<uint32_t>(length);
            return;
        }
        std::memcpy(context.block + context.pending_length, p, room);
        sha256_blocks(context.state, context.block, 1);
        context.total_length += 64;
        context.pending_length = 0;
        p += room;
        length -= room;
    }
    const size_t blocks = length / 64;
    if (blocks > 0) {
        sha256_blocks(context.state, p, blocks);
        context.total_length += uint64_t(blocks) * 64;
        p += blocks * 64;
        length -= blocks * 64;
    }
    if (length > 0)
        std::memcpy(context.block, p, length);
    // Set even when no tail is left, and always below 64, which sha256_final relies on when it
    // places the 0x80.
    context.pending_length = static_cast<uint32_t>(length);
}

// Pads inside the context's own 128-byte block instead of going through sha256_update. The digest
// argument must have room for 32 bytes.
void sha256_final(sha256_context& context, uint8_t digest[32])
{
    const uint32_t used = context.pending_length;
    // Fewer than 9 free bytes leave no room for the 0x80 and the length: the padding spills into a second block.
    const uint32_t blocks = 64 - used < 9 ? 2 : 1;
    // With 55 bytes pending, the 0x80 goes to byte 55 and the length to 56 to 63 of a single
    // block; with 56 pending, two blocks are used and the length sits at 120 to 127.
    const uint32_t end = blocks * 64;
    context.block[used] = 0x80;
    // Also wipes leftovers of earlier blocks. It covers the last 8 bytes too, so it has to come
    // before the length is stored.
    std::memset(context.block + used + 1, 0, end - used - 1);
    // total_length leaves out the pending bytes, so they are added here.
    const uint64_t bits = (context.total_length + used) * 8;
    store_be32(context.block + end - 8, static_cast<uint32_t>(bits >> 32));
    store_be32(context.block + end - 4, static_cast<uint32_t>(bits));
    sha256_blocks(context.state, context.block, blocks);
    // Leaves total_length as the message's byte count, without padding; state keeps the final
    // value.
    context.total_length += used;
    context.pending_length = 0;
    for (int i = 0; i < 8; ++i)
        store_be32(digest + 4 * i, context.state[i]);
}

// With length 0, data is not read and the digest comes from the padding block alone.
std::vector<uint8_t> sha256_digest(const void* data, size_t length)
{
    sha256_context context;
    sha256_init(context);
    sha256_update(context, data, length);
    std::vector<uint8_t> digest(32);
    sha256_final(context, digest.data());
    return digest;
}

std::string sha256_hex(std::string_view bytes)
{
    const std::vector<uint8_t> digest = sha256_digest(bytes.data(), bytes.size());
    return digest_to_hex(digest.data(), digest.size());
}

// The high half of each byte comes first, so 0xA7 becomes "a7"; size 0 gives an empty string.
std::string digest_to_hex(const uint8_t* digest, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex(size * 2, '\0');
    for (size_t i = 0; i < size; ++i) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 0x0F];
    }
    return hex;
}
