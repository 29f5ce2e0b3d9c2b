// The sign-in session against the stand-in identity service on loopback: starting from no, a broken, a valid and
// an expired token file; a refresh that fails; ending while the start still works; accepting, the token handed
// to the download steps, the store copied into an installation, and a restart. The test thread is the main
// thread: it runs the runloop on which the session reports.

#include "core/files/file_ops.h"
#include "core/http/http_settings.h"
#include "core/installer/license_mgr/jwt_verify.h"
#include "core/installer/license_mgr/sign_in_values.h"
#include "core/installer/license_mgr/tests/sign_in_session_support.h"
#include "core/installer/license_mgr/token_store.h"
#include "core/installer/signed_urls.h"
#include "core/thread/UTL_broadcaster.h"
#include "core/thread/runloop.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <sys/stat.h>

namespace {

// Only the nine permission bits are kept, so a result compares directly with an octal mode such as
// 0600. When stat fails the answer is -1, which equals no mode, so a missing file fails the
// comparison instead of passing by chance.
int mode_of(const std::string& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

// Takes the claims out of the access token itself, so the token must be readable as a JWT. The
// expectation is not fatal: with unreadable claims the test is marked failed and the credentials
// are still returned.
cv_license_mgr_credentials credentials_of(
    const std::string& access, const std::string& refresh, const std::string& base)
{
    cv_license_mgr_credentials c;
    EXPECT_TRUE(jwt_get_claims(access, c.claims).ok());
    c.access_token = access;
    c.refresh_token = refresh;
    c.store_folder = base;
    return c;
}

// Accepts the credentials `times` times in a row under one hold, as a grant would.
UTL_detached_coroutine accept_under_hold(
    cv_license_mgr& session, cv_license_mgr_credentials credentials, int times, bool announce, bool& done)
{
    // The credentials are a by-value parameter and so live in the coroutine frame, while session
    // and done are references that the caller has to keep alive until done is set.
    session_hold hold = co_await session_enter(session, job_system::runloop);
    for (int i = 0; i < times; ++i)
        (void)co_await accept_credentials(session, credentials, hold, false, announce);
    // The hold goes before done is set, so the session is free again by the time the waiting test
    // sees the flag.
    hold.release();
    done = true;
}

// Message 8 as the notifiables receive it.
class sign_in_listener final : public UTL_notifiable {
public:
    void notify(int32_t a, int32_t b, void*) override
    {
        // Other broadcasts are ignored. Only the second argument is kept, which tells one kind of
        // sign-in message from another.
        if (a == sign_in_message)
            params.push_back(b);
    }
    std::vector<int32_t> params;
};

// The log prints the sum in decimal: 1879048192 + 20031 gives "error 1879068223 - AUTH cache on
// disk is corrupted". The sum still fits in an int32_t.
const std::string ident_corrupt_line
    = "error " + std::to_string(static_cast<int32_t>(0x70000000 + 20031)) + " - AUTH cache on disk is corrupted";

class session_test : public sign_in_session_test {
protected:
    // Asks the session for its token and turns the posted answer into a return value. The callback
    // writes to locals by reference, so the function waits for it before returning.
    std::optional<std::string> access_token_now()
    {
        bool answered = false;
        std::optional<std::string> token;
        request_access_token(session,
            context_callback<std::optional<std::string>>(job_system::runloop, [&](std::optional<std::string> t) {
                token = std::move(t);
                answered = true;
            }));
        // An ASSERT returns without a value and cannot be used in a function that returns one.
        // Without an answer the test is marked failed and the caller gets nullopt, the same value
        // as for a session without a token.
        EXPECT_TRUE(pump_until([&] { return answered; }));
        return token;
    }

    // Starts the detached coroutine and runs the runloop until it has finished, because done is a
    // local it writes to. A failed ASSERT leaves this helper, not the test that called it.
    void accept(const cv_license_mgr_credentials& c, int times, bool announce)
    {
        bool done = false;
        accept_under_hold(session, c, times, announce, done);
        ASSERT_TRUE(pump_until([&] { return done; }));
    }
};

} // namespace

TEST_F(session_test, starts_without_a_user_when_there_is_no_token_file)
{
    // Set before the start, since the assertions below look for lines that the start itself logs.
    session.m_debug = true;
    start_session();
    EXPECT_EQ(delegate.events, (std::vector<std::string> { "started:none" }));
    EXPECT_FALSE(FILE_is_file(token_file()));
    EXPECT_FALSE(access_token_now().has_value());
    const std::string log = log_text();
    EXPECT_NE(log.find("Calling for session START"), std::string::npos);
    EXPECT_NE(log.find("No login credentials found"), std::string::npos);
    EXPECT_NE(log.find("Session Started"), std::string::npos);
    // A missing file is the normal state before a first sign-in, so it must not be logged as an
    // error, unlike the corrupt file in the next test.
    EXPECT_EQ(log.find("Unexpected user error"), std::string::npos);

    end_session();
    EXPECT_EQ(delegate.events, (std::vector<std::string> { "started:none", "ended" }));
    EXPECT_FALSE(session.is_running());
    EXPECT_NE(log_text().find("Session Ended"), std::string::npos);
}

TEST_F(session_test, a_corrupt_token_file_is_logged_and_deleted)
{
    session.m_debug = true;
    // The file is there but its last two lines are plain text, so the start finds a file it cannot
    // read. The expected outcome is no user, a logged error and the file gone.
    folder.write("base/store/ident_token.prf", "I\n12 Version\nnot-a-protected-line\nnor-this-one\n");
    start_session();
    EXPECT_EQ(delegate.events, (std::vector<std::string> { "started:none" }));
    EXPECT_FALSE(FILE_is_file(token_file()));
    const std::string log = log_text();
    EXPECT_NE(log.find("Unexpected user error"), std::string::npos);
    EXPECT_NE(log.find("E/IDENT"), std::string::npos) << log;
    EXPECT_NE(log.find(ident_corrupt_line), std::string::npos) << log;
}

TEST_F(session_test, a_stored_token_from_another_issuer_or_key_is_refused_logged_and_deleted)
{
    struct refused {
        standin_token_shape shape;
        int32_t number;
    };
    // A foreign issuer and a foreign client share one number, and the third shape has its own. In
    // the log they appear as 1879068212 for 20020 and 1879068211 for 20019.
    const std::vector<refused> cases = {
        { { "https://identity.elsewhere.invalid", "", false }, 20020 },
        { { "", "another-client", false }, 20020 },
        { { "", "", true }, 20019 },
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.number);
        (*standin)->identity().set_token_shape(c.shape);
        // The token has to be made while the odd shape is set, and the shape is put back before
        // the session starts, so just the stored token is wrong. It has an hour left, so expiry
        // cannot be the reason for the refusal.
        store_tokens(access_token(3600), refresh_token());
        (*standin)->identity().set_token_shape({});
        delegate.events.clear();
        // The log grows over all the cases. Searching from this position on keeps the second case
        // from passing on the line of the first, which has the same number.
        const size_t mark = log_text().size();
        start_session();
        EXPECT_EQ(delegate.events, (std::vector<std::string> { "started:none" }));
        EXPECT_FALSE(FILE_is_file(token_file()));
        const std::string log = log_text().substr(mark);
        EXPECT_NE(log.find("error " + std::to_string(static_cast<int32_t>(0x70000000 + c.number))), std::string::npos)
            << log;
        end_session();
    }
}

TEST_F(session_test, a_valid_stored_token_is_accepted_without_a_refresh_and_the_startup_refresh_follows)
{
    session.m_debug = true;
    const std::string access = access_token(3600);
    store_tokens(access, refresh_token());
    start_session();
    ASSERT_EQ(delegate.events, (std::vector<std::string> { "started:Test Pilot" }));
    ASSERT_TRUE(delegate.last_user);
    EXPECT_EQ(delegate.last_user->email, "test.pilot@example.invalid");
    EXPECT_EQ(delegate.last_user->nickname, "testpilot");
    EXPECT_EQ(uuid_to_string(delegate.last_user->user_id), "6f1d2c8a-3b47-4e59-a0c2-9d8e7f6a5b41");
    EXPECT_EQ(access_token_now(), access);
    // No grant served means that the token came from the file as it was, and that the startup
    // refresh has not run yet because the frame clock has not moved.
    EXPECT_EQ((*standin)->identity().refresh_grants_served(), 0);
    std::string log = log_text();
    EXPECT_NE(
        log.find("Good credentials for user 6f1d2c8a-3b47-4e59-a0c2-9d8e7f6a5b41 found on disk"), std::string::npos);
    EXPECT_NE(log.find("I/IDENT: Accepting user"), std::string::npos) << log;
    // An hour left: the next refresh in ten minutes, and the one-time check five seconds after the start.
    EXPECT_NE(log.find("Scheduling periodic AUTH refresh (long-term) in 600.000000 seconds"), std::string::npos);
    EXPECT_NE(log.find("Scheduling one-time AUTH refresh (startup) in 5.000000 seconds"), std::string::npos);

    // Five seconds of frame time later the startup refresh renews the pair and stores it; the user was already
    // signed in, so nothing is announced again.
    advance_clock(5.0f);
    // The count alone is not enough: the service may have served the grant while the session is
    // still working on the reply. Once the executor is idle too, the new token can be read.
    ASSERT_TRUE(pump_until(
        [&] { return (*standin)->identity().refresh_grants_served() == 1 && !session.m_executor->is_busy(); }));
    EXPECT_NE(access_token_now(), access);
    std::string stored_access, stored_refresh;
    // The file can be written later than the held token changes, so it is polled. The old file
    // reads without error as well, hence the second condition that the token differs.
    ASSERT_TRUE(pump_until(
        [&] { return token_file_read(base, stored_access, stored_refresh).ok() && stored_access != access; }));
    EXPECT_EQ(stored_access, access_token_now());
    EXPECT_EQ(delegate.events, (std::vector<std::string> { "started:Test Pilot" }));
}

TEST_F(session_test, an_expired_stored_token_is_refreshed_first_and_the_new_pair_stored)
{
    session.m_debug = true;
    // A negative lifetime gives a token that ran out ten seconds ago, while its refresh token is
    // still accepted.
    const std::string expired = access_token(-10);
    store_tokens(expired, refresh_token());
    start_session();
    ASSERT_EQ(delegate.events, (std::vector<std::string> { "started:Test Pilot" }));
    // Exactly one grant by the time the start is reported shows that the refresh is part of the
    // start and does not wait for a schedule.
    EXPECT_EQ((*standin)->identity().refresh_grants_served(), 1);
    const std::optional<std::string> held = access_token_now();
    ASSERT_TRUE(held);
    EXPECT_NE(*held, expired);
    // A token that merely differs could still be about to expire, so its remaining lifetime is
    // checked as well.
    EXPECT_GT(access_token_seconds_left(*held), 3000.0f);
    std::string stored_access, stored_refresh;
    ASSERT_TRUE(pump_until(
        [&] { return token_file_read(base, stored_access, stored_refresh).ok() && stored_access == *held; }));
    const std::string log = log_text();
    EXPECT_NE(
        log.find("Expired credentials for user 6f1d2c8a-3b47-4e59-a0c2-9d8e7f6a5b41 found on disk"), std::string::npos);
    EXPECT_NE(log.find("Attempting to refresh credentials"), std::string::npos);
    EXPECT_NE(log.find("async OAUTH2 token refresh succeeded"), std::string::npos);
}

TEST_F(session_test, a_refresh_that_fails_reports_it_starts_without_a_user_and_keeps_the_token_file)
{
    session.m_debug = true;
    store_tokens(access_token(-10), refresh_token());
    // The fault is added before the start, so the refresh that the expired token causes is the
    // request that meets it.
    ASSERT_TRUE((*standin)->add_fault(token_endpoint_fault(standin_fault_kind::status, 400)).ok());
    start_session();
    // The order counts: the delegate hears of the failed refresh before it hears that the session
    // started without a user.
    EXPECT_EQ(delegate.events, (std::vector<std::string> { "refresh_failed", "started:none" }));
    // A corrupt or refused token costs the user the file; a failed refresh leaves it where it is.
    EXPECT_TRUE(FILE_is_file(token_file()));
    EXPECT_FALSE(access_token_now().has_value());
    const std::string log = log_text();
    EXPECT_NE(log.find("async OAUTH2 token refresh failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("E/IDENT"), std::string::npos);
}

TEST_F(session_test, ending_while_the_start_still_works_drops_its_reports)
{
    store_tokens(access_token(-10), refresh_token());
    ASSERT_TRUE((*standin)->add_fault(token_endpoint_fault(standin_fault_kind::delay, 503, 2)).ok());
    // Launches the start without waiting for its outcome. The expired token forces a refresh and
    // the delayed reply keeps it pending, so end_session arrives in the middle of the start.
    start_sign_in_session(session, base, &delegate);
    end_session();
    // The comparison is exact, so a late "started" or "refresh_failed" from the dropped start
    // would fail it.
    EXPECT_EQ(delegate.events, (std::vector<std::string> { "ended" }));
}

TEST(auth_refresh_interval, follows_the_remaining_lifetime_at_every_edge)
{
    // Each limit is tested one second below and at its value, because the limit itself belongs to
    // the longer interval: 599 s left gives 30, 600 gives 600, one day gives 1800, seven days 5400
    // and twelve days 86400. Zero and negative lifetimes get the shortest interval.
    const std::vector<std::pair<float, float>> table
        = { { -1, 30 }, { 0, 30 }, { 599, 30 }, { 600, 600 }, { 86399, 600 }, { 86400, 1800 }, { 604799, 1800 },
              { 604800, 5400 }, { 1036799, 5400 }, { 1036800, 86400 }, { 1.0e9f, 86400 } };
    for (const auto& [left, interval] : table)
        EXPECT_EQ(auth_refresh_interval_for(left), interval) << left;
    cv_license_mgr_credentials unreadable;
    unreadable.access_token = "not.a.token";
    // A token whose expiry cannot be read is treated like one that has run out, and gets the 30 s
    // interval.
    EXPECT_EQ(auth_refresh_interval(unreadable), 30.0f);
}

TEST_F(session_test, accepting_twice_announces_the_user_once_and_restarts_the_schedules_each_time)
{
    session.m_debug = true;
    start_session();
    sign_in_listener listener;
    const cv_license_mgr_credentials c = credentials_of(access_token(3600), refresh_token(), base);
    accept(c, 2, true);
    // The announcement can reach the delegate after accept has returned, so it is waited for
    // before the events are counted.
    ASSERT_TRUE(pump_until([&] { return delegate.has("accepted:Test Pilot"); }));
    EXPECT_EQ(std::count(delegate.events.begin(), delegate.events.end(), "accepted:Test Pilot"), 1);
    EXPECT_EQ(std::count(listener.params.begin(), listener.params.end(), sign_in_user_accepted), 1);
    const std::string log = log_text();
    size_t schedules = 0;
    // Each accept logs one long-term schedule. The search resumes one character past the last
    // match, so both lines are counted.
    for (size_t at = log.find("(long-term) in"); at != std::string::npos; at = log.find("(long-term) in", at + 1))
        ++schedules;
    EXPECT_EQ(schedules, 2u);
    // The first schedule was cancelled by the second accept: advancing the clock refreshes once, not twice.
    advance_clock(600.0f);
    // Waiting for at least one, and then for an idle executor, gives a wrongly surviving first
    // schedule the chance to show up as a second grant in the exact check below.
    ASSERT_TRUE(pump_until([&] { return (*standin)->identity().refresh_grants_served() >= 1; }));
    ASSERT_TRUE(pump_until([&] { return !session.m_executor->is_busy(); }));
    EXPECT_EQ((*standin)->identity().refresh_grants_served(), 1);
}

TEST_F(session_test, hands_out_the_held_token_as_it_is_even_when_expired_and_none_when_signed_out)
{
    start_session();
    EXPECT_FALSE(access_token_now().has_value());
    const std::string expired = access_token(-100);
    // Accepted directly and not through the token file, because a start would refresh an expired
    // token before holding it.
    accept(credentials_of(expired, refresh_token(), base), 1, false);
    EXPECT_EQ(access_token_now(), expired);

    // The download steps reach it through request_access_token while the session runs, and get none after.
    std::optional<UTL_scoped_services<access_token_services>> token_services;
    // While this object lives, the request_access_token overload without a session argument is
    // answered by this session. The optional lets the test choose when that stops.
    token_services.emplace(session_access_token_services(session));
    std::optional<std::string> got;
    bool answered = false;
    request_access_token([&](const std::optional<std::string>& token) {
        got = token;
        answered = true;
    });
    ASSERT_TRUE(pump_until([&] { return answered; }));
    EXPECT_EQ(got, expired);

    // A bearer token never goes to a signing service that would receive it in clear; on this computer it may.
    for (const auto& [signing, handed] : { std::pair { "http://download-auth.corvida.example", false },
             std::pair { "http://localhost:8443", true } }) {
        SCOPED_TRACE(signing);
        UTL_http_service_settings settings = UTL_http_get_service_settings();
        // The service settings are shared by the whole process, so the old server is kept and put
        // back after each case; otherwise the next request would be judged by this case's address.
        const std::string kept = settings.signing_server;
        settings.signing_server = signing;
        UTL_http_set_service_settings(settings);
        answered = false;
        request_access_token([&](const std::optional<std::string>& token) {
            got = token;
            answered = true;
        });
        ASSERT_TRUE(pump_until([&] { return answered; }));
        EXPECT_EQ(got.has_value(), handed);
        settings.signing_server = kept;
        UTL_http_set_service_settings(settings);
    }
    // The refusal also leaves its reason in the log, naming the setting and the host.
    EXPECT_NE(log_text().find("The access token is not handed out: Invalid argument : --signing_server uses plain "
                              "http:// to download-auth.corvida.example"),
        std::string::npos);
    // The services stay installed past the end, so the next request still reaches the session and
    // it is the ended session that yields no token.
    end_session();
    answered = false;
    request_access_token([&](const std::optional<std::string>& token) {
        got = token;
        answered = true;
    });
    ASSERT_TRUE(pump_until([&] { return answered; }));
    EXPECT_FALSE(got.has_value());
    token_services.reset();
}

TEST_F(session_test, copies_the_store_into_an_installation_keeping_it_private)
{
    start_session();
    const std::string install = folder / "Games/Corvida 12/";
    std::optional<cv_license_mgr_result> copied;
    const auto copy = [&] {
        // Clears the previous result, or the wait below would end at once on the outcome of the
        // earlier copy.
        copied.reset();
        copy_store_to_install(session, install,
            context_callback<cv_license_mgr_result>(
                job_system::runloop, [&](cv_license_mgr_result r) { copied = std::move(r); }));
        EXPECT_TRUE(pump_until([&] { return copied.has_value(); }));
    };
    copy();
    EXPECT_EQ(copied->kind, cv_license_mgr_result_kind::no_user);
    // Without a user the copy must stop before it creates anything in the installation.
    EXPECT_FALSE(folder.exists("Games/Corvida 12/Output/store"));

    const std::string access = access_token(3600);
    // Two separate states are set up: this writes the file that gets copied, and the accept below
    // makes the session hold a user, without which the copy answers no_user.
    store_tokens(access, refresh_token());
    // A file in the user's subfolder makes the copy go one level down, so the mode of a nested
    // folder can be checked too.
    folder.write("base/store/6f1d2c8a-3b47-4e59-a0c2-9d8e7f6a5b41/avatar.png", "picture");
    accept(credentials_of(access, refresh_token(), base), 1, false);
    copy();
    EXPECT_EQ(copied->kind, cv_license_mgr_result_kind::ok);
    const std::string store = install + "Output/store/";
    // Folders must come out as 0700 and the token file as 0600, which leaves group and others
    // without any access.
    EXPECT_EQ(mode_of(store), 0700);
    EXPECT_EQ(mode_of(store + "ident_token.prf"), 0600);
    EXPECT_EQ(mode_of(store + "6f1d2c8a-3b47-4e59-a0c2-9d8e7f6a5b41"), 0700);
    std::string a, r;
    // The reader takes the folder that contains "store/", here "Output/". Reading the same token
    // back shows that the copy is usable in its new place and not just present.
    EXPECT_TRUE(token_file_read(install + "Output/", a, r).ok());
    EXPECT_EQ(a, access);
}

TEST_F(session_test, starts_again_after_an_end_with_a_new_base_folder_and_delegate)
{
    start_session();
    end_session();
    const std::string other = folder / "other/";
    // A folder that already exists is no failure here; it has to be there before the token file is
    // written.
    ASSERT_FALSE(FILE_create_dir_tree(other).is_failure_except_exists());
    ASSERT_TRUE(token_file_write(other, access_token(3600), refresh_token()));
    recording_delegate second;
    start_sign_in_session(session, other, &second);
    ASSERT_TRUE(pump_until([&] { return !second.events.empty(); }));
    EXPECT_EQ(second.events, (std::vector<std::string> { "started:Test Pilot" }));
    EXPECT_EQ(session.m_base_folder, other);
    // The first delegate still has just its own two events, so nothing of the second run went to
    // it.
    EXPECT_EQ(delegate.events, (std::vector<std::string> { "started:none", "ended" }));
    end_sign_in_session(session);
    // The second delegate is a local and the session reports to it, so its last event is awaited
    // before it goes out of scope.
    ASSERT_TRUE(pump_until([&] { return second.has("ended"); }));
}

namespace {

// Holds the session until `release` is set; the hold is then let go.
UTL_detached_coroutine hold_session(cv_license_mgr& session, std::atomic<bool>& holding, std::atomic<bool>& release)
{
    session_hold hold = co_await session_enter(session, job_system::runloop);
    holding = true;
    // Each turn queues the coroutine on the runloop again, so other tasks run while the session
    // stays held. A blocking wait would stop the very thread that has to set release.
    while (!release.load())
        co_await job_resume_on(job_system::runloop);
    hold.release();
}

// Notes how an entry ended, in the order in which the entries end. A hold it gets lasts until the
// coroutine finishes, which frees the session for the next in line.
UTL_detached_coroutine enter_unless(
    cv_license_mgr& session, cancel_ref cancel, std::vector<std::string>& order, const char* name)
{
    std::optional<session_hold> hold = co_await session_enter_unless_cancelled(session, job_system::runloop, cancel);
    order.push_back(std::string(name) + (hold ? ":held" : ":none"));
}

} // namespace

TEST_F(session_test, an_entry_cancelled_while_it_waits_yields_none_and_the_next_one_runs)
{
    start_session();
    std::atomic<bool> holding { false }, release { false };
    hold_session(session, holding, release);
    // The session must really be held before the others try to enter, or "first" would get in at
    // once and there would be nothing to cancel.
    ASSERT_TRUE(pump_until([&] { return holding.load(); }));

    std::vector<std::string> order;
    cancel_ref cancel = cancel_ref::create();
    enter_unless(session, cancel, order, "first");
    enter_unless(session, cancel_ref::create(), order, "second");
    cancel_ref already = cancel_ref::create();
    already.cancel();
    enter_unless(session, already, order, "cancelled before");
    // Checked without running the runloop: an entry whose handle is already cancelled ends at once
    // and does not queue behind the holder.
    EXPECT_EQ(order, (std::vector<std::string> { "cancelled before:none" }));

    // Cancelled before the release, while "first" still waits; the other way round it could be
    // given the session.
    cancel.cancel();
    release = true;
    ASSERT_TRUE(pump_until([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string> { "cancelled before:none", "first:none", "second:held" }));
    // Lets the hold of "second" end before the test returns.
    ASSERT_TRUE(pump_until([&] { return !session.m_executor->is_busy(); }));
}

TEST(context_callback, posts_the_value_once_on_its_context_and_is_empty_afterwards)
{
    // This test has no fixture, so it makes the runloop that the callback posts to and destroys it
    // at the end.
    runloop_create();
    std::vector<int> got;
    context_callback<int> callback(job_system::runloop, [&](int v) { got.push_back(v); });
    ASSERT_TRUE(static_cast<bool>(callback));
    callback(7);
    EXPECT_FALSE(static_cast<bool>(callback));
    callback(8); // empty: nothing
    EXPECT_TRUE(got.empty()); // not before the runloop runs
    runloop_run_tasks(16, 100000);
    EXPECT_EQ(got, (std::vector<int> { 7 }));
    runloop_destroy();
}
