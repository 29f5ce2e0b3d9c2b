#pragma once
// Test helpers: a real temporary folder that each test gets to itself, and a capture of the alerts that code
// raises while a test runs (fatal ones included, which then return to the code under test).

#include <cstdint>
#include <string>
#include <vector>

class test_folder {
public:
    test_folder();
    ~test_folder();
    test_folder(const test_folder&) = delete;
    test_folder& operator=(const test_folder&) = delete;

    const std::string& path() const { return m_path; } // ends with '/'
    std::string operator/(const std::string& relative) const { return m_path + relative; }

    void write(const std::string& relative, const std::string& bytes) const; // creates missing folders
    std::string read(const std::string& relative) const; // "<missing>" when absent
    bool exists(const std::string& relative) const; // without following a final link
    void make_read_only(const std::string& relative) const;
    // Every entry's path below the folder, folders with a trailing '/', sorted.
    std::vector<std::string> tree() const;

private:
    std::string m_path;
};

struct captured_alert {
    std::string title;
    std::string message;
    std::string detail;
    std::string link_text;
    uint32_t type = 0;
};

// Installs a reporter that records alerts instead of showing them; the previous plain reporter comes back at
// the end of the scope. One at a time, on the test's own thread.
class alert_capture {
public:
    alert_capture();
    ~alert_capture();
    const std::vector<captured_alert>& alerts() const;
};

std::string bytes_to_string(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> string_to_bytes(const std::string& text);

// n pseudo-random bytes, the same for the same seed (file contents that compress badly).
std::string random_bytes(size_t n, unsigned seed);
