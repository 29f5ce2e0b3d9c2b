/*
 * Plays an OAuth 2.0 sign-in server with PKCE codes, refresh tokens and access tokens signed as
 * RS256 JSON Web Tokens. authorize checks a request and, once it is approved, issues a code tied
 * to its challenge and redirect URI; token trades that code, or a refresh token, for a new pair
 * through impl::token_reply. verify_access_token checks access tokens against the keys that
 * jwks_text publishes. The state lives in impl under one mutex that is not recursive, so code that
 * holds it must not call a member that locks it again.
 */
#include "tools/standin_identity.h"

#include "tools/standin_crypto.h"
#include "tools/standin_http.h"
#include "tools/standin_openssl.h"

#include <cerrno>
#include <json/json.h>
#include <mutex>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <vector>

namespace {

// The reason codes the program reads from a refused code grant.
constexpr int reason_code_invalid = 3;
constexpr int reason_code_expired = 11;

// The base64url and certificate texts are worked out once, when the key is made, so that jwks_text
// only copies them. Records are shared by pointer: a signature or a check under way keeps its key
// alive even when rotate_key drops it from the list.
struct signing_key {
    std::string kid;
    standin_pkey key;
    std::string n; // base64url modulus
    std::string e; // base64url exponent
    std::string x5c; // base64 DER certificate, or empty
};

// What the exchange has to match again, the challenge and the redirect URI, with a copy of the
// user as configured when the code was issued. expires is in Unix seconds.
struct code_record {
    std::string challenge;
    std::string redirect_uri;
    standin_user user;
    int64_t expires = 0;
};

struct refresh_record {
    standin_user user;
    int64_t expires = 0;
};

bool parse_json(std::string_view text, Json::Value& out)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // Success means only that the text is JSON. It may still be a number or an array, so callers
    // test isObject before they rely on members.
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

std::string bignum_param(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    // With bn null on entry OpenSSL allocates the number and the caller owns it, hence the BN_free
    // below.
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1 || !bn)
        return {};
    // BN_num_bytes is the shortest length that holds the number, so no leading zero bytes are
    // encoded, as a JSON Web Key requires. The exponent 65537 is the bytes 01 00 01 and becomes
    // "AQAB".
    std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return standin_base64url_encode(bytes);
}

// Takes over the key and returns null when it is absent or not RSA, when its numbers cannot be
// read, or when a wanted certificate cannot be made. create and rotate_key turn that null into
// their error.
std::shared_ptr<signing_key> make_signing_key(standin_pkey key, std::string kid, bool with_certificate)
{
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return nullptr;
    auto k = std::make_shared<signing_key>();
    k->kid = std::move(kid);
    k->n = bignum_param(key.get(), OSSL_PKEY_PARAM_RSA_N);
    k->e = bignum_param(key.get(), OSSL_PKEY_PARAM_RSA_E);
    if (k->n.empty() || k->e.empty())
        return nullptr;
    if (with_certificate) {
        standin_x509 cert = standin_make_cert(
            key.get(), "Corvida stand-in token signing", standin_cert_role::signing, {}, key.get(), nullptr, 30);
        if (!cert)
            return nullptr;
        k->x5c = standin_base64_encode(standin_der_of_cert(cert.get()));
    }
    // Moved only now, because the calls above still work through key.get(), which is null after
    // the move.
    k->key = std::move(key);
    return k;
}

std::string rs256_sign(EVP_PKEY* key, std::string_view data)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t size = 0;
    // The first EVP_DigestSign has no output buffer and only reports how much room a signature may
    // need, 256 bytes for a 2048-bit RSA key. The second call signs.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1
        || EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size())
            != 1)
        return {};
    std::string signature(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
            reinterpret_cast<const unsigned char*>(data.data()), data.size())
        != 1)
        return {};
    // The first size was an upper limit; the second call has set the real length.
    signature.resize(size);
    return signature;
}

bool rs256_verify(EVP_PKEY* key, std::string_view data, std::string_view signature)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
        return false;
    bool ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size())
        == 1;
    // A refused signature leaves entries in this thread's OpenSSL error queue. They are dropped so
    // that a later failure is not explained with them.
    ERR_clear_error();
    return ok;
}

// Only a loopback listener of the signing-in program may receive codes: anything else would let an
// authorisation request send the user's code to a foreign site.
bool is_loopback_redirect(const std::string& uri)
{
    std::string_view rest(uri);
    bool host_ok = false;
    // Each prefix ends in the colon, so a port is required and a host that merely begins with
    // "localhost" does not match.
    for (std::string_view prefix : { "http://127.0.0.1:", "http://localhost:", "http://[::1]:" }) {
        if (rest.substr(0, prefix.size()) == prefix) {
            rest.remove_prefix(prefix.size());
            host_ok = true;
            break;
        }
    }
    if (!host_ok)
        return false;
    size_t digits = 0;
    long port = 0;
    // Reading stops after six digits, which keeps port far within the range of long. "65536" is
    // read whole and refused by the range test, and whatever follows the digits must be a '/'.
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 6) {
        port = port * 10 + (rest[digits] - '0');
        ++digits;
    }
    if (digits == 0 || port < 1 || port > 65535)
        return false;
    rest.remove_prefix(digits);
    if (rest.empty() || rest[0] != '/')
        return false;
    // With '?' and '#' refused, the query that authorize appends is the only one in the URI and
    // cannot end up inside a fragment. Blanks and control characters are refused as well, so no
    // line break can get into the Location header.
    for (char c : rest)
        if (c == '?' || c == '#' || c == '@' || c == '\\' || static_cast<unsigned char>(c) <= ' ')
            return false;
    return true;
}

bool is_pkce_verifier(std::string_view v)
{
    // The length limits and the character set are those of RFC 7636 for a code verifier.
    if (v.size() < 43 || v.size() > 128)
        return false;
    for (char c : v) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~';
        if (!ok)
            return false;
    }
    return true;
}

// A SHA-256 digest has 256 bits, and at 6 bits a character that takes 43 characters without
// padding. The decode serves only to check the alphabet.
bool is_pkce_challenge(std::string_view c) { return c.size() == 43 && standin_base64url_decode(c).has_value(); }

// Compares whole words between blanks, so "sim" is found in "openid sim" but not in "simple".
bool has_scope(const std::string& scopes, std::string_view wanted)
{
    size_t start = 0;
    while (start <= scopes.size()) {
        size_t end = scopes.find(' ', start);
        if (end == std::string::npos)
            end = scopes.size();
        if (std::string_view(scopes).substr(start, end - start) == wanted)
            return true;
        start = end + 1;
    }
    return false;
}

// A missing parameter and an empty one both come back as an empty string. Where the difference
// matters, as in token, count is asked first.
std::string param(const std::map<std::string, std::string>& params, const std::string& name)
{
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

standin_answer oauth_error(int status, const char* error, const std::string& description, int reason_code)
{
    Json::Value body(Json::objectValue);
    body["error"] = error;
    body["error_description"] = description;
    // A reason_code of 0 stands for none, and the member is then left out of the reply.
    if (reason_code != 0)
        body["reason_code"] = reason_code;
    return standin_answer::json(status, standin_compact_json(body));
}

standin_answer error_page(int status, const std::string& text)
{
    return standin_answer::html(status,
        "<!DOCTYPE html><html><head><title>Sign-in error</title></head><body><h1>Sign-in error</h1><p>"
            + standin_html_escape(text) + "</p></body></html>");
}

std::string append_query(const std::string& uri, const std::string& query)
{
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") + query;
}

} // namespace

// lock guards what can change after create. In config that is access_lifetime, auto_approve and
// issuer, which have setters; client_id, user, refresh_lifetime and key_certificate stay as
// created, which is why some methods read them without the lock. A new setter for one of those
// would have to bring locking to its readers.
struct standin_identity::impl {
    standin_identity_config config;
    mutable std::mutex lock;
    std::vector<std::shared_ptr<signing_key>> keys; // published; the last one signs
    std::map<std::string, code_record> codes;
    std::map<std::string, refresh_record> refresh_tokens;
    standin_token_shape shape;
    std::string secret_prefix;
    // Never replaced once it is made, so a plain pointer to it stays valid after the lock is
    // released.
    mutable standin_pkey foreign_key; // made on first use
    std::string reply_override;
    int reply_override_count = 0;
    int code_grants = 0;
    int refresh_grants = 0;

    std::shared_ptr<signing_key> current() const
    {
        std::lock_guard guard(lock);
        // keys is not empty here: create puts in the first key, and rotate_key removes one only
        // under the same lock with which it adds the next.
        return keys.back();
    }

    std::shared_ptr<signing_key> by_kid(const std::string& kid) const
    {
        std::lock_guard guard(lock);
        for (const auto& k : keys)
            if (k->kid == kid)
                return k;
        return nullptr;
    }

    // Last step of both grants. By now the code or refresh token is spent and the grant counted,
    // so an override replaces only the reply, and the client cannot repeat the exchange with the
    // same code or token.
    standin_answer token_reply(const standin_user& user, standin_identity& self)
    {
        int64_t access_lifetime = 0;
        {
            // This block ends before the tokens are issued, because issue_access_token and
            // issue_refresh_token take the same lock and would otherwise block forever.
            std::lock_guard guard(lock);
            if (reply_override_count > 0 && !reply_override.empty()) {
                --reply_override_count;
                return standin_answer::json(200, reply_override);
            }
            // Read once, so that the token's exp and the reply's expires_in come from the same
            // number even if set_access_lifetime runs in between.
            access_lifetime = config.access_lifetime;
        }
        Json::Value body(Json::objectValue);
        body["access_token"] = self.issue_access_token(user, access_lifetime);
        body["refresh_token"] = self.issue_refresh_token(user, config.refresh_lifetime);
        body["token_type"] = "Bearer";
        body["expires_in"] = static_cast<Json::Int64>(access_lifetime);
        body["scope"] = "sim";
        standin_answer a = standin_answer::json(200, standin_compact_json(body));
        a.headers.emplace_back("Cache-Control", "no-store");
        return a;
    }
};

standin_identity::standin_identity(std::unique_ptr<impl> state)
    : m(std::move(state))
{
}

// Defined here, where impl is a complete type, as the unique_ptr needs in order to delete it.
standin_identity::~standin_identity() = default;

// Uses the configured PEM key or makes a new RSA key, and gives it a random kid of 16 hex digits.
// out is replaced only on success.
err_code_t standin_identity::create(standin_identity_config config, std::unique_ptr<standin_identity>& out)
{
    auto state = std::make_unique<impl>();
    standin_pkey key;
    if (!config.signing_key_pem.empty()) {
        key = standin_private_key_from_pem(config.signing_key_pem);
        if (!key)
            return err_from_errno(EINVAL, "the signing key is not a PEM private key: " + standin_openssl_error());
    } else {
        key = standin_new_key(standin_key_kind::rsa_2048);
    }
    auto signing = make_signing_key(std::move(key), standin_random_hex(8), config.key_certificate);
    if (!signing)
        return err_from_errno(EINVAL, "the signing key must be an RSA key: " + standin_openssl_error());
    // The key stays in the key record only; the configuration's copy of its text is dropped.
    config.signing_key_pem.clear();
    state->config = std::move(config);
    state->keys.push_back(std::move(signing));
    out.reset(new standin_identity(std::move(state)));
    return err_no_error;
}

// Serves both the first visit and the form sent back by POST. Each call runs all the checks again,
// since the hidden fields return through the browser and may have changed.
standin_answer standin_identity::authorize(const std::string& method, const std::map<std::string, std::string>& params)
{
    const std::string client_id = param(params, "client_id");
    const std::string redirect_uri = param(params, "redirect_uri");
    // Without a known client and a loopback redirect URI there is nowhere safe to send an error: show it.
    if (client_id != m->config.client_id)
        return error_page(400, "Unknown client_id.");
    if (!is_loopback_redirect(redirect_uri))
        return error_page(400, "The redirect_uri must be a loopback address of the form http://127.0.0.1:PORT/PATH.");

    const std::string state = param(params, "state");
    // Used only once the redirect URI has passed its check. The client's state goes back with the
    // error so that it can match the reply to its request; a missing scope gives
    // "error=invalid_scope&error_description=scope%20must%20include%20sim".
    auto redirect_error = [&](const char* error, const std::string& description) {
        std::string query = "error=" + std::string(error) + "&error_description=" + standin_percent_encode(description);
        if (!state.empty())
            query += "&state=" + standin_percent_encode(state);
        return standin_answer::redirect(append_query(redirect_uri, query));
    };
    if (param(params, "response_type") != "code")
        return redirect_error("unsupported_response_type", "response_type must be code");
    if (!has_scope(param(params, "scope"), "sim"))
        return redirect_error("invalid_scope", "scope must include sim");
    if (param(params, "code_challenge_method") != "S256")
        return redirect_error("invalid_request", "code_challenge_method must be S256");
    const std::string challenge = param(params, "code_challenge");
    if (!is_pkce_challenge(challenge))
        return redirect_error("invalid_request", "code_challenge must be 43 base64url characters");

    bool approved = false;
    std::string want;
    {
        // Copies what the decision needs and lets go of the lock, which issue_code takes again
        // below.
        std::lock_guard guard(m->lock);
        approved = m->config.auto_approve;
        want = m->config.user.password;
    }
    std::string message;
    if (!approved && method == "POST" && params.count("approve")) {
        // With no password configured, pressing the button is enough; otherwise the one sent must
        // match.
        if (want.empty() || standin_equal_secret(param(params, "password"), want))
            approved = true;
        else
            message = "Wrong password.";
    }
    if (approved) {
        std::string query = "code=" + issue_code(challenge, redirect_uri);
        if (!state.empty())
            query += "&state=" + standin_percent_encode(state);
        return standin_answer::redirect(append_query(redirect_uri, query));
    }

    std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Corvida account sign-in</title>"
                       "</head><body><h1>Sign in</h1>";
    if (!message.empty())
        page += "<p id=\"message\">" + standin_html_escape(message) + "</p>";
    page += "<form method=\"post\" action=\"/oauth2/authorize\"><p>Account: "
        + standin_html_escape(m->config.user.email) + "</p>";
    // Carries the request's parameters through the form, so that the POST brings client_id,
    // challenge and state back. password and approve are left out: the typed password is not
    // written into the page, and the button supplies approve anew.
    for (const auto& [name, value] : params)
        if (name != "password" && name != "approve")
            page += "<input type=\"hidden\" name=\"" + standin_html_escape(name) + "\" value=\""
                + standin_html_escape(value) + "\">";
    if (!m->config.user.password.empty())
        page += "<p><label>Password <input type=\"password\" name=\"password\"></label></p>";
    page += "<p><button type=\"submit\" name=\"approve\" value=\"1\">Sign in</button></p></form></body></html>";
    return standin_answer::html(200, page);
}

std::string standin_identity::issue_code(const std::string& code_challenge, const std::string& redirect_uri)
{
    int64_t lifetime = 0;
    {
        // The lock covers only this read, because the overload called next locks again.
        std::lock_guard guard(m->lock);
        lifetime = m->config.code_lifetime;
    }
    return issue_code(code_challenge, redirect_uri, lifetime);
}

// The lifetime counts from now and may be negative, which yields a code that has already expired:
// at time 1000 a lifetime of -1 stores 999, and token refuses it with reason_code_expired.
std::string standin_identity::issue_code(
    const std::string& code_challenge, const std::string& redirect_uri, int64_t lifetime_seconds)
{
    int64_t now = standin_unix_now();
    std::lock_guard guard(m->lock);
    std::string code = m->secret_prefix + standin_random_hex(24);
    // Forget codes nobody exchanged, so that a long run does not collect them.
    for (auto it = m->codes.begin(); it != m->codes.end();)
        it = it->second.expires + 3600 < now ? m->codes.erase(it) : std::next(it);
    m->codes[code] = { code_challenge, redirect_uri, m->config.user, now + lifetime_seconds };
    return code;
}

standin_answer standin_identity::token(const std::string& content_type, const std::string& body)
{
    // Only the start is compared, so that a parameter such as "; charset=utf-8" may follow the
    // type.
    if (content_type.rfind("application/x-www-form-urlencoded", 0) != 0)
        return oauth_error(400, "invalid_request", "the body must be application/x-www-form-urlencoded", 0);
    std::map<std::string, std::string> form = standin_parse_form(body);
    const std::string grant_type = param(form, "grant_type");
    if (grant_type != "authorization_code" && grant_type != "refresh_token")
        return oauth_error(400, "unsupported_grant_type", "grant_type must be authorization_code or refresh_token", 0);
    // A missing client_id is a malformed request and gets 400, a wrong one is an unknown client
    // and gets 401; param alone could not tell a missing one from an empty one.
    if (!form.count("client_id"))
        return oauth_error(400, "invalid_request", "client_id is missing", 0);
    if (param(form, "client_id") != m->config.client_id)
        return oauth_error(401, "invalid_client", "unknown client_id", 0);
    int64_t now = standin_unix_now();

    if (grant_type == "authorization_code") {
        for (const char* name : { "code", "code_verifier", "redirect_uri" })
            if (!form.count(name))
                return oauth_error(400, "invalid_request", std::string(name) + " is missing", 0);
        // The record is copied out and erased under one hold of the lock, so of two exchanges of
        // the same code at the same moment only one finds it.
        code_record record;
        {
            std::lock_guard guard(m->lock);
            auto it = m->codes.find(param(form, "code"));
            if (it == m->codes.end())
                return oauth_error(400, "invalid_grant", "unknown or used authorization code", reason_code_invalid);
            // Spent by its first presentation, whatever comes of it, so that nobody can try verifiers on it.
            record = it->second;
            m->codes.erase(it);
        }
        // A code is still good in the second it expires: with expires 1000 it is taken at 1000 and
        // refused at 1001.
        if (record.expires < now)
            return oauth_error(400, "invalid_grant", "the authorization code has expired", reason_code_expired);
        if (param(form, "redirect_uri") != record.redirect_uri)
            return oauth_error(
                400, "invalid_grant", "redirect_uri differs from the authorization request", reason_code_invalid);
        const std::string verifier = param(form, "code_verifier");
        // The client sent the hash first and shows the verifier only now, so hashing the verifier
        // must give the stored challenge. The form of the verifier is checked before it is hashed.
        if (!is_pkce_verifier(verifier) || !standin_equal_secret(standin_pkce_challenge(verifier), record.challenge))
            return oauth_error(
                400, "invalid_grant", "code_verifier does not match the code_challenge", reason_code_invalid);
        {
            // Counted only after every check has passed, so refused exchanges do not show in
            // code_grants_served. The block releases the lock before token_reply needs it.
            std::lock_guard guard(m->lock);
            ++m->code_grants;
        }
        return m->token_reply(record.user, *this);
    }

    if (!form.count("refresh_token"))
        return oauth_error(400, "invalid_request", "refresh_token is missing", 0);
    // Taken out in the same way as a code. token_reply then issues a new refresh token for the
    // same user, unless an override stands in for the reply.
    refresh_record record;
    {
        std::lock_guard guard(m->lock);
        auto it = m->refresh_tokens.find(param(form, "refresh_token"));
        if (it == m->refresh_tokens.end())
            return oauth_error(400, "invalid_grant", "unknown or revoked refresh token", reason_code_invalid);
        // Rotated on every use: the old token dies with its exchange.
        record = it->second;
        m->refresh_tokens.erase(it);
    }
    // The token is already erased here, so a second try with it is answered as unknown and not as
    // expired.
    if (record.expires < now)
        return oauth_error(400, "invalid_grant", "the refresh token has expired", reason_code_expired);
    {
        std::lock_guard guard(m->lock);
        ++m->refresh_grants;
    }
    return m->token_reply(record.user, *this);
}

standin_answer standin_identity::key_set() const { return standin_answer::json(200, jwks_text()); }

standin_answer standin_identity::login_complete(const std::string& authorization_header) const
{
    const std::string prefix = "Bearer ";
    if (authorization_header.rfind(prefix, 0) != 0)
        return error_page(401, "Not signed in.");
    standin_token_claims claims;
    // claims is filled only when the token passes, so nothing below reads an unchecked payload.
    if (verify_access_token(authorization_header.substr(prefix.size()), &claims).failed())
        return error_page(401, "The access token was not accepted.");
    Json::Value payload;
    std::string name;
    // The outer member must be known to be an object before it is indexed by name. If the name is
    // missing or not a text the page still appears, with an empty name.
    if (parse_json(claims.payload_json, payload) && payload["orrinth"].isObject()
        && payload["orrinth"]["name"].isString())
        name = payload["orrinth"]["name"].asString();
    return standin_answer::html(200,
        "<!DOCTYPE html><html><head><title>Signed in</title></head><body><h1>Signed in</h1><p>Signed in as "
            + standin_html_escape(name) + ".</p></body></html>");
}

std::string standin_identity::issue_access_token(const standin_user& user, int64_t lifetime_seconds) const
{
    int64_t now = standin_unix_now();
    // One copy under the lock, so issuer, audience and choice of key come from the same setting
    // even if set_token_shape runs meanwhile. Empty texts in it fall back to the configured
    // values.
    const standin_token_shape shape = token_shape();
    Json::Value payload(Json::objectValue);
    payload["iss"] = shape.issuer.empty() ? issuer() : shape.issuer;
    payload["sub"] = user.sub;
    payload["aud"] = shape.audience.empty() ? m->config.client_id : shape.audience;
    payload["iat"] = static_cast<Json::Int64>(now);
    payload["nbf"] = static_cast<Json::Int64>(now);
    // A lifetime of 0 or less gives a token that verify_access_token already treats as expired,
    // since it refuses exp equal to the current time.
    payload["exp"] = static_cast<Json::Int64>(now + lifetime_seconds);
    payload["scope"] = "sim";
    payload["jti"] = standin_random_hex(12);
    Json::Value account(Json::objectValue);
    account["name"] = user.name;
    account["email"] = user.email;
    account["nickname"] = user.nickname;
    account["avatar"] = user.avatar;
    payload["orrinth"] = account;

    Json::Value header(Json::objectValue);
    header["alg"] = "RS256";
    header["typ"] = "JWT";
    header["kid"] = current_kid();
    // The header names the current published key even when another key signs. A verifier therefore
    // finds a key for the kid and fails at the signature, not at the lookup.
    if (shape.foreign_key)
        return sign_token_with_foreign_key(standin_compact_json(header), standin_compact_json(payload));
    return sign_token(standin_compact_json(header), standin_compact_json(payload));
}

std::string standin_identity::issue_refresh_token(const standin_user& user, int64_t lifetime_seconds)
{
    int64_t now = standin_unix_now();
    std::lock_guard guard(m->lock);
    std::string token = m->secret_prefix + standin_random_hex(32);
    // Expired tokens stay for another hour, so that a late client hears "expired" and not
    // "unknown". One with expires 5000 goes when a token is issued after 8600.
    for (auto it = m->refresh_tokens.begin(); it != m->refresh_tokens.end();)
        it = it->second.expires + 3600 < now ? m->refresh_tokens.erase(it) : std::next(it);
    m->refresh_tokens[token] = { user, now + lifetime_seconds };
    return token;
}

// Signs the two texts exactly as given, without parsing them, so a caller can also sign headers or
// payloads that issue_access_token would not write.
std::string standin_identity::sign_token(std::string_view header_json, std::string_view payload_json) const
{
    std::string signing_input = standin_base64url_encode(header_json) + "." + standin_base64url_encode(payload_json);
    // The shared pointer keeps the key alive until the signature is done, though the lock is
    // already released.
    std::shared_ptr<signing_key> key = m->current();
    return signing_input + "." + standin_base64url_encode(rs256_sign(key->key.get(), signing_input));
}

std::string standin_identity::sign_token_with_foreign_key(
    std::string_view header_json, std::string_view payload_json) const
{
    EVP_PKEY* key = nullptr;
    {
        std::lock_guard guard(m->lock);
        // Made under the lock, so that two first callers do not each create a key; others that
        // need the lock wait during the generation.
        if (!m->foreign_key)
            m->foreign_key = standin_new_key(standin_key_kind::rsa_2048);
        key = m->foreign_key.get();
    }
    std::string signing_input = standin_base64url_encode(header_json) + "." + standin_base64url_encode(payload_json);
    return signing_input + "." + standin_base64url_encode(rs256_sign(key, signing_input));
}

void standin_identity::set_access_lifetime(int64_t seconds)
{
    std::lock_guard guard(m->lock);
    // Affects replies of token from now on. Tokens already issued keep the exp they were signed
    // with, and issue_access_token goes by its own argument.
    m->config.access_lifetime = seconds;
}

void standin_identity::set_auto_approve(bool approve)
{
    std::lock_guard guard(m->lock);
    m->config.auto_approve = approve;
}

void standin_identity::set_token_shape(standin_token_shape shape)
{
    std::lock_guard guard(m->lock);
    m->shape = std::move(shape);
}

standin_token_shape standin_identity::token_shape() const
{
    std::lock_guard guard(m->lock);
    return m->shape;
}

void standin_identity::set_secret_prefix(std::string prefix)
{
    std::lock_guard guard(m->lock);
    m->secret_prefix = std::move(prefix);
}

void standin_identity::set_token_reply_override(std::string body, int count)
{
    std::lock_guard guard(m->lock);
    m->reply_override = std::move(body);
    // An empty body switches the override off whatever the count; otherwise the next count token
    // replies carry the body.
    m->reply_override_count = m->reply_override.empty() ? 0 : count;
}

void standin_identity::revoke_refresh_tokens()
{
    std::lock_guard guard(m->lock);
    // Access tokens are not recorded here, so those already issued stay valid until they expire.
    m->refresh_tokens.clear();
}

int standin_identity::code_grants_served() const
{
    std::lock_guard guard(m->lock);
    return m->code_grants;
}

int standin_identity::refresh_grants_served() const
{
    std::lock_guard guard(m->lock);
    return m->refresh_grants;
}

// The order of the checks decides the error code: form, algorithm, key, signature, and then the
// claims, which are judged only once the signature has shown who wrote them. claims may be null
// when only the verdict is wanted, and it is written on success alone.
err_code_t standin_identity::verify_access_token(std::string_view token, standin_token_claims* claims) const
{
    size_t first = token.find('.');
    // Exactly two dots are allowed: "a.b.c" goes on, while "a.b" and "a.b.c.d" are refused.
    size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return err_app(err_app_jwt_exception);
    auto header_text = standin_base64url_decode(token.substr(0, first));
    auto payload_text = standin_base64url_decode(token.substr(first + 1, second - first - 1));
    auto signature = standin_base64url_decode(token.substr(second + 1));
    Json::Value header, payload;
    if (!header_text || !payload_text || !signature || !parse_json(*header_text, header) || !header.isObject()
        || !parse_json(*payload_text, payload) || !payload.isObject())
        return err_app(err_app_jwt_exception);
    // The algorithm is fixed here and not chosen by the token, so a header that asks for "none" or
    // for an HMAC is refused before any key is looked up.
    if (!header["alg"].isString() || header["alg"].asString() != "RS256")
        return err_app(err_app_jwt_verification);
    if (!header["kid"].isString())
        return err_app(err_app_jwt_exception);
    std::shared_ptr<signing_key> key = m->by_kid(header["kid"].asString());
    if (!key)
        return err_app(err_app_jwt_exception);
    // The signature covers the encoded text before the second dot. Encoding the parsed JSON again
    // could change blanks or member order and so the bytes.
    if (!rs256_verify(key->key.get(), token.substr(0, second), *signature))
        return err_app(err_app_jwt_signature);
    // Compared with the issuer as it is now, so set_issuer also makes tokens refused that were
    // issued under the former name.
    if (!payload["iss"].isString() || payload["iss"].asString() != issuer())
        return err_app(err_app_jwt_verification);
    if (!payload["exp"].isIntegral() || !payload["sub"].isString())
        return err_app(err_app_jwt_verification);
    if (payload["exp"].asInt64() <= standin_unix_now())
        return err_app(err_app_jwt_expired);
    if (claims) {
        claims->kid = key->kid;
        claims->sub = payload["sub"].asString();
        claims->issuer = payload["iss"].asString();
        claims->expires = payload["exp"].asInt64();
        // The payload text is handed on so that callers can read members without a field of their
        // own in claims, as login_complete does for the name.
        claims->payload_json = *payload_text;
    }
    return err_no_error;
}

std::string standin_identity::jwks_text() const
{
    Json::Value keys(Json::arrayValue);
    std::lock_guard guard(m->lock);
    // Lists the older keys along with the newest, so that clients can still check tokens signed
    // before a rotation that gave a new kid.
    for (const auto& k : m->keys) {
        Json::Value entry(Json::objectValue);
        entry["kty"] = "RSA";
        entry["use"] = "sig";
        entry["alg"] = "RS256";
        entry["kid"] = k->kid;
        entry["n"] = k->n;
        entry["e"] = k->e;
        if (!k->x5c.empty()) {
            Json::Value chain(Json::arrayValue);
            chain.append(k->x5c);
            entry["x5c"] = chain;
        }
        keys.append(entry);
    }
    Json::Value root(Json::objectValue);
    root["keys"] = keys;
    return standin_compact_json(root);
}

std::string standin_identity::current_kid() const { return m->current()->kid; }

// With same_kid the new key takes the place of the newest one under its old name, so tokens signed
// before find a key but fail the signature check. Otherwise the key is added under a fresh kid,
// the old one stays published and its tokens go on passing.
err_code_t standin_identity::rotate_key(standin_key_rotation how)
{
    std::string kid = how == standin_key_rotation::same_kid ? current_kid() : standin_random_hex(8);
    // Key generation is slow and runs before the lock is taken. If it fails, the present keys stay
    // in use.
    auto key = make_signing_key(standin_new_key(standin_key_kind::rsa_2048), kid, m->config.key_certificate);
    if (!key)
        return err_from_errno(EIO, "key generation failed: " + standin_openssl_error());
    std::lock_guard guard(m->lock);
    // Removal and addition share one hold of the lock, so current() never meets an empty list.
    if (how == standin_key_rotation::same_kid)
        m->keys.pop_back();
    m->keys.push_back(std::move(key));
    return err_no_error;
}

void standin_identity::set_issuer(std::string value)
{
    std::lock_guard guard(m->lock);
    m->config.issuer = std::move(value);
}

std::string standin_identity::issuer() const
{
    std::lock_guard guard(m->lock);
    return m->config.issuer;
}

// Returns a reference without the lock, which holds because client_id does not change after
// create. The reference is good only as long as this object lives.
const std::string& standin_identity::client_id() const { return m->config.client_id; }

std::string standin_pkce_challenge(std::string_view verifier)
{
    // Encodes the 32 raw digest bytes, which gives the 43 characters is_pkce_challenge expects.
    // The 64-character hex form would give 86 and match no client.
    return standin_base64url_encode(standin_sha256_raw(verifier));
}
