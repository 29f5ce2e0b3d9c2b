// Access-token verification against the key-set cache and the stand-in's key set (rotation, foreign keys, no
// network, wrong parties, missing claims), the stored credentials, the freshness check, the refresh schedules on
// a timer the test advances, and log out.
#include "core/installer/license_mgr/sign_in_values.h"
#include "core/installer/license_mgr/tests/grants_fixture.h"
#include "core/installer/license_mgr/token_checks.h"
#include "core/installer/license_mgr/token_grants.h"
#include "core/installer/license_mgr/token_store.h"
#include "core/thread/UTL_broadcaster.h"
#include "tools/standin_crypto.h"

#include <algorithm>
#include <filesystem>
#include <json/json.h>

namespace {

using kind = cv_license_mgr_result_kind;

// An empty indentation makes the writer put the whole value on one line, the form signed_token
// passes on for signing.
std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Whole seconds since the epoch, the unit of the iat, nbf and exp claims. It reads the system
// clock directly.
int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Keeps the second number of each sign_in_message in order of arrival and ignores other messages,
// so a test can compare the whole sequence.
class message_listener final : public UTL_notifiable {
public:
    void notify(int32_t a, int32_t b, void*) override
    {
        if (a == sign_in_message)
            parameters.push_back(b);
    }
    std::vector<int32_t> parameters;
};

class checks_fixture : public grants_fixture {
protected:
    // Checks a token against the key-set cache under `base`, inside run_held, which supplies the
    // hold the call asks for.
    err_code_t verify(const std::string& token)
    {
        return run_held<err_code_t>(
            [&](session_hold& hold) { return verify_access_token(base, nullptr, token, hold); });
    }

    // The payload the service would sign now, for tests to spoil.
    Json::Value payload(int64_t lifetime = 3600)
    {
        // Read once, so that exp minus iat is exactly `lifetime`.
        const int64_t now = unix_now();
        Json::Value p(Json::objectValue);
        p["iss"] = server().service_base();
        p["aud"] = installer_oauth_client_id;
        p["sub"] = standin_user {}.sub;
        p["iat"] = static_cast<Json::Int64>(now);
        p["nbf"] = static_cast<Json::Int64>(now);
        p["exp"] = static_cast<Json::Int64>(now + lifetime);
        // Verification needs name and email in here: the cases that remove either expect
        // err_app_jwt_claim_missing.
        Json::Value account(Json::objectValue);
        account["name"] = "Test Pilot";
        account["email"] = "test.pilot@example.invalid";
        account["nickname"] = "testpilot";
        p["orrinth"] = account;
        return p;
    }
    // Signs whatever payload it is given under the service's current kid, so a spoiled payload is
    // refused for its claims and not for its signature.
    std::string signed_token(const Json::Value& p)
    {
        Json::Value header(Json::objectValue);
        header["alg"] = "RS256";
        header["typ"] = "JWT";
        header["kid"] = identity().current_kid();
        return identity().sign_token(compact(header), compact(p));
    }

    // The IDENT lines written since the mark.
    std::vector<std::string> ident_lines_since(size_t mark)
    {
        // `mark` is an earlier size of ident_lines(): with a mark of 12 and 15 lines now, the last
        // three come back. The min keeps the start iterator within the list if the mark is larger
        // than the list.
        std::vector<std::string> lines = ident_lines();
        return std::vector<std::string>(
            lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())), lines.end());
    }
    // Only the lines of the key-set steps.
    static std::vector<std::string> keystore_steps(const std::vector<std::string>& lines)
    {
        // The search text lacks its first letter so that it finds both "Keystore" and "keystore".
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.find("eystore") != std::string::npos)
                out.push_back(l);
        return out;
    }

    // `count` is the total since the test began, not the number of new waits. Waiting for the next
    // schedule step therefore means asking for one more than the test has seen so far.
    void wait_for_timer_waits(size_t count)
    {
        pump_or_abort([&] { return timer_waits().size() >= count; });
    }
};

// The log lines that tell which path verification took. They are compared whole and in order, so a
// change to the wording or the sequence in the verifier has to be made here too.
const std::string getting = "Getting keystore from disk...";
const std::string not_found = "Keystore not found on disk!";
const std::string updating = "Updating keystore cache from network...";
const std::string retrying = "Couldn't verify JWT signature. Trying new keystore.";
const std::string unreachable = "Keystore could not be fetched from network. Unable to verify AUTH JWT!";

} // namespace

TEST_F(checks_fixture, verification_takes_the_cache_first_and_the_network_once)
{
    // Issued once and used by several steps, so their different results come from the cache and
    // the network, not from the token.
    const std::string good = identity().issue_access_token(standin_user {}, 3600);
    struct step {
        const char* name;
        std::function<void()> arrange;
        std::function<std::string()> token;
        int error; // 0: trusted
        // Key-set requests this step alone should cause; the loop adds them up.
        int fetches;
        std::vector<std::string> keystore_lines;
    };
    const std::string old_set = identity().jwks_text();
    const std::vector<step> steps = {
        { "cached set verifies", [&] { ASSERT_TRUE(key_set_cache_write(base, old_set)); }, [&] { return good; }, 0, 0,
            { getting } },
        { "no cache: one fetch", [&] { std::filesystem::remove(store_file(key_set_cache_name)); }, [&] { return good; },
            0, 1, { getting, not_found, updating, getting } },
        { "no cache, a slow key-set endpoint",
            [&] {
                // The fetch of the step before has written the cache again, so it has to be
                // removed once more.
                std::filesystem::remove(store_file(key_set_cache_name));
                add_fault(R"({"path": "/.well-known/jwks.json", "kind": "slow", "rate": 2048})");
            },
            [&] { return good; }, 0, 1, { getting, not_found, updating, getting } },
        { "no cache, no network",
            [&] {
                std::filesystem::remove(store_file(key_set_cache_name));
                add_fault(R"({"path": "/.well-known/jwks.json", "kind": "status", "status": 503})");
            },
            [&] { return good; }, err_app_jwks_not_found, 1, { getting, not_found, updating, unreachable } },
        { "foreign key: one fetch, then refused",
            [&] {
                // The cached set holds the service's real key, so the signature fails and one
                // fetch follows. The fetched set does not match the foreign key either, and
                // verification then stops with the signature error instead of fetching again.
                ASSERT_TRUE(key_set_cache_write(base, old_set));
                identity().set_token_shape({ .foreign_key = true });
            },
            [&] { return identity().issue_access_token(standin_user {}, 3600); }, err_app_jwt_signature, 1,
            { getting, retrying, updating, getting } },
        { "cached set refuses, no network",
            [&] {
                // Writes no cache of its own: it relies on the one left by the foreign-key step.
                // The error becomes err_app_jwks_not_found, since no newer set could be had to
                // decide the signature.
                identity().set_token_shape({ .foreign_key = true });
                add_fault(R"({"path": "/.well-known/jwks.json", "kind": "status", "status": 503})");
            },
            [&] { return identity().issue_access_token(standin_user {}, 3600); }, err_app_jwks_not_found, 1,
            { getting, retrying, updating, unreachable } },
        { "fetched set not readable back",
            [&] {
                // A file where the store folder belongs: the fetch cannot write the cache it then reads.
                std::filesystem::remove_all(base + "store");
                // The request itself succeeds, which is why the error is not
                // err_app_jwks_not_found. The second "getting, not found" pair is the read after
                // the fetch. This step stands last because it destroys the store folder that
                // earlier steps write to.
                folder.write("base/store", "not a folder");
            },
            [&] { return good; }, err_app_jwt_exception, 1, { getting, not_found, updating, getting, not_found } },
    };
    int fetches = 0;
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        s.arrange();
        // The token is made after arrange(), so it takes the foreign key where a step asked for
        // it. The shape is then reset, or later steps would get foreign tokens too.
        const std::string token = s.token();
        identity().set_token_shape({});
        // Taken after the token is made, so that only the lines of the verification below are
        // compared.
        const size_t mark = ident_lines().size();
        const err_code_t result = verify(token);
        if (s.error == 0)
            EXPECT_TRUE(result.ok()) << result.code;
        else
            EXPECT_TRUE(result.is(err_domain_app, s.error)) << result.code;
        fetches += s.fetches;
        // Requests are counted over the whole test: after the steps in turn the total is 0, 1, 2,
        // 3, 4, 5 and 6.
        EXPECT_EQ(requests_to("/.well-known/jwks.json", fetches), fetches);
        EXPECT_EQ(keystore_steps(ident_lines_since(mark)), s.keystore_lines);
        // Without this the 503 of one step would also hit the fetch of the next.
        server().clear_faults();
    }
}

// Covers the two ways a rotated key can meet an old cache. With the kid unchanged, the cached key
// is found but the signature fails, and that failure triggers the fetch. With a new kid, no key is
// found at all, and verification ends there.
TEST_F(checks_fixture, key_rotation_under_the_same_kid_verifies_after_one_fetch_and_a_new_kid_does_not)
{
    // Written before the rotation, so the cache holds the old key under the kid the new token
    // names.
    ASSERT_TRUE(key_set_cache_write(base, identity().jwks_text()));
    ASSERT_TRUE(identity().rotate_key(standin_key_rotation::same_kid).ok());
    const std::string rotated = identity().issue_access_token(standin_user {}, 3600);
    size_t mark = ident_lines().size();
    EXPECT_TRUE(verify(rotated).ok());
    EXPECT_EQ(requests_to("/.well-known/jwks.json", 1), 1);
    EXPECT_EQ(
        keystore_steps(ident_lines_since(mark)), (std::vector<std::string> { getting, retrying, updating, getting }));
    std::string cached;
    ASSERT_TRUE(key_set_cache_read(base, cached).ok());
    // The fetched set has replaced the cached one, so the next token is looked up in a set that
    // knows the rotated key but not the newest kid.
    EXPECT_EQ(cached, identity().jwks_text());

    // A kid the cached set does not hold fails before any signature check, so nothing is fetched.
    ASSERT_TRUE(identity().rotate_key(standin_key_rotation::new_kid).ok());
    const std::string unknown_kid = identity().issue_access_token(standin_user {}, 3600);
    mark = ident_lines().size();
    EXPECT_TRUE(verify(unknown_kid).is(err_domain_app, err_app_jwt_exception));
    // Still the one request from the first half.
    EXPECT_EQ(requests_to("/.well-known/jwks.json"), 1);
    EXPECT_EQ(keystore_steps(ident_lines_since(mark)), (std::vector<std::string> { getting }));
}

// Each payload is signed with the service's key and the cache holds its key set, so the signature
// passes and the claims alone decide the result.
TEST_F(checks_fixture, tokens_must_come_from_the_service_for_the_installer_and_carry_the_user)
{
    ASSERT_TRUE(key_set_cache_write(base, identity().jwks_text()));
    struct spoiled {
        const char* name;
        std::function<void(Json::Value&)> spoil;
        int error;
    };
    const std::vector<spoiled> cases = {
        { "as issued", [](Json::Value&) {}, 0 },
        { "wrong issuer", [](Json::Value& p) { p["iss"] = "https://identity.elsewhere.example"; },
            err_app_jwt_verification },
        { "wrong audience", [](Json::Value& p) { p["aud"] = "0123456789abcdef0123456789abcdef"; },
            err_app_jwt_verification },
        { "audience list naming the installer",
            [](Json::Value& p) {
                // `aud` may be a list; it is enough that the installer's id is one of its entries.
                Json::Value list(Json::arrayValue);
                list.append("another-client");
                list.append(installer_oauth_client_id);
                p["aud"] = list;
            },
            0 },
        { "authorised party",
            [](Json::Value& p) {
                // The same kind of foreign `aud` is refused in "wrong audience"; here `azp` naming
                // the installer makes the token acceptable.
                p["aud"] = "another-client";
                p["azp"] = installer_oauth_client_id;
            },
            0 },
        { "expired", [](Json::Value& p) { p["exp"] = static_cast<Json::Int64>(unix_now() - 86400); },
            err_app_jwt_expired },
        { "expired from another issuer",
            [](Json::Value& p) {
                // Two claims are wrong at once. The issuer's error is the one expected, so a
                // foreign token is not reported as merely expired.
                p["exp"] = static_cast<Json::Int64>(unix_now() - 86400);
                p["iss"] = "https://identity.elsewhere.example";
            },
            err_app_jwt_verification },
        { "no sub", [](Json::Value& p) { p.removeMember("sub"); }, err_app_jwt_claim_missing },
        { "no orrinth", [](Json::Value& p) { p.removeMember("orrinth"); }, err_app_jwt_claim_missing },
        { "orrinth a text", [](Json::Value& p) { p["orrinth"] = "Test Pilot"; }, err_app_jwt_claim_type },
        { "orrinth without email", [](Json::Value& p) { p["orrinth"].removeMember("email"); },
            err_app_jwt_claim_missing },
        { "orrinth without name", [](Json::Value& p) { p["orrinth"].removeMember("name"); },
            err_app_jwt_claim_missing },
    };
    for (const spoiled& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh payload for each case, so the changes do not add up.
        Json::Value p = payload();
        c.spoil(p);
        const err_code_t result = verify(signed_token(p));
        if (c.error == 0)
            EXPECT_TRUE(result.ok()) << result.code;
        else
            EXPECT_TRUE(result.is(err_domain_app, c.error)) << result.code;
    }
    // Wrong claims must not lead to a fetch: a newer key set could not change them.
    EXPECT_EQ(requests_to("/.well-known/jwks.json"), 0);
}

TEST_F(checks_fixture, stored_credentials_read_back_verified_even_when_expired)
{
    ASSERT_TRUE(key_set_cache_write(base, identity().jwks_text()));
    Json::Value p = payload();
    // A day in the past, yet correctly signed. Reading the file must tolerate the expiry while
    // still checking the signature.
    p["exp"] = static_cast<Json::Int64>(unix_now() - 86400);
    const std::string expired = signed_token(p);
    ASSERT_TRUE(token_file_write(base, expired, "refresh-1"));

    const credentials_or_error read
        = run_held<credentials_or_error>([&](session_hold& hold) { return read_token_file(base, nullptr, hold); });
    const auto* credentials = std::get_if<cv_license_mgr_credentials>(&read);
    // get_if gives null when the read returned an error, so the test must end here before the
    // pointer is used.
    ASSERT_NE(credentials, nullptr);
    EXPECT_EQ(credentials->access_token, expired);
    EXPECT_EQ(credentials->refresh_token, "refresh-1");
    EXPECT_EQ(credentials->claims["sub"].asString(), standin_user {}.sub);
    EXPECT_EQ(credentials->store_folder, base);
    EXPECT_TRUE(credentials->avatar_path.empty());

    // A token the service never signed does not read back as credentials.
    identity().set_token_shape({ .foreign_key = true });
    // This token has an hour left, so only its signature can be the reason for the refusal.
    ASSERT_TRUE(token_file_write(base, identity().issue_access_token(standin_user {}, 3600), "refresh-2"));
    const credentials_or_error forged
        = run_held<credentials_or_error>([&](session_hold& hold) { return read_token_file(base, nullptr, hold); });
    ASSERT_TRUE(std::holds_alternative<err_code_t>(forged));
    EXPECT_TRUE(std::get<err_code_t>(forged).is(err_domain_app, err_app_jwt_signature));
}

TEST_F(checks_fixture, the_user_comes_from_the_held_claims)
{
    // Before any sign-in there are no claims to read, and the result is an empty optional, not a
    // user with empty fields.
    const auto none = run_held<std::optional<cv_license_mgr_user>>(
        [&](session_hold&) { return user_claims_from_credentials(session); });
    EXPECT_FALSE(none);
    ASSERT_EQ(sign_in().kind, kind::ok);
    const auto user = run_held<std::optional<cv_license_mgr_user>>(
        [&](session_hold&) { return user_claims_from_credentials(session); });
    ASSERT_TRUE(user);
    EXPECT_EQ(user->name, "Test Pilot");
    EXPECT_EQ(user->email, "test.pilot@example.invalid");
    EXPECT_EQ(user->nickname, "testpilot");
    // user_id holds bytes read from the `sub` text. Writing them out again must give the same
    // text, which shows that nothing was lost on the way.
    EXPECT_EQ(uuid_to_string(user->user_id), standin_user {}.sub);
    EXPECT_TRUE(user->avatar_path.empty());
}

// Takes ensure_fresh_access_token through its outcomes in turn: nobody signed in, a token with
// time left, one about to expire, and one whose refresh the service refuses.
TEST_F(checks_fixture, a_token_without_time_left_is_refreshed_before_use)
{
    auto ensure = [&] {
        return run_held<cv_license_mgr_result>(
            [&](session_hold& hold) { return ensure_fresh_access_token(session, nullptr, hold); });
    };
    const cv_license_mgr_result nobody = ensure();
    EXPECT_EQ(nobody.kind, kind::no_user);
    ASSERT_TRUE(nobody.error.has_value());
    EXPECT_TRUE(nobody.error->is(err_domain_app, err_app_no_user));

    ASSERT_EQ(sign_in().kind, kind::ok);
    EXPECT_EQ(ensure().kind, kind::ok);
    // The call above succeeded on the held token without asking the service for a new one.
    EXPECT_EQ(identity().refresh_grants_served(), 0);

    // Half a second left counts as none.
    const auto first = held_credentials();
    ASSERT_TRUE(first);
    jwt_time_point expiry;
    ASSERT_TRUE(jwt_get_expiry(first->access_token, expiry).ok());
    set_clock(expiry - std::chrono::milliseconds(500));
    EXPECT_EQ(ensure().kind, kind::ok);
    EXPECT_EQ(identity().refresh_grants_served(), 1);
    const auto second = held_credentials();
    ASSERT_TRUE(second);
    EXPECT_NE(second->access_token, first->access_token);
    std::string access;
    std::string refresh;
    ASSERT_TRUE(token_file_read(base, access, refresh).ok());
    // The new pair must be both held and on disk. If the file kept the old pair, the next start
    // would read tokens that have been replaced.
    EXPECT_EQ(access, second->access_token);
    EXPECT_EQ(refresh, second->refresh_token);

    // Expired, and the service refuses the refresh: its result, and the delegate hears of it.
    ASSERT_TRUE(jwt_get_expiry(second->access_token, expiry).ok());
    // `expiry` now belongs to the second token; the first one's would no longer describe what the
    // session holds.
    set_clock(expiry + std::chrono::seconds(10));
    identity().revoke_refresh_tokens();
    const cv_license_mgr_result refused = ensure();
    EXPECT_EQ(refused.kind, kind::expired);
    ASSERT_TRUE(refused.error.has_value());
    // The kind says what it means for the user, while the error keeps the HTTP status of the
    // refused grant.
    EXPECT_TRUE(refused.error->is(err_domain_http, 400));
    // The delegate's report may arrive later than the result of ensure(), so the test pumps until
    // it is there.
    pump_or_abort([&] { return delegate.has("refresh_failed"); });
    // A failed refresh does not sign the user out.
    EXPECT_TRUE(held_credentials());
}

// Each round moves the clock, lets the current wait run out, and reads the wait chosen after the
// failed try. The timer passes 1800, 3600, 4200 and 4230 while the new waits are 1800, 600, 30 and
// 30 seconds.
TEST_F(checks_fixture, a_failing_periodic_refresh_retries_on_the_interval_of_the_remaining_lifetime)
{
    ASSERT_EQ(sign_in().kind, kind::ok);
    // Three days left: the accepted credentials' "long-term" schedule waits 1800 s.
    wait_for_timer_waits(1);
    EXPECT_EQ(timer_waits(), (std::vector<float> { 1800.0f }));
    const auto held = held_credentials();
    ASSERT_TRUE(held);
    jwt_time_point expiry;
    ASSERT_TRUE(jwt_get_expiry(held->access_token, expiry).ok());
    identity().revoke_refresh_tokens();
    // The captured output is dropped; the checks below read ident_lines() instead.
    testing::internal::CaptureStdout();

    struct round {
        std::optional<jwt_time_point> clock; // none: the real clock (two days and more left)
        // The wait asked for after this round's refresh has failed, not the one that led up to it.
        float expected_wait;
    };
    const std::vector<round> rounds = {
        { std::nullopt, 1800.0f }, // two days and more left
        { expiry - std::chrono::hours(12), 600.0f }, // within the last day
        { expiry - std::chrono::seconds(300), 30.0f }, // within the last ten minutes
        { expiry + std::chrono::seconds(60), 30.0f }, // expired
    };
    float now = 0.0f;
    for (size_t i = 0; i < rounds.size(); ++i) {
        SCOPED_TRACE(i);
        if (rounds[i].clock)
            set_clock(*rounds[i].clock);
        // The timer takes points in time, so the last wait is added to the sum of those before.
        // The clock is already set here, because the next wait depends on the lifetime left when
        // the try fails.
        now += timer_waits().back();
        advance_timer(now);
        // One wait from the sign-in plus one for each round so far: round 0 needs two in all.
        wait_for_timer_waits(i + 2);
        EXPECT_EQ(timer_waits().back(), rounds[i].expected_wait);
    }
    (void)testing::internal::GetCapturedStdout();
    // One request for the sign-in and one for each of the four rounds, five in all; refused
    // requests count as well.
    const int grants = 1 + static_cast<int>(rounds.size());
    EXPECT_EQ(requests_to("/oauth2/token", grants), grants);
    const std::vector<std::string> lines = ident_lines();
    int retries = 0;
    // Both parts must be in the same line, so only failures that announce another try are counted.
    for (const std::string& l : lines)
        if (l.find("Periodic AUTH refresh failed with: ") != std::string::npos
            && l.find(". Trying again in ") != std::string::npos)
            ++retries;
    EXPECT_EQ(retries, static_cast<int>(rounds.size()));
    // Failed schedules never tell the delegate, and the user stays signed in.
    EXPECT_FALSE(delegate.has("refresh_failed"));
    EXPECT_TRUE(held_credentials());
}

TEST_F(checks_fixture, a_successful_scheduled_refresh_hands_over_to_a_new_schedule)
{
    ASSERT_EQ(sign_in().kind, kind::ok);
    wait_for_timer_waits(1);
    const auto before = held_credentials();
    ASSERT_TRUE(before);
    advance_timer(1800.0f);
    wait_for_timer_waits(2);
    // The second wait belongs to the schedule that follows the successful refresh. It is again
    // 1800 because the new token has its full lifetime ahead.
    EXPECT_EQ(timer_waits(), (std::vector<float> { 1800.0f, 1800.0f }));
    EXPECT_EQ(identity().refresh_grants_served(), 1);
    const auto after = held_credentials();
    ASSERT_TRUE(after);
    EXPECT_NE(after->access_token, before->access_token);
    std::string access;
    std::string refresh;
    ASSERT_TRUE(token_file_read(base, access, refresh).ok());
    // The scheduled refresh must store the new refresh token as well as hold it.
    EXPECT_EQ(refresh, after->refresh_token);
    const std::vector<std::string> lines = ident_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Periodic AUTH refresh (long-term) beginning"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Periodic AUTH refresh (long-term) succeeded"), lines.end());
    // The user was already signed in: no second announcement.
    int accepted = 0;
    for (const std::string& call : delegate.events)
        accepted += call.rfind("accepted:", 0) == 0 ? 1 : 0;
    EXPECT_EQ(accepted, 1);
}

TEST_F(checks_fixture, a_one_time_schedule_tries_once)
{
    ASSERT_EQ(sign_in().kind, kind::ok);
    wait_for_timer_waits(1);
    identity().revoke_refresh_tokens();
    testing::internal::CaptureStdout();
    // Due at 5 on the timer, long before the sign-in's own schedule at 1800, so advancing to 5
    // wakes this one alone. The last argument asks for no retry.
    schedule_auth_refresh(session, "startup", cancel_ref::create(), 5.0f, false);
    wait_for_timer_waits(2);
    advance_timer(5.0f);
    pump_or_abort([&] {
        for (const std::string& l : ident_lines())
            if (l.find("Scheduled AUTH refresh (startup) failed with: ") == 0
                && l.find(". Not asked to retry.") != std::string::npos)
                return true;
        return false;
    });
    (void)testing::internal::GetCapturedStdout();
    // A retry would have added a third wait.
    EXPECT_EQ(timer_waits(), (std::vector<float> { 1800.0f, 5.0f }));
    const std::vector<std::string> lines = ident_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Scheduling one-time AUTH refresh (startup) in 5.000000 seconds"),
        lines.end());
    // The sign-in and the single refused try.
    EXPECT_EQ(requests_to("/oauth2/token", 2), 2);
}

TEST_F(checks_fixture, log_out_forgets_the_user_and_stops_the_waiting_schedule)
{
    // Created before the sign-in, so that it also hears the accepted message.
    message_listener listener;
    ASSERT_EQ(sign_in().kind, kind::ok);
    wait_for_timer_waits(1);
    ASSERT_TRUE(std::filesystem::exists(store_file(token_file_name)));

    std::optional<cv_license_mgr_result> result;
    // The callback is posted to the runloop, so it runs on this thread while the test pumps and
    // can write to the local `result` without a lock.
    start_log_out(session,
        context_callback<cv_license_mgr_result>(job_system::runloop, [&](cv_license_mgr_result r) { result = r; }));
    // Waits for both, as the callback and the delegate's report are separate signals and neither
    // stands for the other.
    pump_or_abort([&] { return result.has_value() && delegate.has("logged_out"); });
    EXPECT_EQ(result->kind, kind::ok);
    // An error object may be present as long as it does not stand for a failure.
    EXPECT_FALSE(result->error.has_value() && result->error->failed());
    EXPECT_FALSE(held_credentials());
    EXPECT_FALSE(std::filesystem::exists(store_file(token_file_name)));
    // Only the token file goes: the key-set cache stays.
    EXPECT_TRUE(std::filesystem::exists(store_file(key_set_cache_name)));
    // The whole sequence is compared, so a repeated or additional message fails the test too.
    EXPECT_EQ(listener.parameters, (std::vector<int32_t> { sign_in_user_accepted, sign_in_logged_out }));
    const std::vector<std::string> lines = ident_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Logging user out"), lines.end());

    // The waiting "long-term" schedule wakes, finds itself cancelled and refreshes nothing.
    advance_timer(1800.0f);
    // The schedule can notice the cancellation at the end of its wait or at a later check, so
    // either line will do.
    pump_or_abort([&] {
        for (const std::string& l : ident_lines())
            if (l == "Scheduled AUTH refresh (long-term) was cancelled while waiting for scheduled interval"
                || l == "Scheduled AUTH refresh (long-term) was cancelled")
                return true;
        return false;
    });
    // Only the sign-in's request: the cancelled schedule sent none.
    EXPECT_EQ(requests_to("/oauth2/token", 1), 1);

    // Logging out again without a token file still succeeds and reports.
    const cv_license_mgr_result again = run(log_out(session));
    EXPECT_EQ(again.kind, kind::ok);
    // Counts the reports instead of using has(), which the first log out would already satisfy.
    pump_or_abort([&] {
        int n = 0;
        for (const std::string& call : delegate.events)
            n += call == "logged_out" ? 1 : 0;
        return n == 2;
    });
}
