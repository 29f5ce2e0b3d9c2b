#pragma once
// Small digest, encoding and random helpers of the stand-in services, over OpenSSL's libcrypto.
//
// Free functions without state; any thread may call them. Digests come back as lower-case hexadecimal text,
// the form the program compares them in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

std::string standin_md5_hex(std::string_view data);
std::string standin_sha256_hex(std::string_view data);
std::string standin_sha256_raw(std::string_view data); // the 32 digest bytes
std::string standin_hmac_sha256_hex(std::string_view key, std::string_view data);

// Base64 without padding and with '-' and '_' (RFC 4648 section 5), as JSON Web Tokens and PKCE use it.
std::string standin_base64url_encode(std::string_view data);
// Rejects padding, whitespace and characters outside the alphabet.
std::optional<std::string> standin_base64url_decode(std::string_view text);
// Standard Base64 with padding, for the certificate chain of a key set.
std::string standin_base64_encode(std::string_view data);

std::string standin_hex(std::string_view bytes);
// Bytes from the operating system's random source through OpenSSL; aborts when none can be had, since a
// stand-in that hands out guessable codes would make the tests that rely on refusals meaningless.
std::string standin_random_bytes(size_t count);
std::string standin_random_hex(size_t byte_count);
// A random version-4 UUID in its 36-character lower-case form.
std::string standin_random_uuid();

// Comparison whose time does not depend on where two texts of equal length differ.
bool standin_equal_secret(std::string_view a, std::string_view b);

// Percent-decoding as URL paths and form fields use it; '+' becomes a blank only when plus_is_space is set.
// Malformed escapes are kept as they are.
std::string standin_percent_decode(std::string_view text, bool plus_is_space);
// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string standin_percent_encode(std::string_view text);

// Seconds since 1970 on the system clock.
int64_t standin_unix_now();
