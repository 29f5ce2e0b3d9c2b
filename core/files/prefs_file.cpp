/*
 * Moves preference values between variables and text files through one set of calls for both
 * directions. A prefs_file opened for reading loads the whole file into m_values at once, and the
 * io calls then look keys up there. One opened for writing sends each line straight to the stream,
 * and the destructor finishes the file, so the object must go out of scope before the new file can
 * be read. prefs_exchange picks the path for a kind and carries values between the file and the
 * getters and setters of the bindings.
 */
#include "core/files/prefs_file.h"

#include "core/debug/app_settings.h"
#include "core/debug/debug_log.h"
#include "core/files/file_header.h"
#include "core/files/kmap.h"
#include "core/files/paths.h"
#include "core/types/command_line_options.h"
#include "core/types/product_info.h"

#include <algorithm>
#include <charconv>

namespace {

// Returned as a copy, so prefs_exchange can fill in language accessors for one call without
// changing the installed record.
prefs_bindings current_bindings() { return *UTL_services<prefs_bindings>::get(); }

// atol's reading without its undefined edges: blanks, a sign, digits; no digits or a value beyond 32 bits is 0.
int32_t parse_int_value(const std::string& text, const std::string& key)
{
    size_t i = 0;
    while (i < text.size()
        && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' || text[i] == '\v'
            || text[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    const size_t digits_start = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // One more than INT32_MAX is let through because "-2147483648" needs it; without the minus
        // sign the check after the loop refuses it. Returning at the first larger value also keeps
        // the int64_t from overflowing on long runs of digits.
        if (value > int64_t { INT32_MAX } + 1) {
            debug_log_printf(
                2, "SYS", "Preference %s: value %s is out of range and reads as 0", key.c_str(), text.c_str());
            return 0;
        }
    }
    if (i == digits_start)
        return 0;
    if (negative)
        value = -value;
    if (value > INT32_MAX) {
        debug_log_printf(2, "SYS", "Preference %s: value %s is out of range and reads as 0", key.c_str(), text.c_str());
        return 0;
    }
    return static_cast<int32_t>(value);
}

// A value is one line: a line end inside it would start a key line of its own when the file is read back.
std::string one_line(const std::string& value, const std::string& key)
{
    // The length 3 is given because the NUL would otherwise end the literal early; "ab\ncd" is cut
    // to "ab".
    const size_t cut = value.find_first_of(std::string_view("\r\n\0", 3));
    if (cut == std::string::npos)
        return value;
    debug_log_printf(2, "SYS", "Preference %s: value cut at a line end", key.c_str());
    return value.substr(0, cut);
}

} // namespace

prefs_file::prefs_file(const std::string& path, int mode, bool unsafe_marker)
    : m_mode(mode == mode_write ? mode_write : mode_read)
{
    if (m_mode == mode_write) {
        // The installer preferences hold the proxy, which may carry a user name and password.
        make_private();
        if (ouf_open(path, file_header_text, file_version, file_header_no_free_text) && unsafe_marker)
            *this << "UNSAFE\n";
    } else {
        read_file(path);
    }
}

prefs_file::~prefs_file()
{
    if (m_mode == mode_write) {
        // The new file takes its place on close, so fail() is asked afterwards to catch errors
        // from that step too. A destructor can return nothing, which leaves the log as the only
        // sign of a failed save here.
        close();
        if (fail())
            debug_log_printf(3, "SYS", "Preferences could not be written");
    }
}

void prefs_file::read_file(const std::string& path)
{
    m_values.clear();
    kmap_class file(path);
    if (!file.is_open())
        return;
    // The list of accepted versions ends with 0, which is also what check_file returns for a
    // refused file.
    static constexpr int32_t versions[] = { file_version, 0 };
    if (file.check_file(file_header_text, versions, nullptr, nullptr) == 0)
        return;
    std::string key;
    std::string value;
    while (file.has_more()) {
        file.get_word(&key);
        // Each pass must use up its whole line, or the next key would be read from the middle of
        // this one.
        if (key.empty() || key == "UNSAFE" || key == "AUTO_UPDATE") {
            file.get_rest_of_line(nullptr);
            continue;
        }
        file.get_rest_of_line(&value);
        m_values[key] = value;
    }
}

bool prefs_file::io_string(const std::string& value_in, std::string& value_out, const std::string& key)
{
    if (m_mode == mode_write) {
        *this << m_prefix << key << " " << one_line(value_in, key) << "\n";
        // False even after a good write: callers change their variable only on true, so writing
        // leaves it alone.
        return false;
    }
    // The option takes the bare key while the stored lookup adds the prefix: inside group "a", key
    // "k" is overridden by "--pref:k" but found as "a/k".
    const std::string option = "--pref:" + key;
    const command_line_options& options = get_command_line_options();
    if (options.has_option(option)) {
        value_out = options.get_value(option);
        return true;
    }
    const auto found = m_values.find(m_prefix + key);
    if (found == m_values.end())
        return false;
    value_out = found->second;
    return true;
}

bool prefs_file::io_int(int32_t& value, const std::string& key)
{
    std::string text = m_mode == mode_write ? std::to_string(value) : std::string();
    if (!io_string(text, text, key))
        return false;
    value = parse_int_value(text, key);
    return true;
}

bool prefs_file::io_enum(int32_t& value, const enum_name* table, size_t count, const std::string& key)
{
    if (m_mode == mode_write) {
        if (!table)
            return false;
        for (size_t i = 0; i < count; ++i) {
            if (table[i].value == value) {
                if (table[i].name && table[i].name[0] != '\0') {
                    std::string unused;
                    io_string(table[i].name, unused, key);
                }
                break;
            }
        }
        return false;
    }
    std::string text;
    if (!table || !io_string(text, text, key))
        return false;
    for (size_t i = 0; i < count; ++i) {
        if (table[i].name && text == table[i].name) {
            value = table[i].value;
            return true;
        }
    }
    return false;
}

void prefs_file::push_group(const std::string& name)
{
    // The whole earlier prefix is saved, so popping needs no parsing: from "a/", pushing "b" gives
    // "a/b/" and popping restores "a/".
    m_group_stack.push_back(m_prefix);
    m_prefix += name;
    m_prefix += '/';
}

void prefs_file::pop_group()
{
    if (m_group_stack.empty())
        return;
    m_prefix = std::move(m_group_stack.back());
    m_group_stack.pop_back();
}

std::string get_preferences_folder()
{
    const product_info* info = get_product_info();
    return info->base_folder + info->preferences_folder;
}

std::string get_installer_prefs_path()
{
    std::string folder;
    get_special_folder(special_folder_local_app_data, folder);
    return folder + "Corvida Installer.prf";
}

std::string get_sim_prefs_path() { return get_preferences_folder() + "Corvida.prf"; }

std::string prefs_path_for_kind(int kind)
{
    switch (kind) {
    case prefs_kind_screen_res:
        return get_preferences_folder() + "Corvida Screen Res.prf";
    case prefs_kind_installer:
        return get_installer_prefs_path();
    case prefs_kind_calibration:
        return get_preferences_folder() + "Corvida Calibration.prf";
    default:
        return get_preferences_folder();
    }
}

void prefs_exchange(int kind, bool write, bool unsafe)
{
    prefs_bindings b = current_bindings();
    // The fallback needs both accessors missing; a record with just one of them keeps it as
    // installed.
    if (!b.get_language && !b.set_language) {
        b.get_language = [] { return get_app_settings().language.load(); };
        b.set_language = [](int32_t language) { get_app_settings().language.store(language); };
    }
    const command_line_options& options = get_command_line_options();
    const bool unsafe_marker
        = kind == prefs_kind_screen_res && write && unsafe && !options.is_automated_without_prefs();
    prefs_file file(prefs_path_for_kind(kind), write ? prefs_file::mode_write : prefs_file::mode_read, unsafe_marker);

    if (kind == prefs_kind_installer) {
        if (b.get_language) {
            int32_t language = b.get_language();
            if (write) {
                file.io_int(language, "_lang");
            } else if (!options.has_option("--lang")) {
                // Comparing with the setting in force keeps an unchanged language from being
                // stored and applied again. The comparison uses the number as read: with 3 in
                // force, 25 in the file differs and is stored as 10.
                const int32_t current = language;
                if (file.io_int(language, "_lang") && language != current && b.set_language) {
                    b.set_language(std::clamp<int32_t>(language, 0, 10));
                    if (b.apply_language_preference)
                        b.apply_language_preference();
                }
            }
        }
        if (b.get_beta) {
            int32_t beta = b.get_beta();
            // io_int has to stand first: in write mode it puts out the line, and testing !write
            // before it would skip that.
            if (file.io_int(beta, "_get_beta") && !write && b.set_beta)
                b.set_beta(beta);
        }
        if (b.get_proxy) {
            std::string proxy = b.get_proxy();
            // An empty proxy is not written, and since each save makes the file anew, the old line
            // disappears with it.
            if (!write || !proxy.empty())
                file.io_string(proxy, proxy, "_proxy_host");
            if (b.set_proxy)
                b.set_proxy(proxy);
        }
    } else if (kind == prefs_kind_screen_res) {
        int32_t vsync = 0;
        int32_t prefs_found = 0;
        if (write) {
            prefs_found = 1;
            if (b.get_vsync)
                vsync = b.get_vsync();
        }
        file.io_int(vsync, "_use_vsync1"); // read into a temporary that nothing uses, as the installer has no vsync
        file.io_int(prefs_found, "_prefs_found");
        if (b.get_dump_untranslated) {
            int32_t dump = b.get_dump_untranslated() ? 1 : 0;
            if (file.io_int(dump, "_dump_untran_strings") && !write && b.set_dump_untranslated)
                b.set_dump_untranslated(dump != 0);
        }
    }
}
