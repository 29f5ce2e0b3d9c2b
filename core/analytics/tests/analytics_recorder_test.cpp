// The session document as the recorder builds it from a known machine, command line, system record, language,
// monitors and GPU; the session's lifecycle; the session UUID's form; and the exception hand-over from a
// worker thread through the runloop, which the test thread runs as the main thread would.

#include "core/analytics/analytics_displays.h"
#include "core/analytics/analytics_recorder.h"
#include "core/debug/app_settings.h"
#include "core/lang/language.h"
#include "core/lang/machine_id.h"
#include "core/thread/runloop.h"
#include "core/thread/runtime_services.h"
#include "core/types/command_line_options.h"
#include "core/types/digest.h"
#include "platform/display/monitors.h"
#include "tools/testing/scoped_env.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace {

// Keeps every finished document and every start flag; never sends.
class probe_recorder final : public analytics_recorder {
public:
    bool sending_enabled() const override { return false; }
    void on_session_started(int32_t flag) override { flags.push_back(flag); }
    void finish(const std::string& uuid, Json::Value& session) override
    {
        finished_uuids.push_back(uuid);
        finished.push_back(session);
    }

    std::vector<int32_t> flags;
    std::vector<std::string> finished_uuids;
    std::vector<Json::Value> finished;
};

constexpr uint64_t test_machine_number = 0x000C29ABCDEFull;

err_code_t one_wired_adapter(std::vector<platform_net_adapter>& out)
{
    platform_net_adapter adapter;
    adapter.name = "eth0";
    adapter.hardware_address = { 0x00, 0x0C, 0x29, 0xAB, 0xCD, 0xEF };
    adapter.interface_type = platform_if_type_ethernet;
    adapter.has_device = true;
    out = { adapter };
    return err_no_error;
}

class analytics_recorder_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_settings& settings = get_app_settings();
        saved_language = settings.language.load();
        std::memcpy(saved_processor, settings.processor_name, sizeof saved_processor);
        std::memcpy(saved_os, settings.os_text, sizeof saved_os);
        saved_ram = settings.memory_size_class;
        get_command_line_options().clear();
    }
    void TearDown() override
    {
        app_settings& settings = get_app_settings();
        settings.language.store(saved_language);
        std::memcpy(settings.processor_name, saved_processor, sizeof saved_processor);
        std::memcpy(settings.os_text, saved_os, sizeof saved_os);
        settings.memory_size_class = saved_ram;
        get_command_line_options().clear();
        set_analytics_recorder(nullptr);
    }

    // The machine every test sees unless it installs another one.
    UTL_scoped_services<machine_id_services> machine { { .list_adapters = &one_wired_adapter } };
    // The monitors as the windowed installer wires them: the display layer's.
    UTL_scoped_services<analytics_services> displays { { .list_displays = &analytics_monitor_displays } };

    int32_t saved_language = -1;
    char saved_processor[256] = {};
    char saved_os[64] = {};
    int32_t saved_ram = 0;
};

int32_t language_index(const std::string& code)
{
    for (int32_t i = 0; i < 64; ++i)
        if (get_language_code(i) == code)
            return i;
    return -1;
}

} // namespace

TEST_F(analytics_recorder_test, the_session_document_describes_machine_run_and_system)
{
    get_command_line_options().parse_only(
        "--no_prefs --lang=fr --lookup_server=https://pilot:hunter2@127.0.0.1:9/base --num_workers=3 "
        "--pref:_proxy_host=http://ann:Tr0ub@dor/2024x@127.0.0.1:3128 \"--server=uma:open sesame7@127.0.0.1:8/m1/\"");
    app_settings& settings = get_app_settings();
    std::strcpy(settings.processor_name, "Test CPU 9000");
    std::strcpy(settings.os_text, "VUR6.1_0_0_64bit");
    settings.memory_size_class = 16;
    const int32_t french = language_index("fr");
    ASSERT_GE(french, 0);
    settings.language.store(french);
    const int monitors[] = { 0, 0, 2560, 1440, 2560, 0, 1920, 1080 };
    monitor_bounds_override_guard two_monitors(2, monitors);
    UTL_scoped_services<runtime_services> gpu(
        { .current_device_description = [] { return std::string("Test GPU (lavapipe)"); } });

    probe_recorder recorder;
    const uint64_t before = analytics_timestamp();
    recorder.start_session("Corvida Installer", "5.3.0-b1", 0);
    const uint64_t after = analytics_timestamp();
    const Json::Value& doc = recorder.session();

    EXPECT_TRUE(recorder.recording());
    EXPECT_EQ(recorder.flags, std::vector<int32_t> { 0 });
    EXPECT_EQ(doc["user_id"].asString(), md5_hex(std::to_string(test_machine_number) + " Qzvu"));
    EXPECT_EQ(doc["product"].asString(), "Corvida Installer");
    EXPECT_EQ(doc["product_version"].asString(), "5.3.0-b1");
    EXPECT_EQ(doc["session_uuid"].asString(), recorder.session_uuid());
    EXPECT_EQ(doc["cpu"].asString(), "Test CPU 9000");
    EXPECT_EQ(doc["gpu"].asString(), "Test GPU (lavapipe)");
    EXPECT_EQ(doc["os"].asString(), "VUR6.1_0_0_64bit");
    EXPECT_EQ(doc["language"].asString(), "fr");
    EXPECT_GE(doc["start_timestamp"].asUInt64(), before);
    EXPECT_LE(doc["start_timestamp"].asUInt64(), after);

    // Option map order; a bare option is its key; credentials in an address never leave the machine.
    const std::vector<std::string> want_args
        = { "--lang=fr", "--lookup_server=https://{redacted}@127.0.0.1:9/base", "--no_prefs", "--num_workers=3",
              "--pref:_proxy_host=http://{redacted}@127.0.0.1:3128", "--server={redacted}@127.0.0.1:8/m1/" };
    std::vector<std::string> args;
    for (const Json::Value& a : doc["cmd_args"])
        args.push_back(a.asString());
    EXPECT_EQ(args, want_args);

    ASSERT_EQ(doc["display_devices"].size(), 2u);
    EXPECT_EQ(doc["display_devices"][0]["width"].asInt(), 2560);
    EXPECT_EQ(doc["display_devices"][0]["height"].asInt(), 1440);
    EXPECT_EQ(doc["display_devices"][1]["width"].asInt(), 1920);
    EXPECT_EQ(doc["display_devices"][1]["name"].asString(), "");

    // The JSON types the receiving side expects.
    struct type_case {
        const char* member;
        Json::ValueType want;
    };
    const type_case types[] = { { "user_id", Json::stringValue }, { "start_timestamp", Json::uintValue },
        { "product", Json::stringValue }, { "product_version", Json::stringValue },
        { "session_uuid", Json::stringValue }, { "cmd_args", Json::arrayValue }, { "cpu", Json::stringValue },
        { "gpu", Json::stringValue }, { "ram_class", Json::intValue }, { "os", Json::stringValue },
        { "language", Json::stringValue }, { "display_devices", Json::arrayValue } };
    for (const type_case& t : types)
        EXPECT_EQ(doc[t.member].type(), t.want) << t.member;
    EXPECT_EQ(doc["ram_class"].asInt(), 16);
    EXPECT_EQ(doc["display_devices"][0]["width"].type(), Json::intValue);
    EXPECT_EQ(doc["display_devices"][0]["name"].type(), Json::stringValue);

    const std::string uuid = recorder.session_uuid();
    recorder.add_event("WEBSERVER PORT 8080 SUCCEEDED");
    recorder.add_exception("AUTH_SERVER_FAIL", "timed out", "download_directory::do_work", "dl.cpp", 42, true);
    recorder.end_session();
    ASSERT_EQ(recorder.finished.size(), 1u);
    const Json::Value& ended = recorder.finished[0];
    EXPECT_EQ(recorder.finished_uuids[0], uuid);
    EXPECT_EQ(ended["session_uuid"].asString(), uuid);
    EXPECT_EQ(ended["end_timestamp"].type(), Json::uintValue);
    EXPECT_GE(ended["end_timestamp"].asUInt64(), ended["start_timestamp"].asUInt64());
    const Json::Value& event = ended["events"][0];
    EXPECT_EQ(event["event_string"].asString(), "WEBSERVER PORT 8080 SUCCEEDED");
    EXPECT_EQ(event["timestamp"].type(), Json::uintValue);
    const Json::Value& exception = ended["exceptions"][0];
    EXPECT_EQ(exception["key"].asString(), "AUTH_SERVER_FAIL");
    EXPECT_EQ(exception["metadata"].asString(), "timed out");
    EXPECT_EQ(exception["func"].asString(), "download_directory::do_work");
    EXPECT_EQ(exception["file"].asString(), "dl.cpp");
    EXPECT_EQ(exception["line"].type(), Json::intValue);
    EXPECT_EQ(exception["line"].asInt(), 42);
    EXPECT_EQ(exception["is_fatal"].type(), Json::booleanValue);
    EXPECT_TRUE(exception["is_fatal"].asBool());
    EXPECT_EQ(exception["timestamp"].type(), Json::uintValue);
}

TEST_F(analytics_recorder_test, bare_machine_no_options_no_monitors_no_chosen_language)
{
    UTL_scoped_services<machine_id_services> bare_machine(
        { .list_adapters = [](std::vector<platform_net_adapter>& out) {
            out.clear();
            return err_no_error;
        } });
    get_app_settings().language.store(-1);
    scoped_env no_display; // the monitors come from the X server when one is named
    no_display.set("DISPLAY", nullptr);
    probe_recorder recorder;
    recorder.start_session("Corvida Installer", "5.3.0-b1", 3);
    const Json::Value& doc = recorder.session();
    EXPECT_FALSE(doc.isMember("cmd_args"));
    EXPECT_EQ(doc["user_id"].asString(), md5_hex("0 Qzvu"));
    EXPECT_EQ(doc["display_devices"].type(), Json::arrayValue);
    EXPECT_EQ(doc["display_devices"].size(), 0u);
    EXPECT_EQ(doc["gpu"].asString(), "");
    // Nothing chosen yet: the loaded language speaks for the user.
    EXPECT_EQ(doc["language"].asString(), get_language_code(get_current_language()));
    EXPECT_EQ(recorder.flags, std::vector<int32_t> { 3 });
}

TEST_F(analytics_recorder_test, a_program_without_a_display_lists_no_monitors)
{
    // The monitors are there, but the program (the headless install) has no display layer to ask.
    const int monitors[] = { 0, 0, 2560, 1440 };
    monitor_bounds_override_guard one_monitor(1, monitors);
    UTL_scoped_services<analytics_services> no_display_layer({});
    probe_recorder recorder;
    recorder.start_session("Corvida Installer", "5.3.0-b1", 0);
    const Json::Value& doc = recorder.session();
    EXPECT_EQ(doc["display_devices"].type(), Json::arrayValue);
    EXPECT_EQ(doc["display_devices"].size(), 0u);
}

TEST_F(analytics_recorder_test, a_session_opens_closes_and_restarts_cleanly)
{
    probe_recorder recorder;
    // Closed from the start: exceptions and the end do nothing; events are kept all the same.
    recorder.add_exception("K", "", "f", "x.cpp", 1, false);
    recorder.end_session();
    EXPECT_TRUE(recorder.finished.empty());
    recorder.add_event("before any session");
    EXPECT_EQ(recorder.session()["events"].size(), 1u);
    EXPECT_FALSE(recorder.session().isMember("exceptions"));

    recorder.start_session("Corvida Installer", "5.3.0-b1", 0);
    EXPECT_FALSE(recorder.session().isMember("events")); // a session starts from an empty document
    recorder.add_event("first");
    const std::string first_uuid = recorder.session_uuid();

    // Starting again while open replaces the document and the UUID.
    recorder.start_session("Corvida Installer", "5.3.0-b1", 0);
    EXPECT_NE(recorder.session_uuid(), first_uuid);
    EXPECT_FALSE(recorder.session().isMember("events"));
    EXPECT_TRUE(recorder.finished.empty());

    recorder.end_session();
    ASSERT_EQ(recorder.finished.size(), 1u);
    EXPECT_FALSE(recorder.recording());
    EXPECT_TRUE(recorder.session().isNull()); // the document is discarded

    // Closed again: a second end does nothing; an exception is dropped; an event still lands.
    recorder.end_session();
    recorder.add_exception("K", "", "f", "x.cpp", 1, false);
    recorder.add_event("after the end");
    EXPECT_EQ(recorder.finished.size(), 1u);
    EXPECT_FALSE(recorder.session().isMember("exceptions"));
    EXPECT_EQ(recorder.session()["events"].size(), 1u);
}

TEST(analytics_uuid, every_uuid_is_a_fresh_version_4_text)
{
    // 8-4-4-4-12 lower-case hexadecimal digits, version 4, RFC 4122 variant.
    auto has_form = [](const std::string& uuid) {
        if (uuid.size() != 36)
            return false;
        for (size_t i = 0; i < uuid.size(); ++i) {
            const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
            const char c = uuid[i];
            if (hyphen != (c == '-'))
                return false;
            if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                return false;
        }
        return uuid[14] == '4' && std::string("89ab").find(uuid[19]) != std::string::npos;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string uuid = make_uuid_string();
        ASSERT_TRUE(has_form(uuid)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST_F(analytics_recorder_test, a_worker_reports_through_the_runloop_to_the_recorder)
{
    runloop_create();
    auto owned = std::make_unique<probe_recorder>();
    probe_recorder* recorder = owned.get();
    set_analytics_recorder(std::move(owned));
    recorder->start_session("Corvida Installer", "5.3.0-b1", 0);

    std::thread worker([] {
        analytics_post_exception("AUTH_SERVER_FAIL", "HTTP 503", "ins_url_signer::fifo_processor_worker", "s.cpp", 7);
    });
    worker.join();
    // Nothing reaches the recorder before the main thread runs the task.
    EXPECT_FALSE(recorder->session().isMember("exceptions"));
    EXPECT_EQ(runloop_run_tasks(15, 100000), 1u);
    const Json::Value& exception = recorder->session()["exceptions"][0];
    EXPECT_EQ(exception["key"].asString(), "AUTH_SERVER_FAIL");
    EXPECT_EQ(exception["metadata"].asString(), "HTTP 503");
    EXPECT_EQ(exception["func"].asString(), "ins_url_signer::fifo_processor_worker");
    EXPECT_EQ(exception["file"].asString(), "s.cpp");
    EXPECT_EQ(exception["line"].asInt(), 7);
    EXPECT_FALSE(exception["is_fatal"].asBool());

    // Without a recorder the task only goes away; one left queued when the runloop ends is dropped unrun.
    set_analytics_recorder(nullptr);
    analytics_post_exception("AUTH_SERVER_FAIL", "", "f", "s.cpp", 8);
    EXPECT_EQ(runloop_run_tasks(15, 100000), 1u);
    analytics_post_exception("AUTH_SERVER_FAIL", "", "f", "s.cpp", 9);
    runloop_destroy();
    analytics_post_exception("AUTH_SERVER_FAIL", "", "f", "s.cpp", 10); // no runloop: dropped at once
}
