#pragma once
// Process-wide values the install engine shares with the installer application's steps.
//
// The choices below (folder, system, disc, server, scope) are what the screens and the commands write, on the
// main thread, whenever the user changes them: several screens may, also while an install runs. No install
// reads them as it goes. The flow that runs an install copies them into its own ins_session when it starts
// (core/installer/ins_session.h) and hands its stages what they need from that copy, so a choice changed
// meanwhile applies to the next install, never to the files of the one running.

#include "core/types/err_code.h"

#include <cstdint>
#include <string>

// The error record of every install pipeline record. The stages write its fields directly.
struct ins_task_error {
    enum stage_kind : uint32_t {
        stage_dvd_read = 0,
        stage_download = 1, // signing or download
        stage_decompress = 2, // decompression or checksum test
        stage_disk = 3, // disk write or scan read
    };

    err_code_t error;
    std::string item; // the URL, path or text the error concerns
    uint32_t stage = 0;
    std::string source_file;
    uint32_t source_line = 0;

    bool failed() const { return error.failed(); }

    void set(const err_code_t& e, std::string what, uint32_t in_stage, const char* file, uint32_t line);

    // Logs "Error processing <item>: <error text> (<source file>:<line>)" at level 3, category "INS", and
    // flushes the logs. Writes nothing for success or the cancelled error (errno 105). A URL item loses its
    // query. Any thread.
    void log() const;
};

#define INS_TASK_FAIL(record, err, what, stage) (record).set((err), (what), (stage), __FILE__, __LINE__)

// The download method a wizard names for its run-install step.
enum install_method_type : int32_t {
    install_method_demo = 0,
    install_method_mirrors = 1,
    install_method_dvd = 2,
    install_method_content_network = 3,
};

// The operating-system codes of manifest records and "--os".
enum ins_os_code : int32_t {
    ins_os_all = 0,
    ins_os_mac = 1,
    ins_os_windows = 2,
    ins_os_linux = 3,
};

// The installation folder, ending with a separator; never empty once a destination is chosen.
extern std::string ins_install_folder;

// The file name of the simulator's program inside the installation folder; a scripted start that names the
// program file replaces it.
extern std::string ins_sim_executable;

// Which kinds of manifest records an install covers. The two optional kinds are switched together by the
// steps; they are kept apart because the manifest marks them apart.
struct ins_install_scope {
    int32_t sim_files = 1;
    int32_t scenery_files = 1;
    int32_t optional_10 = 0; // records whose optional_kind has the bit 0x10
    int32_t optional_20 = 0; // and 0x20
};

// The scope the wizard chose (ins_set_install_scope writes it). Initially sim and scenery on, the optional
// kinds off.
extern ins_install_scope ins_scope;

// The disc the download driver may request from: -2 unknown, -1 network install, else the disc in the drive.
extern int32_t ins_current_disk;

// The operating system whose files are installed; 2 unless "--os" chooses another.
extern int32_t ins_target_os;

// The account access token for download signing: one value behind a lock, owned by ins_state.cpp. The main
// thread stores what the sign-in hands over; the URL signer's thread reads it afresh for every batch. A secret:
// never logged.
//
// Any thread: stores a new access token; empty clears it.
void ins_set_auth_token(const std::string& token);
// Any thread: a copy of the current access token; empty while nobody is signed in.
std::string ins_auth_token();

// Index into the server list of the current download server.
extern int32_t ins_server_index;

// Bytes per second at which the manifest came from the content network, the estimate of the disk-space step's
// download time; 0 until such a download was measured (mirror and DVD installs never measure one). Main thread.
extern float ins_manifest_download_rate;

// Whether the user allowed analytics (0 at start; set when the user leaves the licence agreement with Continue,
// never by building or showing it). Unlike the install's choices it is read when a session document is sent, not
// copied when an install starts: a permission withdrawn during an install holds for that install's upload too.
extern int32_t ins_analytics_permission;

// Sets ins_target_os from "--os" ("ALL", "APL", "VUR", "LIN"); any other value or none leaves 2.
void ins_apply_os_option();
