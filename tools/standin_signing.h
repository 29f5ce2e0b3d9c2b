#pragma once
// standin_url_signer: the stand-in for the download-signing service and for the content network's check of
// the URLs it signed.
//
// A signed URL is the plain URL with "Expires=<seconds since 1970>&Signature=<64 hex digits>" added to its
// query. The signature is an HMAC-SHA-256, under a key made at random when the signer is made, of the URL's
// percent-decoded path, a line feed and the expiry; so the content network accepts the URL however the client
// escapes its blanks, and refuses it when the path, the expiry or the signature was changed, or when it has
// expired. Owned by the stand-in server; any thread may call it (the key never changes).

#include "tools/standin_http.h"

#include <cstdint>
#include <string>
#include <string_view>

class standin_identity;

enum class standin_signature_check { good, missing, bad, expired };

class standin_url_signer {
public:
    standin_url_signer();

    // The signed form of an absolute http or https URL; empty for anything else.
    std::string sign(std::string_view url, int64_t expires) const;
    standin_signature_check check(std::string_view decoded_path, std::string_view expires_param,
        std::string_view signature_param, int64_t now) const;

    // POST "/v1/sim-download": a bearer token the identity service issued and that has not expired (else 401),
    // a JSON body {"urls": [1 to 1000 absolute http(s) URLs]} (else 400); answers {"urls": [...]} with URL i
    // signed at index i, valid for lifetime_seconds.
    standin_answer sign_request(const standin_identity& identity, const std::string& authorization_header,
        const std::string& content_type, const std::string& body, int64_t lifetime_seconds) const;

private:
    std::string signature_of(std::string_view decoded_path, std::string_view expires) const;

    std::string m_key;
};

inline constexpr size_t standin_max_urls_per_signing = 1000;

// The path of an absolute URL, percent-decoded; empty when the text is not an absolute http(s) URL.
std::string standin_url_decoded_path(std::string_view url);
