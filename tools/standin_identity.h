#pragma once
// standin_identity: the stand-in for the identity service, the OAuth2 authorisation server of the account
// sign-in.
//
// It approves one configured test user (at once, or after a small sign-in page), hands out single-use
// authorisation codes bound to their PKCE S256 challenge and redirect URI, exchanges them and refresh tokens
// for RS256-signed access tokens, publishes its keys as a JSON Web Key Set, and checks the bearer tokens that
// the signing service and the login-complete page receive. Tests also use it to mint tokens of any shape.
//
// Owned by the stand-in server (or by a test). Every operation may be called from any thread; the keys, codes
// and refresh tokens sit behind one lock.

#include "core/types/err_code.h"
#include "tools/standin_http.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

struct standin_user {
    std::string sub = "6f1d2c8a-3b47-4e59-a0c2-9d8e7f6a5b41"; // UUID text of the "sub" claim
    std::string name = "Test Pilot";
    std::string email = "test.pilot@example.invalid";
    std::string nickname = "testpilot";
    std::string avatar; // the "avatar" member: an image URL; empty for an account without a picture
    std::string password; // asked for by the sign-in page when not empty; never part of a token
};

struct standin_identity_config {
    std::string client_id = "7c41e2a95b0d38f6c1a7e04b92d5f613"; // the installer's public client id
    std::string issuer; // the "iss" claim; set_issuer() fills it later
    standin_user user;
    bool auto_approve = true; // redirect at once instead of showing the sign-in page
    int64_t access_lifetime = 3600;
    int64_t refresh_lifetime = 30 * 86400;
    int64_t code_lifetime = 60;
    bool key_certificate = true; // publish "x5c" with each key, so clients verify both key forms
    std::string signing_key_pem; // an RSA private key to sign with; empty makes a new one
};

// How rotate_key() replaces the signing key.
enum class standin_key_rotation {
    same_kid, // the new key takes the old one's kid and place: tokens signed before no longer verify
    new_kid, // the new key joins the set under a kid of its own; the old one stays published
};

// How the service shapes the access tokens it issues from now on (token replies, the control route and
// issue_access_token), so that tests can have it hand the program tokens the program must refuse. Empty texts
// keep the service's own values.
struct standin_token_shape {
    std::string issuer {}; // "iss" in place of the service's own
    std::string audience {}; // "aud" in place of the client id
    bool foreign_key {}; // signed by a key that is never published, under the current key's "kid"
};

struct standin_token_claims {
    std::string kid;
    std::string sub;
    std::string issuer;
    int64_t expires = 0;
    std::string payload_json;
};

class standin_identity {
public:
    [[nodiscard]] static err_code_t create(standin_identity_config config, std::unique_ptr<standin_identity>& out);
    ~standin_identity();

    // The routes. `params` are the query's (GET) or the form's (POST) fields.
    standin_answer authorize(const std::string& method, const std::map<std::string, std::string>& params);
    standin_answer token(const std::string& content_type, const std::string& body);
    standin_answer key_set() const;
    standin_answer login_complete(const std::string& authorization_header) const;

    // Tokens for tests and for the other services.
    std::string issue_access_token(const standin_user& user, int64_t lifetime_seconds) const;
    std::string issue_refresh_token(const standin_user& user, int64_t lifetime_seconds);
    // Signs header.payload with the current key whatever the header claims, so that tests can make tokens the
    // program must refuse (another "alg", a missing "nbf", a foreign "kid").
    std::string sign_token(std::string_view header_json, std::string_view payload_json) const;
    // A code as the authorisation endpoint would issue it, without the browser round trip.
    std::string issue_code(const std::string& code_challenge, const std::string& redirect_uri);
    // The same with a lifetime of its own; a negative one gives a code that has expired when it is presented.
    std::string issue_code(
        const std::string& code_challenge, const std::string& redirect_uri, int64_t lifetime_seconds);
    // Signs header.payload with a key of its own that the key set never lists, whatever "kid" the header names.
    std::string sign_token_with_foreign_key(std::string_view header_json, std::string_view payload_json) const;

    // The lifetime of the access tokens the token endpoint hands out from now on.
    void set_access_lifetime(int64_t seconds);
    // Whether the authorisation endpoint redirects at once (true) or shows its sign-in page, whose "Sign in"
    // button approves, from now on.
    void set_auto_approve(bool approve);
    void set_token_shape(standin_token_shape shape);
    standin_token_shape token_shape() const;
    // Text put in front of every authorisation code and refresh token issued from now on. Tests put there the
    // characters a form body must encode ('+', '&', '=', '%'), which the token endpoint decodes as a form does.
    void set_secret_prefix(std::string prefix);
    // The body of the next `count` token replies that would hand out tokens (status 200), in place of the
    // tokens: a reply without "access_token", or one that is no JSON at all. An empty body ends the override.
    void set_token_reply_override(std::string body, int count = 1);
    // Forgets every refresh token issued so far, as when the account's sessions are revoked: their grants are
    // refused (reason_code 3).
    void revoke_refresh_tokens();
    // How many token requests of each grant type were granted (answered with status 200).
    int code_grants_served() const;
    int refresh_grants_served() const;

    // Checks a bearer token: RS256 by a published key, issued here, not expired. Errors: 20021 malformed or
    // unknown kid, 20019 bad signature, 20020 another algorithm or issuer, 20023 expired.
    [[nodiscard]] err_code_t verify_access_token(std::string_view token, standin_token_claims* claims) const;

    std::string jwks_text() const;
    std::string current_kid() const;
    [[nodiscard]] err_code_t rotate_key(standin_key_rotation how);

    void set_issuer(std::string issuer);
    std::string issuer() const;
    const std::string& client_id() const;

private:
    struct impl;
    explicit standin_identity(std::unique_ptr<impl> m);
    std::unique_ptr<impl> m;
};

// The PKCE S256 challenge of a verifier: base64url(SHA-256(verifier)) without padding.
std::string standin_pkce_challenge(std::string_view verifier);
