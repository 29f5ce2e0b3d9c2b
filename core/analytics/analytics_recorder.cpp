#include "core/analytics/analytics_recorder.h"

#include "core/debug/app_settings.h"
#include "core/http/http_settings.h"
#include "core/lang/language.h"
#include "core/lang/machine_id.h"
#include "core/thread/runtime_services.h"
#include "core/types/command_line_options.h"
#include "core/types/digest.h"
#include "core/types/output_filter.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <unordered_set>

namespace {

std::unique_ptr<analytics_recorder> s_recorder; // main thread

// An option's value may be an address with credentials in it ("https://user:secret@host/"); the document
// leaves the machine, so they never go with it, nor any other secret the output filter hides.
std::string without_credentials(const std::string& text)
{
    return UTL_filtered_output(UTL_http_redact(UTL_http_redact_address_credentials(text)));
}

// Helpers that were posted but never ran (the runloop was destroyed with them queued, or a stage reported
// after shutdown) stay listed here instead of being lost. The list is never freed.
struct helper_registry {
    std::mutex lock;
    std::unordered_set<const send_analytics_exception_helper*> live;
};
helper_registry& helpers()
{
    static helper_registry* registry = new helper_registry;
    return *registry;
}

} // namespace

analytics_recorder::~analytics_recorder() = default;

void analytics_recorder::add_event(const std::string& event)
{
    Json::Value entry(Json::objectValue);
    entry["timestamp"] = Json::Value(Json::UInt64(analytics_timestamp()));
    entry["event_string"] = event;
    m_session["events"].append(std::move(entry));
}

void analytics_recorder::on_session_started(int32_t) { }

void analytics_recorder::finish(const std::string&, Json::Value&) { }

void analytics_recorder::start_session(const std::string& product, const std::string& version, int32_t flag)
{
    job_system_check_main_thread("analytics_recorder::start_session");
    m_session = Json::Value(Json::objectValue);
    m_session_uuid.clear();
    m_recording = true;

    m_session["user_id"] = analytics_user_id();
    m_session["start_timestamp"] = Json::Value(Json::UInt64(analytics_timestamp()));
    m_session["product"] = product;
    m_session["product_version"] = version;
    m_session_uuid = make_uuid_string();
    m_session["session_uuid"] = m_session_uuid;

    command_line_options::option_map options;
    get_command_line_options().get_all(options);
    for (const auto& [key, value] : options)
        m_session["cmd_args"].append(
            without_credentials(value.empty() ? key : key + "=" + UTL_http_option_value_without_userinfo(key, value)));

    const app_settings& settings = get_app_settings();
    m_session["cpu"] = std::string(settings.processor_name);
    m_session["gpu"] = UTL_current_device_description();
    m_session["ram_class"] = Json::Value(Json::Int(settings.memory_size_class));
    m_session["os"] = std::string(settings.os_text);
    // Before the user has chosen, the program speaks the language it has loaded.
    int32_t language = settings.language.load();
    if (language < 0)
        language = get_current_language();
    m_session["language"] = get_language_code(language);

    Json::Value& displays = m_session["display_devices"];
    displays = Json::Value(Json::arrayValue);
    const auto services = UTL_services<analytics_services>::get();
    if (services->list_displays) {
        for (const analytics_display& monitor : services->list_displays()) {
            Json::Value display(Json::objectValue);
            display["name"] = monitor.name;
            display["width"] = Json::Value(Json::Int(monitor.width));
            display["height"] = Json::Value(Json::Int(monitor.height));
            displays.append(std::move(display));
        }
    }

    on_session_started(flag);
}

void analytics_recorder::add_exception(const std::string& key, const std::string& metadata, const std::string& function,
    const std::string& file, int32_t line, bool is_fatal)
{
    if (!m_recording)
        return;
    Json::Value entry(Json::objectValue);
    entry["timestamp"] = Json::Value(Json::UInt64(analytics_timestamp()));
    entry["key"] = key;
    entry["metadata"] = metadata;
    entry["func"] = function;
    entry["file"] = file;
    entry["line"] = Json::Value(Json::Int(line));
    entry["is_fatal"] = is_fatal;
    m_session["exceptions"].append(std::move(entry));
}

void analytics_recorder::end_session()
{
    if (!m_recording)
        return;
    job_system_check_main_thread("analytics_recorder::end_session");
    m_session["end_timestamp"] = Json::Value(Json::UInt64(analytics_timestamp()));
    finish(m_session_uuid, m_session);
    m_session = Json::Value();
    m_recording = false;
}

std::string make_uuid_string()
{
    std::random_device device;
    std::array<uint32_t, 624> seed_words;
    for (uint32_t& word : seed_words)
        word = device();
    std::seed_seq seed(seed_words.begin(), seed_words.end());
    std::mt19937 engine(seed);

    std::array<uint8_t, 16> bytes;
    for (size_t i = 0; i < 4; ++i) {
        const uint32_t number = engine();
        for (size_t j = 0; j < 4; ++j)
            bytes[i * 4 + j] = static_cast<uint8_t>(number >> (8 * j));
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant

    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

uint64_t analytics_timestamp()
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::string analytics_user_id()
{
    uint64_t number = 0;
    if (!get_machine_number(number))
        number = 0;
    char text[64];
    std::snprintf(text, sizeof text, "%lld Qzvu", static_cast<long long>(number));
    return md5_hex(text);
}

analytics_recorder* get_analytics_recorder() { return s_recorder.get(); }

void set_analytics_recorder(std::unique_ptr<analytics_recorder> recorder) { s_recorder = std::move(recorder); }

void analytics_add_event(const std::string& event)
{
    if (analytics_recorder* recorder = get_analytics_recorder())
        recorder->add_event(event);
}

void analytics_add_exception(const std::string& key, const std::string& metadata, const std::string& function,
    const std::string& file, int32_t line, bool is_fatal)
{
    if (analytics_recorder* recorder = get_analytics_recorder())
        recorder->add_exception(key, metadata, function, file, line, is_fatal);
}

send_analytics_exception_helper::send_analytics_exception_helper(
    std::string key, std::string metadata, const char* function, const char* file, int32_t line)
    : m_key(std::move(key))
    , m_metadata(std::move(metadata))
    , m_function(function ? function : "")
    , m_file(file ? file : "")
    , m_line(line)
{
    helper_registry& registry = helpers();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.live.insert(this);
}

send_analytics_exception_helper::~send_analytics_exception_helper()
{
    helper_registry& registry = helpers();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.live.erase(this);
}

void send_analytics_exception_helper::run()
{
    analytics_add_exception(m_key, m_metadata, m_function, m_file, m_line, false);
    delete this;
}

void analytics_post_exception(
    std::string key, std::string metadata, const char* function, const char* file, int32_t line)
{
    if (!runloop_exists())
        return;
    runloop_post(new send_analytics_exception_helper(std::move(key), std::move(metadata), function, file, line));
}
