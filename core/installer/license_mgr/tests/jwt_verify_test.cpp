// Token checks against keys and tokens of the stand-in identity service: good tokens, the date leeways, other
// algorithms and keys, missing claims, certificates, the parties a token is for, and the unverified readers.
#include "core/installer/license_mgr/jwt_verify.h"
#include "core/types/UTL_services.h"
#include "tools/standin_identity.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <sstream>

namespace {

// The checks read a fixed clock: the date cases lie a second from their limits, which no delay may move.
constexpr int64_t fixed_now = 1'900'000'000;
int64_t now() { return fixed_now; }
// The clock handed to the checks, at the same second that now() gives the payloads, so a case's
// offset from now() is exactly the distance the check sees.
jwt_time_point fixed_time_point() { return jwt_time_point(std::chrono::seconds(fixed_now)); }

// With the indentation empty, jsoncpp writes no line breaks or padding, which gives the short form
// used for the signed parts and for an edited key set.
std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Each test starts with a fresh identity whose key has a certificate. The helpers build a token
// that passes, and a test then spoils one thing in it before or after signing.
class jwt_fixture : public ::testing::Test {
protected:
    // As a member it is constructed before SetUp and lives until the fixture is destroyed, so the
    // whole test body runs on the fixed clock.
    UTL_scoped_services<jwt_clock_services> m_clock { { .now = fixed_time_point } };
    void SetUp() override { make_identity(true); }

    // Replaces the current identity. Headers, payloads and key texts taken earlier belong to the
    // old one and must be built again after a second call.
    void make_identity(bool certificate)
    {
        standin_identity_config config;
        config.key_certificate = certificate;
        // On failure the assertion returns from this helper, so set_issuer is not reached without
        // an identity.
        ASSERT_FALSE(standin_identity::create(config, m_identity).failed());
        m_identity->set_issuer("https://identity.test");
    }

    // The kid is read at the time of the call, so the header names whichever key is current then.
    Json::Value header() const
    {
        Json::Value h;
        h["alg"] = "RS256";
        h["typ"] = "JWT";
        h["kid"] = m_identity->current_kid();
        return h;
    }
    // A baseline that passes: issued and valid from the fixed second, expiring 600 seconds later,
    // with the issuer set in make_identity and this identity's own client id as audience.
    Json::Value payload() const
    {
        Json::Value p;
        p["iss"] = "https://identity.test";
        p["sub"] = "6f1d2c8a-3b47-4e59-a0c2-9d8e7f6a5b41";
        p["aud"] = m_identity->client_id();
        p["iat"] = static_cast<Json::Int64>(now());
        p["nbf"] = static_cast<Json::Int64>(now());
        p["exp"] = static_cast<Json::Int64>(now() + 600);
        return p;
    }
    std::string sign(const Json::Value& h, const Json::Value& p) const { return m_identity->sign_token(compact(h), compact(p)); }

    std::unique_ptr<standin_identity> m_identity;
};

} // namespace

TEST_F(jwt_fixture, claims_signatures_and_algorithms_give_their_codes)
{
    struct token_case {
        const char* name;
        // Edits the good header and payload in place; a case leaves alone what it does not test.
        std::function<void(Json::Value& header, Json::Value& payload)> change;
        int32_t want; // 0 or the domain 7 value
    };
    // The date cases come in pairs around a limit. With the clock at 1,900,000,000, an exp of
    // 1,899,999,998 still passes and 1,899,999,997 does not; an iat of 1,900,007,200 passes and
    // 1,900,007,201 does not. A token that is too early gives the same code as one that is too
    // late, err_app_jwt_expired.
    const token_case cases[] = {
        { "good", [](Json::Value&, Json::Value&) {}, 0 },
        { "expired 2 s ago: the edge", [](Json::Value&, Json::Value& p) { p["exp"] = static_cast<Json::Int64>(now() - 2); }, 0 },
        { "expired 3 s ago", [](Json::Value&, Json::Value& p) { p["exp"] = static_cast<Json::Int64>(now() - 3); },
            err_app_jwt_expired },
        { "issued two hours ahead: the edge",
            [](Json::Value&, Json::Value& p) { p["iat"] = static_cast<Json::Int64>(now() + 7200); }, 0 },
        { "issued two hours and a second ahead",
            [](Json::Value&, Json::Value& p) { p["iat"] = static_cast<Json::Int64>(now() + 7201); },
            err_app_jwt_expired },
        { "valid only later", [](Json::Value&, Json::Value& p) { p["nbf"] = static_cast<Json::Int64>(now() + 7201); },
            err_app_jwt_expired },
        { "no nbf", [](Json::Value&, Json::Value& p) { p.removeMember("nbf"); }, err_app_jwt_verification },
        { "exp not an integer", [](Json::Value&, Json::Value& p) { p["exp"] = "soon"; }, err_app_jwt_verification },
        // Dates beyond what the clock holds are refused, not wrapped into "valid" or "expired".
        { "exp at the largest integer",
            [](Json::Value&, Json::Value& p) { p["exp"] = static_cast<Json::Int64>(INT64_MAX); },
            err_app_jwt_verification },
        { "exp of 9.2e18",
            [](Json::Value&, Json::Value& p) { p["exp"] = static_cast<Json::Int64>(9200000000000000000); },
            err_app_jwt_verification },
        { "iat at the smallest integer",
            [](Json::Value&, Json::Value& p) { p["iat"] = static_cast<Json::Int64>(INT64_MIN); },
            err_app_jwt_verification },
        { "nbf of -9.2e18",
            [](Json::Value&, Json::Value& p) { p["nbf"] = static_cast<Json::Int64>(-9200000000000000000); },
            err_app_jwt_verification },
        { "exp in the year 2118", [](Json::Value&, Json::Value& p) { p["exp"] = static_cast<Json::Int64>(4700000000); },
            err_app_jwt_verification },
        { "HS256", [](Json::Value& h, Json::Value&) { h["alg"] = "HS256"; }, err_app_jwt_verification },
        { "alg none", [](Json::Value& h, Json::Value&) { h["alg"] = "none"; }, err_app_jwt_verification },
        { "unknown kid", [](Json::Value& h, Json::Value&) { h["kid"] = "someone-else"; }, err_app_jwt_exception },
        { "no kid", [](Json::Value& h, Json::Value&) { h.removeMember("kid"); }, err_app_jwt_exception },
        { "no iss", [](Json::Value&, Json::Value& p) { p.removeMember("iss"); }, err_app_jwt_exception },
    };
    // Taken once, before the key is rotated below: every case and the tampered token are checked
    // against the key that signed them.
    const std::string keys = m_identity->jwks_text();
    for (const token_case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value h = header();
        Json::Value p = payload();
        // The change comes before signing, so the signature covers it and the expected code stems
        // from the edited field, not from a broken signature.
        c.change(h, p);
        const err_code_t result = jwt_check_validity(sign(h, p), keys);
        // A success is mapped to 0 here, so value() is read for failures only.
        EXPECT_EQ(result.failed() ? result.value() : 0, c.want);
    }

    // A token whose payload was changed after signing, and one signed by another key under the same kid.
    std::string token = sign(header(), payload());
    std::string tampered = token;
    // Flips the lowest bit of the payload's fifth character. The payload text begins with {"aud",
    // and that character holds the upper six bits of the u: d becomes e and the name reads "ayd".
    // The payload is still JSON, so the refusal comes from the signature and not from the parser.
    tampered[tampered.find('.') + 5] ^= 1;
    EXPECT_EQ(jwt_check_validity(tampered, keys).value(), err_app_jwt_signature);
    // Keeping the kid lets the lookup find a key, which then fails to verify the old token. An
    // unknown kid ends earlier, with err_app_jwt_exception.
    ASSERT_FALSE(m_identity->rotate_key(standin_key_rotation::same_kid).failed());
    EXPECT_EQ(jwt_check_validity(token, m_identity->jwks_text()).value(), err_app_jwt_signature);

    for (const char* bad : { "", "a.b", "a.b.c.d", "!!.??.**", "e30.e30.AAAA" })
        EXPECT_EQ(jwt_check_validity(bad, keys).value(), err_app_jwt_exception) << bad;
}

TEST_F(jwt_fixture, keys_with_and_without_certificates)
{
    // With a certificate both key forms verify; a token without an issuer uses the modulus alone.
    Json::Value p = payload();
    EXPECT_FALSE(jwt_check_validity(sign(header(), p), m_identity->jwks_text()).failed());
    // The claim stays present but empty. Removing it altogether is refused, as the "no iss" case
    // shows.
    p["iss"] = "";
    EXPECT_FALSE(jwt_check_validity(sign(header(), p), m_identity->jwks_text()).failed());

    make_identity(false);
    // Makes sure that no certificate is offered, so the success on the next line rests on the
    // modulus.
    EXPECT_EQ(m_identity->jwks_text().find("x5c"), std::string::npos);
    EXPECT_FALSE(jwt_check_validity(sign(header(), payload()), m_identity->jwks_text()).failed());

    // A certificate that does not load refuses the token even when the modulus would verify it.
    Json::Value set;
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream in(m_identity->jwks_text());
    ASSERT_TRUE(Json::parseFromStream(reader, in, &set, &errors));
    // This identity's set has no x5c, so jsoncpp's operator[] creates the array with this single
    // entry. The modulus is left as it was and verified a token just above, so the refusal is due
    // to the certificate alone.
    set["keys"][0]["x5c"][0] = "bm90IGEgY2VydGlmaWNhdGU=";
    EXPECT_EQ(jwt_check_validity(sign(header(), payload()), compact(set)).value(), err_app_jwt_exception);
}

TEST_F(jwt_fixture, a_token_is_accepted_only_from_the_identity_service_for_this_installer)
{
    const std::string keys = m_identity->jwks_text();
    // Issuer and audience are compared when the parties are passed; the call without them accepted
    // an empty issuer in the test above.
    const jwt_expected_parties parties { "https://identity.test", m_identity->client_id() };
    EXPECT_FALSE(jwt_check_validity(sign(header(), payload()), keys, parties).failed());

    Json::Value p = payload();
    p["iss"] = "https://elsewhere.test";
    EXPECT_EQ(jwt_check_validity(sign(header(), p), keys, parties).value(), err_app_jwt_verification);
    // Starts again from the good payload, so that the audience is the only thing wrong.
    p = payload();
    p["aud"] = "another-client";
    EXPECT_EQ(jwt_check_validity(sign(header(), p), keys, parties).value(), err_app_jwt_verification);
    p["aud"] = Json::Value(Json::arrayValue);
    p["aud"].append("another-client");
    // The installer's id comes second, so the check has to look beyond the first entry.
    p["aud"].append(m_identity->client_id());
    EXPECT_FALSE(jwt_check_validity(sign(header(), p), keys, parties).failed()) << "one of several audiences";
    // From here p has no audience: azp can stand in for it, and with neither claim the token is
    // refused.
    p.removeMember("aud");
    p["azp"] = m_identity->client_id();
    EXPECT_FALSE(jwt_check_validity(sign(header(), p), keys, parties).failed()) << "the authorised party";
    p.removeMember("azp");
    EXPECT_EQ(jwt_check_validity(sign(header(), p), keys, parties).value(), err_app_jwt_verification);
}

// Needs no identity, as these readers take plain text; the fixed clock is installed only for the
// last two checks.
TEST(jwt_readers, key_sets_claims_expiry_and_time)
{
    EXPECT_EQ(jwt_check_jwks_validity("{}").value(), err_app_jwks_invalid);
    EXPECT_EQ(jwt_check_jwks_validity("not json").value(), err_app_jwks_invalid);
    // Valid JSON of the wrong shape, here and in the next line, gives another code than text that
    // does not parse or an object without "keys".
    EXPECT_EQ(jwt_check_jwks_validity("[]").value(), err_app_jwt_exception);
    EXPECT_EQ(jwt_check_jwks_validity(R"({"keys": [1]})").value(), err_app_jwt_exception);
    // An empty list of keys is a valid set; a token would fail later, when its kid is looked up.
    EXPECT_FALSE(jwt_check_jwks_validity(R"({"keys": []})").failed());

    // Unverified reading of a token made by hand: {"alg":"none"} . {"exp":1700000000,"who":{"a":1}} . signature.
    const std::string token = "eyJhbGciOiJub25lIn0.eyJleHAiOjE3MDAwMDAwMDAsIndobyI6eyJhIjoxfX0.c2ln";
    Json::Value value;
    ASSERT_FALSE(jwt_get_claim_value(token, "who", value).failed());
    EXPECT_TRUE(value.isObject());
    EXPECT_EQ(value["a"].asInt(), 1);
    // A claim that is absent has its own code, so a caller can tell it from a token that cannot be
    // read, which gives err_app_jwt_exception below.
    EXPECT_EQ(jwt_get_claim_value(token, "missing", value).value(), err_app_jwt_claim_missing);
    jwt_time_point expiry;
    ASSERT_FALSE(jwt_get_expiry(token, expiry).failed());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count(), 1700000000);
    Json::Value claims;
    ASSERT_FALSE(jwt_get_claims(token, claims).failed());
    EXPECT_EQ(claims.size(), 2u);
    EXPECT_EQ(jwt_get_claims("garbage", claims).value(), err_app_jwt_exception);
    // {"exp":9200000000000000000}, {"exp":-9200000000000000000} and {"exp":4700000000}: times no time point holds
    // with room for the checks' arithmetic are refused.
    for (const char* far : { "eyJleHAiOjkyMDAwMDAwMDAwMDAwMDAwMDB9", "eyJleHAiOi05MjAwMDAwMDAwMDAwMDAwMDAwfQ",
             "eyJleHAiOjQ3MDAwMDAwMDB9" })
        EXPECT_EQ(jwt_get_expiry(std::string("eyJhbGciOiJub25lIn0.") + far + ".c2ln", expiry).value(),
            err_app_jwt_exception)
            << far;
    // {"alg":"none"} . {"sub":"x"}: no expiry.
    EXPECT_EQ(jwt_get_expiry("eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.c2ln", expiry).value(), err_app_jwt_claim_missing);

    using namespace std::chrono;
    UTL_scoped_services<jwt_clock_services> clock({ .now = fixed_time_point });
    // Whole seconds are returned, with the fraction cut off: 1.9 s gives 1 and -1.9 s gives -1,
    // where rounding down would give -2. Whole numbers this small are exact in a float, so
    // EXPECT_EQ is enough.
    EXPECT_EQ(jwt_seconds_until(fixed_time_point() + milliseconds(1900)), 1.0f);
    EXPECT_EQ(jwt_seconds_until(fixed_time_point() - milliseconds(1900)), -1.0f) << "toward zero";
}
