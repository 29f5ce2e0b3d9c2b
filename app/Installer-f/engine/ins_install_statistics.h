#pragma once
// What the end of an install reports, shared by the run-install step and the headless install: the statistics
// lines for the console, and the install event of the analytics session, which is then closed (uploaded when
// the user allows it) and a new session opened, as after every install. Main thread only.

#include <cstdint>
#include <string>

struct ins_install_run;

// The product and version the installer's analytics sessions are opened with.
inline constexpr const char* ins_analytics_product = "Corvida Installer";
inline constexpr const char* ins_analytics_version = "5.3.0-b1";

// The statistics lines of the run's download that just ended ("Files: ", "Chunks: ", "Total kbytes: ", "DL Time: ",
// "DL Rate: ", "DL deviation: ", "Retries: ", "Source: ", "Product: ", "Complete: yes|no", "Fatal Errors: "),
// each ending in a line feed; empty when no file was installed or the files came from a DVD.
std::string ins_install_statistics_text(const ins_install_run& run, bool complete, int32_t fatal_errors);

// Adds the run's install event to the program's analytics recorder, ends the session and starts a new one. Nothing
// when the program has no installer recorder.
void ins_record_install_event(const ins_install_run& run, bool complete, int32_t fatal_errors, int32_t install_type);
