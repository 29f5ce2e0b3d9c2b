#pragma once
// MD5 (RFC 1321) and SHA-256 (FIPS 180-4). The install engine compares every installed file with the
// manifest by its MD5 digest, so MD5 is on the scan's hot path: it works straight on the caller's buffers,
// allocates nothing and copies only the partial block at either end of an update. SHA-256 serves the sign-in
// (PKCE code challenge) and the analytics upload.
//
// A context belongs to one thread at a time; the one-shot helpers are re-entrant and callable from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct md5_context {
    uint32_t bit_count[2]; // bits processed so far, modulo 2^64, low word first
    uint32_t state[4]; // A, B, C, D
    uint8_t buffer[64]; // the block being filled
    uint8_t digest[16]; // written by md5_final
};

void md5_init(md5_context& context);
// Feeds any number of bytes.
void md5_update(md5_context& context, const void* data, size_t length);
// Feeds one piece of at most 0xFFFF bytes.
void md5_update_short(md5_context& context, const void* data, uint16_t length);
// Pads, processes the last block or two and leaves the digest in context.digest.
void md5_final(md5_context& context);
// The compression function over one 64-byte block, read as sixteen little-endian words.
void md5_transform(uint32_t state[4], const uint8_t block[64]);
// 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);

// Several messages side by side, one lane each: the processor's vector units hash 16 (AVX-512) or 8 (AVX2)
// messages in about the time one takes, which is what a scan of many files wants. Each context of the call
// advances by the same number of whole 64-byte blocks, read from its own data; a context must hold no partial
// block (only whole blocks fed since md5_init), and md5_update and md5_final finish each message as usual.
// Any count of contexts; more than the width go in turns.
void md5_update_lanes(md5_context* const contexts[], const uint8_t* const data[], size_t count, size_t blocks);
// The widest md5_lane_width there is.
constexpr size_t md5_max_lanes = 16;
// How many messages md5_update_lanes hashes side by side on this processor (1 without vector units).
size_t md5_lane_width();
// Caps that width for tests and benchmarks (0: what the processor offers).
void md5_force_lane_width(size_t width);
// Every width the cap can choose on this processor, narrowest first (1, then 8 and 16 where offered).
std::vector<size_t> md5_lane_widths();

struct sha256_context {
    // Bytes processed in whole blocks. 64 bits wide: the length padded into the last block is a 64-bit bit
    // count, and a 32-bit one gives wrong digests from 512 MiB up.
    uint64_t total_length;
    uint32_t pending_length; // bytes waiting in block, 0 to 63
    uint8_t block[128]; // room for the final two blocks
    uint32_t state[8];
};

void sha256_init(sha256_context& context);
void sha256_update(sha256_context& context, const void* data, size_t length);
void sha256_final(sha256_context& context, uint8_t digest[32]);
// The 32 digest bytes of one buffer.
std::vector<uint8_t> sha256_digest(const void* data, size_t length);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Lower-case hexadecimal digits of a digest, two per byte.
std::string digest_to_hex(const uint8_t* digest, size_t size);
