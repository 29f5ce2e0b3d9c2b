// Access tokens and key sets from any bytes, read and checked as the sign-in does: a token the checks accept has
// a payload the unverified readers read too, a key set that lets a token pass is a usable key set, and no
// exception leaves the checks. The first byte picks what the rest is:
//   0: "<header JSON>\n<payload JSON>", signed with the fixed key, so the date and party checks are reached;
//   1: a token as it stands, against the fixed key's set;
//   2: a key set, against a good token of the fixed key.
// The fixed key is made afresh by each run, so "@kid" in a header stands for its key id and "@keyset" in a key
// set for its whole key set, and "@client" for the client id the parties check expects.
#include "core/installer/license_mgr/jwt_verify.h"
#include "core/types/UTL_services.h"
#include "tools/standin_identity.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>
#include <memory>

namespace {

constexpr int64_t fixed_now = 1767225600; // 2026-01-01
jwt_time_point fixed_time_point() { return jwt_time_point(std::chrono::seconds(fixed_now)); }

struct fixed_key {
    std::unique_ptr<standin_identity> identity;
    std::string key_set;
    std::string good_token;
};

const fixed_key& key()
{
    static const fixed_key made = [] {
        fixed_key k;
        standin_identity_config config;
        config.key_certificate = true;
        if (standin_identity::create(config, k.identity).failed())
            std::abort();
        k.identity->set_issuer("https://identity.test");
        k.key_set = k.identity->key_set().body;
        const std::string header = "{\"alg\":\"RS256\",\"typ\":\"JWT\",\"kid\":\"" + k.identity->current_kid() + "\"}";
        const std::string payload = "{\"iss\":\"https://identity.test\",\"aud\":\"" + k.identity->client_id()
            + "\",\"iat\":" + std::to_string(fixed_now) + ",\"nbf\":" + std::to_string(fixed_now)
            + ",\"exp\":" + std::to_string(fixed_now + 600) + "}";
        k.good_token = k.identity->sign_token(header, payload);
        return k;
    }();
    return made;
}

std::string with_fixed_key(std::string text)
{
    const fixed_key& k = key();
    for (const auto& [name, value] : { std::pair<std::string, std::string>("@kid", k.identity->current_kid()),
             { "@keyset", k.key_set }, { "@client", k.identity->client_id() } }) {
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    }
    return text;
}

// What every token the checks accept must also give the unverified readers.
void check_accepted(const std::string& token, const std::string& key_set)
{
    const fixed_key& k = key();
    const err_code_t checked = jwt_check_validity(token, key_set);
    const err_code_t with_parties
        = jwt_check_validity(token, key_set, { "https://identity.test", k.identity->client_id() });
    if (with_parties.ok() && !checked.ok())
        std::abort();
    if (!checked.ok())
        return;
    Json::Value claims;
    jwt_time_point expiry;
    if (jwt_get_claims(token, claims).failed() || !claims.isObject() || jwt_get_expiry(token, expiry).failed()
        || jwt_check_jwks_validity(key_set).failed())
        std::abort();
    if (with_parties.ok() && jwt_check_parties(token, { "https://identity.test", k.identity->client_id() }).failed())
        std::abort();
}

} // namespace

CORVIDA_FUZZ_TARGET(jwt)
{
    if (size == 0)
        return 0;
    const fixed_key& k = key();
    UTL_scoped_services<jwt_clock_services> clock({ .now = fixed_time_point });
    const std::string rest = with_fixed_key(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    switch (data[0] % 3) {
    case 0: {
        const size_t split = rest.find('\n');
        if (split == std::string::npos)
            return 0;
        const std::string token = k.identity->sign_token(rest.substr(0, split), rest.substr(split + 1));
        check_accepted(token, k.key_set);
        Json::Value value;
        (void)jwt_get_claim_value(token, "sub", value);
        break;
    }
    case 1: {
        check_accepted(rest, k.key_set);
        Json::Value value;
        (void)jwt_get_claim_value(rest, "exp", value);
        jwt_time_point expiry;
        (void)jwt_get_expiry(rest, expiry);
        break;
    }
    default:
        (void)jwt_check_jwks_validity(rest);
        check_accepted(k.good_token, rest);
        break;
    }
    return 0;
}
