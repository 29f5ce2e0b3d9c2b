#pragma once
// A stand-in program that writes down the descriptors it was started with, for the tests that check what a
// program we start inherits from us: each as its number and what /proc names as its target ("0 /dev/null",
// "1 pipe:[4711]", "3 socket:[4712]"). The listing is taken by find(1), a child of the stand-in's shell, and
// written by find itself, so that no descriptor of the listing's own is among them; the one the shell reads the
// script through is left out when the record is read. The record appears whole (written aside, then renamed).

#include <map>
#include <string>

class descriptor_listing_standin {
public:
    // Writes the stand-in at `path` (folders made, executable); `then` is shell text it runs after the listing, to
    // answer as the real program would.
    explicit descriptor_listing_standin(std::string path, const std::string& then = "");

    const std::string& path() const { return m_path; }

    // The descriptors of the last start since the previous call, once it has run, by number; empty (and a
    // failure) when it never ran.
    std::map<int, std::string> started_with();

private:
    std::string m_path;
    std::string m_script_target; // what /proc names the script as, when the shell holds it open
    std::string m_record;
};

// What this process's descriptor leads to, as /proc names it; empty when it is not open.
std::string descriptor_listing_target(int descriptor);

// What a program whose output and error come back to us through one pipe should have been started with, given what it
// was: standard input from /dev/null, output and error the one pipe it found on 1 ("a pipe" when that is none), and
// nothing else. For EXPECT_EQ(found, standard_descriptors_into_one_pipe(found)).
std::map<int, std::string> standard_descriptors_into_one_pipe(const std::map<int, std::string>& found);
