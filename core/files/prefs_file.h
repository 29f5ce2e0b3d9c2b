#pragma once
// Preference files (".prf"): the program's text file header, version 10, then one line per preference, the
// key (with its group prefix), a blank and the value.
//
// Reading and writing go through the same calls: code that exchanges preferences names each key once with the
// variable that holds it; a prefs_file in write mode writes the variable, one in read mode updates it when the
// key is there (or when "--pref:" + key is on the command line, which overrides the file). A reader accepts a
// byte-order mark, CR LF line ends, blank lines and a repeated key (the last wins); a file with another header
// version reads as empty. Writing always makes the file anew, through a temporary file renamed into place when
// the prefs_file is destroyed, so a failed save leaves the previous file whole; the new file is its owner's alone
// (mode 0600), since the installer preferences may hold a proxy's user name and password.
//
// The values the shell's preference kinds carry belong to other modules (the language, the proxy, the beta
// switch...); they reach this module through one prefs_bindings record (core/types/UTL_services.h), which the
// program installs once at start-up; tests install theirs with UTL_scoped_services<prefs_bindings>. A kind whose
// accessors are missing leaves those keys out of the exchange.
//
// A prefs_file belongs to one thread; prefs_exchange runs on the main thread.

#include "core/files/file_stream.h"
#include "core/types/UTL_services.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class prefs_file : public k_std::ofstream {
public:
    static constexpr int mode_read = 0;
    static constexpr int mode_write = 1;
    static constexpr int32_t file_version = 10;

    // Write mode creates the file through ouf_open (which shows its own alert when it cannot) and writes
    // "UNSAFE" when asked. Read mode reads every key line; a missing or foreign file leaves no keys.
    prefs_file(const std::string& path, int mode, bool unsafe_marker = false);
    ~prefs_file() override;

    // Write: the line prefix + key, " ", value_in; false. Read: the "--pref:" + key option's value, else the
    // stored value of prefix + key, into value_out and true; otherwise value_out is untouched and false.
    bool io_string(const std::string& value_in, std::string& value_out, const std::string& key);
    // Both directions through one variable.
    bool io_string(std::string& value, const std::string& key) { return io_string(value, value, key); }
    // "%d" out; in, leading blanks, a sign and digits (no digits read as 0; a value beyond 32 bits reads as 0).
    bool io_int(int32_t& value, const std::string& key);

    struct enum_name {
        const char* name;
        int32_t value;
    };
    // Write: the name of the pair whose value equals the variable (nothing when none does). Read: the value of
    // the pair whose name equals the text exactly.
    bool io_enum(int32_t& value, const enum_name* table, size_t count, const std::string& key);

    // Keys exchanged between push_group(a) and pop_group() are stored as "a/key"; groups nest.
    void push_group(const std::string& name);
    void pop_group();

    int mode() const { return m_mode; }
    const std::map<std::string, std::string>& values() const { return m_values; }

private:
    void read_file(const std::string& path);

    int m_mode = mode_read;
    std::map<std::string, std::string> m_values;
    std::vector<std::string> m_group_stack;
    std::string m_prefix;
};

// The values behind the shell's preference kinds. Each accessor pair may be left empty.
struct prefs_bindings {
    // Installer preferences (kind 11).
    // The language setting, negative while none is chosen; without both accessors, app_settings' language.
    std::function<int32_t()> get_language {};
    std::function<void(int32_t)> set_language {}; // stores a setting read from the file (already 0..10)
    std::function<void()> apply_language_preference {}; // loads the translation of the setting just stored
    std::function<int32_t()> get_beta {};
    std::function<void(int32_t)> set_beta {};
    std::function<std::string()> get_proxy {};
    std::function<void(const std::string&)> set_proxy {};
    // Screen preferences (kind 10).
    std::function<int32_t()> get_vsync {};
    std::function<bool()> get_dump_untranslated {};
    std::function<void(bool)> set_dump_untranslated {};
};

enum prefs_kind : int {
    prefs_kind_screen_res = 10, // preferences folder + "Corvida Screen Res.prf"
    prefs_kind_installer = 11, // local application data folder + "Corvida Installer.prf"
    prefs_kind_folder = 12, // the preferences folder itself; holds no keys
    prefs_kind_calibration = 13, // preferences folder + "Corvida Calibration.prf"; holds no keys
};

// Reads (write false) or writes one kind's preferences. unsafe asks for the "UNSAFE" line and matters for kind 10
// only, so the installer's own exchanges leave it out.
void prefs_exchange(int kind, bool write, bool unsafe = false);

// The path of a kind's file (the preferences folder itself for kinds without one).
std::string prefs_path_for_kind(int kind);

std::string get_preferences_folder(); // "Output/preferences/" below the base folder
std::string get_installer_prefs_path(); // local application data folder + "Corvida Installer.prf"
std::string get_sim_prefs_path(); // preferences folder + "Corvida.prf"
