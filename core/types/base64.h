#pragma once
// Base64 as in RFC 4648: the standard alphabet with '=' padding, and the URL-safe form without padding that
// the sign-in sends its PKCE code challenge in. Stateless; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A character's position in the alphabet is its 6-bit value.
inline constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard alphabet, padded with '=' to a multiple of four characters, no line breaks.
std::string base64_encode(const void* bytes, size_t length);

// The standard form with '+' as '-', '/' as '_' and no '='.
std::string base64url_encode(const std::vector<uint8_t>& bytes);

// Appends the decoded bytes to out. Decoding stops at the first character outside the standard alphabet
// ('=', a line break, a blank, '-', '_'); everything after it is ignored. A final group of one character
// gives nothing, of two one byte, of three two bytes.
void base64_decode(const char* text, size_t length, std::vector<uint8_t>& out);

// The URL-safe form back to bytes: '-' and '_' for '+' and '/', no padding. False, out unchanged, for any other
// character (padding and blanks included) or a length no encoder makes.
[[nodiscard]] bool base64url_decode(std::string_view text, std::string& out);
