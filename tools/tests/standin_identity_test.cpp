#include "tools/standin_crypto.h"
#include "tools/standin_identity.h"
#include "tools/tests/standin_test_support.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

namespace {

// The service has to know this client: with "ffff" in its place token() answers 401, and with
// "0000" authorize() answers 400. make_identity() does not set it, so it has to match the client
// in the default configuration.
constexpr const char* client_id = "7c41e2a95b0d38f6c1a7e04b92d5f613";
// A loopback address, since authorize() sends answers nowhere else. Nothing has to listen on the
// port: the tests read the Location header and do not follow it.
constexpr const char* redirect_uri = "http://127.0.0.1:49152/login/redirect";
// adjust runs after the common settings, so a test can replace them. It is a plain function
// pointer, which takes a lambda only if that captures nothing. A failed create() is reported here
// without ending the test, so callers assert on the pointer before they use it.
std::unique_ptr<standin_identity> make_identity(void (*adjust)(standin_identity_config&) = nullptr)
{
    standin_identity_config config;
    config.signing_key_pem = shared_signing_key_pem();
    // The hand-written payloads below repeat this text as their "iss", so that the issuer is not
    // what gets them refused. Change both together.
    config.issuer = "https://127.0.0.1:1";
    if (adjust)
        adjust(config);
    std::unique_ptr<standin_identity> id;
    err_code_t e = standin_identity::create(config, id);
    EXPECT_TRUE(e.ok()) << e.message;
    return id;
}

// Joins the values as they are, without percent-encoding. The usual values hold no '&', '+' or
// '%', so they survive the decoding; a caller with such characters in the code must encode it
// first.
std::string code_form(const std::string& code, const std::string& verifier, const std::string& redirect = redirect_uri,
    const std::string& client = client_id)
{
    return "grant_type=authorization_code&client_id=" + client + "&code_verifier=" + verifier
        + "&redirect_uri=" + redirect + "&code=" + code;
}

const char* form_type = "application/x-www-form-urlencoded";

} // namespace

TEST(standin_identity, pkce_challenge_is_the_rfc_s256_value)
{
    // A known pair from the PKCE standard: the challenge is the unpadded base64url text of the
    // verifier's SHA-256, so 32 bytes give 43 characters. A fixed value also catches a wrong
    // alphabet or leftover padding, which a comparison of the code with itself would miss.
    EXPECT_EQ(standin_pkce_challenge(rfc_verifier), rfc_challenge);
}

TEST(standin_identity, issued_tokens_carry_the_claims_and_verify_against_the_published_key_set)
{
    auto id = make_identity();
    ASSERT_TRUE(id);
    // The times are those of the issue, whenever it ran: bracketed by the clock, not compared with a guess.
    const int64_t before = standin_unix_now();
    // The lifetime of 600 seconds comes back below as exp = iat + 600.
    std::string token = id->issue_access_token(standin_user {}, 600);
    const int64_t after = standin_unix_now();
    standin_token_claims claims;
    err_code_t e = id->verify_access_token(token, &claims);
    ASSERT_TRUE(e.ok()) << e.message;
    Json::Value payload = parse_json_text(claims.payload_json);
    EXPECT_EQ(payload["iss"].asString(), "https://127.0.0.1:1");
    EXPECT_EQ(payload["sub"].asString(), standin_user {}.sub);
    const int64_t issued = payload["iat"].asInt64();
    EXPECT_GE(issued, before);
    EXPECT_LE(issued, after);
    EXPECT_EQ(payload["nbf"].asInt64(), issued);
    EXPECT_EQ(payload["exp"].asInt64(), issued + 600);
    EXPECT_EQ(payload["orrinth"]["name"].asString(), "Test Pilot");
    EXPECT_TRUE(payload["orrinth"]["email"].isString());
    // A token is header.payload.signature, so the text before the first dot is the header.
    Json::Value header = parse_json_text(*standin_base64url_decode(token.substr(0, token.find('.'))));
    EXPECT_EQ(header["alg"].asString(), "RS256");
    // The kid tells a client which entry of the published set to check with, so it must name the
    // key that signs now.
    EXPECT_EQ(header["kid"].asString(), id->current_kid());
    // This check gets nothing but the token and the published text, which is all a real client
    // has.
    EXPECT_TRUE(verifies_with_key_set(token, id->jwks_text()));
}

// Each row names the error it expects, so a token that is refused for the wrong reason fails the
// test too.
TEST(standin_identity, refuses_tokens_it_did_not_issue_or_that_expired)
{
    auto id = make_identity();
    ASSERT_TRUE(id);
    std::string good = id->issue_access_token(standin_user {}, 600);
    // Cuts out the text between the first and the last dot. In "hh.ppp.ss" these are at 2 and 6,
    // so it takes 6 - 2 - 1 = 3 characters from position 3.
    std::string payload_part = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
    std::string forged_payload = *standin_base64url_decode(payload_part);
    // Both names are 10 characters long, and the name must stand in the payload as plain text: if
    // find() came back with npos, replace() would throw.
    forged_payload.replace(forged_payload.find("Test Pilot"), 10, "Evil Pilot");
    // Header and signature stay as issued and the payload is still well-formed JSON, so the
    // signature is the one thing that no longer fits.
    std::string tampered
        = good.substr(0, good.find('.') + 1) + standin_base64url_encode(forged_payload) + good.substr(good.rfind('.'));
    // The real kid lets the hand-made headers lead to a published key, so those rows fail on the
    // algorithm or the issuer and not on the key lookup.
    std::string kid = id->current_kid();
    struct token_case {
        const char* name;
        std::string token;
        int32_t want;
    };
    // Apart from the tampered and the malformed row, the service signs these tokens itself, so a
    // good signature alone must not be enough. The exp of 9999999999 lies centuries ahead, which
    // keeps expiry out of the rows about kid and issuer. A lifetime of -10 gives a token that ran
    // out ten seconds before it was issued.
    const token_case cases[] = {
        { "tampered payload", tampered, err_app_jwt_signature },
        { "expired", id->issue_access_token(standin_user {}, -10), err_app_jwt_expired },
        { "another algorithm", id->sign_token(R"({"alg":"HS256","kid":")" + kid + R"("})", "{}"),
            err_app_jwt_verification },
        { "unknown kid",
            id->sign_token(
                R"({"alg":"RS256","kid":"nope"})", R"({"iss":"https://127.0.0.1:1","sub":"x","exp":9999999999})"),
            err_app_jwt_exception },
        { "foreign issuer",
            id->sign_token(R"({"alg":"RS256","kid":")" + kid + R"("})",
                R"({"iss":"https://elsewhere","sub":"x","exp":9999999999})"),
            err_app_jwt_verification },
        { "not a token", "abc.def", err_app_jwt_exception },
    };
    for (const token_case& c : cases) {
        SCOPED_TRACE(c.name);
        err_code_t e = id->verify_access_token(c.token, nullptr);
        EXPECT_TRUE(e.is(err_domain_app, c.want)) << e.code;
    }
}

// Rotation comes in two kinds: new_kid adds a key beside the old one, while same_kid puts a new
// key under the current name and so breaks the tokens signed before.
TEST(standin_identity, key_rotation_keeps_or_breaks_earlier_tokens_as_asked)
{
    auto id = make_identity();
    ASSERT_TRUE(id);
    // Has to be issued before the rotation, since it stands for a token a client already holds.
    std::string before = id->issue_access_token(standin_user {}, 600);
    std::string first_kid = id->current_kid();

    ASSERT_TRUE(id->rotate_key(standin_key_rotation::new_kid).ok());
    EXPECT_NE(id->current_kid(), first_kid);
    EXPECT_TRUE(id->verify_access_token(before, nullptr).ok()) << "the old key stays published";
    EXPECT_EQ(parse_json_text(id->jwks_text())["keys"].size(), 2u);

    std::string second = id->issue_access_token(standin_user {}, 600);
    std::string second_kid = id->current_kid();
    ASSERT_TRUE(id->rotate_key(standin_key_rotation::same_kid).ok());
    EXPECT_EQ(id->current_kid(), second_kid);
    // The kid of this token is still published but now names another key. The lookup therefore
    // succeeds and the signature check fails, which gives a different error from the one for an
    // unknown kid.
    EXPECT_TRUE(id->verify_access_token(second, nullptr).is(err_domain_app, err_app_jwt_signature));
    EXPECT_FALSE(verifies_with_key_set(second, id->jwks_text()));
    // The replacement key is the one in use and the one published: a token issued now verifies
    // with the same set that refuses the earlier one.
    EXPECT_TRUE(verifies_with_key_set(id->issue_access_token(standin_user {}, 600), id->jwks_text()));
}

TEST(standin_identity, code_grant_checks_the_code_its_verifier_and_its_redirect)
{
    struct grant_case {
        const char* name;
        std::string form;
        int status;
        int reason_code; // 0: none expected
    };
    auto id = make_identity();
    ASSERT_TRUE(id);
    // Four codes, because a failed try can spend one: c1 is lost to the wrong verifier, c2 goes to
    // the wrong redirect, c3 to the requests refused without a reason code, and c4 is the one that
    // is exchanged.
    std::string c1 = id->issue_code(rfc_challenge, redirect_uri);
    std::string c2 = id->issue_code(rfc_challenge, redirect_uri);
    std::string c3 = id->issue_code(rfc_challenge, redirect_uri);
    std::string c4 = id->issue_code(rfc_challenge, redirect_uri);
    // The rows run in this order on one instance, and "spent by the failed try" and "used twice"
    // only make sense after the row before them. Reason 3 marks a code that cannot be exchanged;
    // requests refused for their client, their fields or their grant type carry no reason. The
    // wrong verifier has 43 characters, the shortest length PKCE allows, so it is well formed and
    // merely does not match.
    const grant_case cases[] = {
        { "wrong verifier", code_form(c1, std::string(43, 'A')), 400, 3 },
        { "spent by the failed try", code_form(c1, rfc_verifier), 400, 3 },
        { "unknown code", code_form("0123", rfc_verifier), 400, 3 },
        { "other redirect", code_form(c2, rfc_verifier, "http://127.0.0.1:1/login/redirect"), 400, 3 },
        { "other client", code_form(c3, rfc_verifier, redirect_uri, "ffff"), 401, 0 },
        { "missing verifier", "grant_type=authorization_code&client_id=" + std::string(client_id) + "&code=" + c3, 400,
            0 },
        { "unknown grant", "grant_type=password&client_id=" + std::string(client_id), 400, 0 },
        { "good", code_form(c4, rfc_verifier), 200, 0 },
        { "used twice", code_form(c4, rfc_verifier), 400, 3 },
    };
    for (const grant_case& c : cases) {
        SCOPED_TRACE(c.name);
        standin_answer a = id->token(form_type, c.form);
        EXPECT_EQ(a.status, c.status) << a.body;
        Json::Value body = parse_json_text(a.body);
        // A 0 in the table means that the field must be absent from the reply, not that it is
        // present with the value 0.
        if (c.reason_code) {
            EXPECT_EQ(body["reason_code"].asInt(), c.reason_code);
        } else {
            EXPECT_FALSE(body.isMember("reason_code"));
        }
        if (c.status == 200) {
            EXPECT_TRUE(id->verify_access_token(body["access_token"].asString(), nullptr).ok());
            EXPECT_FALSE(body["refresh_token"].asString().empty());
        }
    }
    // The code is fresh and the verifier right, so the content type is the one thing left to
    // refuse.
    EXPECT_EQ(
        id->token("application/json", code_form(id->issue_code(rfc_challenge, redirect_uri), rfc_verifier)).status,
        400);
}

TEST(standin_identity, expired_codes_and_refresh_tokens_say_so)
{
    // A lifetime of -1 puts the end before the moment of issue, so the test sees expired codes
    // without having to sleep.
    auto id = make_identity([](standin_identity_config& c) {
        c.code_lifetime = -1;
        c.refresh_lifetime = -1;
    });
    ASSERT_TRUE(id);
    standin_answer a = id->token(form_type, code_form(id->issue_code(rfc_challenge, redirect_uri), rfc_verifier));
    EXPECT_EQ(a.status, 400);
    // Expired is 11 and invalid is 3, so a client can tell a secret that came too late from one
    // that is wrong or already used.
    EXPECT_EQ(parse_json_text(a.body)["reason_code"].asInt(), 11);
    std::string refresh = id->issue_refresh_token(standin_user {}, -1);
    a = id->token(
        form_type, "grant_type=refresh_token&client_id=" + std::string(client_id) + "&refresh_token=" + refresh);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(parse_json_text(a.body)["reason_code"].asInt(), 11);
}

TEST(standin_identity, refresh_rotates_the_refresh_token)
{
    auto id = make_identity();
    ASSERT_TRUE(id);
    std::string refresh = id->issue_refresh_token(standin_user {}, 600);
    // Kept in a variable because the very same request is sent twice: the first must succeed and
    // the second must fail.
    std::string form = "grant_type=refresh_token&client_id=" + std::string(client_id) + "&refresh_token=" + refresh;
    standin_answer a = id->token(form_type, form);
    ASSERT_EQ(a.status, 200) << a.body;
    Json::Value body = parse_json_text(a.body);
    EXPECT_TRUE(id->verify_access_token(body["access_token"].asString(), nullptr).ok());
    EXPECT_NE(body["refresh_token"].asString(), refresh);
    EXPECT_EQ(id->token(form_type, form).status, 400) << "a refresh token works once";
    // The new token still works after the replay above, so refusing a spent token does not revoke
    // its successor.
    EXPECT_EQ(id->token(form_type,
                    "grant_type=refresh_token&client_id=" + std::string(client_id)
                        + "&refresh_token=" + body["refresh_token"].asString())
                  .status,
        200);
}

TEST(standin_identity, authorize_redirects_only_to_loopback_and_only_with_s256)
{
    auto id = make_identity();
    ASSERT_TRUE(id);
    // Starts from a request that would be approved and applies the changes of one row, so a row
    // lists just what is different. An empty value takes the parameter out instead of sending it
    // empty.
    auto request = [](std::map<std::string, std::string> changes) {
        std::map<std::string, std::string> p = { { "client_id", client_id }, { "scope", "sim" },
            { "response_type", "code" }, { "code_challenge", rfc_challenge }, { "code_challenge_method", "S256" },
            { "redirect_uri", redirect_uri }, { "state", "0d5c9b0e-58d1-4c3a-9a34-2f0b6b1c8e77" }, { "iap", "0" } };
        for (auto& [k, v] : changes)
            if (v.empty())
                p.erase(k);
            else
                p[k] = v;
        return p;
    };
    // Gives an empty string when there is no Location header, which is how the rows without a
    // redirect are checked.
    auto location = [](const standin_answer& a) {
        for (const auto& [name, value] : a.headers)
            if (name == "Location")
                return value;
        return std::string();
    };
    struct authorize_case {
        const char* name;
        std::map<std::string, std::string> changes;
        int status;
        std::string location_prefix; // empty: no redirect at all
    };
    const std::string back = std::string(redirect_uri) + "?";
    const authorize_case cases[] = {
        { "approved", {}, 302, back + "code=" },
        { "plain method", { { "code_challenge_method", "plain" } }, 302, back + "error=invalid_request" },
        { "short challenge", { { "code_challenge", "abc" } }, 302, back + "error=invalid_request" },
        { "token response", { { "response_type", "token" } }, 302, back + "error=unsupported_response_type" },
        { "other scope", { { "scope", "profile" } }, 302, back + "error=invalid_scope" },
        // Without a trusted client and a loopback target the error is shown, never sent somewhere.
        { "foreign redirect", { { "redirect_uri", "http://evil.example/login/redirect" } }, 400, "" },
        { "redirect with user part", { { "redirect_uri", "http://127.0.0.1:80@evil.example/" } }, 400, "" },
        { "unknown client", { { "client_id", "0000" } }, 400, "" },
    };
    for (const authorize_case& c : cases) {
        SCOPED_TRACE(c.name);
        standin_answer a = id->authorize("GET", request(c.changes));
        EXPECT_EQ(a.status, c.status);
        if (c.location_prefix.empty()) {
            EXPECT_EQ(location(a), "");
        } else {
            EXPECT_EQ(location(a).rfind(c.location_prefix, 0), 0u) << location(a);
            // The state comes back with errors as well as with a code, since the client uses it to
            // match the answer to its request.
            EXPECT_NE(location(a).find("&state=0d5c9b0e-58d1-4c3a-9a34-2f0b6b1c8e77"), std::string::npos);
        }
    }

    // The code sent back exchanges with the verifier of the challenge.
    std::string loc = location(id->authorize("GET", request({})));
    // The code is the first parameter and ends at the first '&'. In "u?code=ab&state=s", "code="
    // is at 2 and '&' at 9, so this takes 9 - 2 - 5 = 2 characters from position 7: "ab".
    std::string code = loc.substr(loc.find("code=") + 5, loc.find('&') - loc.find("code=") - 5);
    EXPECT_EQ(id->token(form_type, code_form(code, rfc_verifier)).status, 200);
}

TEST(standin_identity, sign_in_page_asks_for_the_password_when_one_is_set)
{
    // Without automatic approval authorize() answers with a page first and redirects after a POST
    // that approves.
    auto id = make_identity([](standin_identity_config& c) {
        c.auto_approve = false;
        c.user.password = "letmein";
    });
    ASSERT_TRUE(id);
    std::map<std::string, std::string> p = { { "client_id", client_id }, { "scope", "sim" },
        { "response_type", "code" }, { "code_challenge", rfc_challenge }, { "code_challenge_method", "S256" },
        { "redirect_uri", redirect_uri }, { "state", "s" } };
    standin_answer page = id->authorize("GET", p);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("type=\"password\""), std::string::npos);
    // The page carries the request's values in its form. The test plays the browser by sending the
    // same map again, with approve and password added.
    EXPECT_NE(
        page.body.find("name=\"code_challenge\" value=\"" + std::string(rfc_challenge) + "\""), std::string::npos);

    p["approve"] = "1";
    p["password"] = "wrong";
    standin_answer refused = id->authorize("POST", p);
    // A wrong password brings the page back with status 200 and a message, so the status alone
    // does not show whether the sign-in worked.
    EXPECT_EQ(refused.status, 200);
    EXPECT_NE(refused.body.find("Wrong password."), std::string::npos);
    p["password"] = "letmein";
    EXPECT_EQ(id->authorize("POST", p).status, 302);
}

TEST(standin_identity, secrets_with_form_characters_exchange_only_when_encoded)
{
    auto id = make_identity();
    ASSERT_TRUE(id);
    // These characters mean something in a form: '+' reads as a space, '&' ends the field and '%'
    // starts an escape. Sent raw, "code=a+b&c=d..." is read as the code "a b" and a second field
    // named c.
    id->set_secret_prefix("a+b&c=d%e ");
    const std::string code = id->issue_code(rfc_challenge, redirect_uri);
    EXPECT_EQ(code.rfind("a+b&c=d%e ", 0), 0u);
    // As it is, the form splits and decodes the code into something else.
    standin_answer a = id->token(form_type, code_form(code, rfc_verifier));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(parse_json_text(a.body)["reason_code"].asInt(), 3);
    const std::string encoded = standin_percent_encode(id->issue_code(rfc_challenge, redirect_uri));
    a = id->token(form_type, code_form(encoded, rfc_verifier));
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string refresh = parse_json_text(a.body)["refresh_token"].asString();
    EXPECT_EQ(refresh.rfind("a+b&c=d%e ", 0), 0u);
    a = id->token(form_type,
        "grant_type=refresh_token&client_id=" + std::string(client_id)
            + "&refresh_token=" + standin_percent_encode(refresh));
    EXPECT_EQ(a.status, 200) << a.body;
    // Two code requests were made so far but one was refused, so the counter covers successful
    // grants and not tries.
    EXPECT_EQ(id->code_grants_served(), 1);
    EXPECT_EQ(id->refresh_grants_served(), 1);

    // Revoked refresh tokens are refused as invalid.
    const std::string next = parse_json_text(a.body)["refresh_token"].asString();
    // The newest refresh token has not been used yet, so its refusal can come from nothing but the
    // revocation.
    id->revoke_refresh_tokens();
    a = id->token(form_type,
        "grant_type=refresh_token&client_id=" + std::string(client_id)
            + "&refresh_token=" + standin_percent_encode(next));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(parse_json_text(a.body)["reason_code"].asInt(), 3);
    // A code issued with a lifetime of its own.
    a = id->token(
        form_type, code_form(standin_percent_encode(id->issue_code(rfc_challenge, redirect_uri, -5)), rfc_verifier));
    // The lifetime of -5 given with the code decides here, as the configuration is left at its
    // defaults. The prefix is still in force, so this code has to be encoded too; otherwise the
    // answer would be 3 instead of 11.
    EXPECT_EQ(parse_json_text(a.body)["reason_code"].asInt(), 11);
}

TEST(standin_identity, token_shapes_and_reply_overrides_make_tokens_a_client_must_refuse)
{
    auto id = make_identity();
    ASSERT_TRUE(id);
    // Taken before the shapes are set; these change what is issued and not the published keys, so
    // one copy serves the whole test.
    const std::string jwks = id->jwks_text();
    // Reads the claims without checking the signature, since the tokens made here are meant to
    // fail checks.
    auto claims_of = [](const std::string& token) {
        const size_t first = token.find('.');
        const size_t second = token.find('.', first + 1);
        return parse_json_text(*standin_base64url_decode(token.substr(first + 1, second - first - 1)));
    };

    // Issuer and audience are wrong but the signature is good, so a client that checks just the
    // signature would accept this token.
    id->set_token_shape({ .issuer = "https://elsewhere.example", .audience = "other-client" });
    std::string token = id->issue_access_token(standin_user {}, 600);
    EXPECT_EQ(claims_of(token)["iss"].asString(), "https://elsewhere.example");
    EXPECT_EQ(claims_of(token)["aud"].asString(), "other-client");
    EXPECT_TRUE(verifies_with_key_set(token, jwks));

    // Fields that are not named take their defaults, so this shape asks for the normal issuer and
    // audience again. The error below is the one for a bad signature, not for an unknown kid, so
    // the token still names a kid the service knows.
    id->set_token_shape({ .foreign_key = true });
    token = id->issue_access_token(standin_user {}, 600);
    EXPECT_FALSE(verifies_with_key_set(token, jwks)) << "signed by a key the set does not hold";
    EXPECT_TRUE(id->verify_access_token(token, nullptr).is(err_domain_app, err_app_jwt_signature));

    // Back to ordinary tokens, so that the override alone decides what the next reply looks like.
    id->set_token_shape({});
    id->set_token_reply_override(R"({"refresh_token": "r"})");
    standin_answer a = id->token(form_type, code_form(id->issue_code(rfc_challenge, redirect_uri), rfc_verifier));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"refresh_token": "r"})");
    // Needs a new code, since the one before went into the request that got the override.
    a = id->token(form_type, code_form(id->issue_code(rfc_challenge, redirect_uri), rfc_verifier));
    EXPECT_TRUE(parse_json_text(a.body).isMember("access_token")) << "the override is spent";
}
