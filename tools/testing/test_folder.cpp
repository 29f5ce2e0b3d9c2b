#include "tools/testing/test_folder.h"

#include "core/debug/alert.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace {
std::vector<captured_alert> s_alerts;

void record_alert(const std::string& title, const std::string& message, const std::string& detail,
    const std::string& link_text, uint32_t type, const char*, uint32_t)
{
    s_alerts.push_back({ title, message, detail, link_text, type });
}
}

test_folder::test_folder()
{
    static std::atomic<int> counter { 0 };
    std::random_device random;
    const fs::path base = fs::temp_directory_path()
        / ("corvida_files_test_" + std::to_string(random()) + "_" + std::to_string(counter++));
    fs::create_directories(base);
    m_path = base.string() + "/";
}

test_folder::~test_folder()
{
    std::error_code ignored;
    // Read-only entries must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(m_path, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        if (!it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(m_path, ignored);
}

void test_folder::write(const std::string& relative, const std::string& bytes) const
{
    const fs::path target = m_path + relative;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string test_folder::read(const std::string& relative) const
{
    std::ifstream in(m_path + relative, std::ios::binary);
    if (!in)
        return "<missing>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool test_folder::exists(const std::string& relative) const
{
    std::error_code ignored;
    return fs::exists(fs::symlink_status(m_path + relative, ignored));
}

void test_folder::make_read_only(const std::string& relative) const
{
    fs::permissions(m_path + relative, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
        fs::perm_options::remove);
}

std::vector<std::string> test_folder::tree() const
{
    std::vector<std::string> out;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(m_path, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        std::string relative = fs::relative(it->path(), m_path).string();
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            relative += '/';
        out.push_back(relative);
    }
    std::sort(out.begin(), out.end());
    return out;
}

alert_capture::alert_capture()
{
    s_alerts.clear();
    set_alert_reporter(record_alert);
}

alert_capture::~alert_capture()
{
    set_alert_reporter(nullptr);
    s_alerts.clear();
}

const std::vector<captured_alert>& alert_capture::alerts() const { return s_alerts; }

std::string bytes_to_string(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<uint8_t> string_to_bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 engine(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(engine());
    return s;
}
