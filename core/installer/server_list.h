#pragma once
// server_list: the lookup server's list of where the product's builds live, the current beta and final build
// numbers, the mirror servers, the manifest's place on a mirror and the product's branches.
//
// One process-wide record (get_server_list), without a lock: the manifest step parses into it on the main
// thread before any pipeline exists, and the pipeline's stages only read it while the main thread polls them.
// The network diagnostics parse the same file on their own thread; keeping the two apart in time is the
// caller's business.
//
// The file ("server_list_12.txt") is the program's text data file: header type 10001, version 1100, keyword
// "SERVERS", then keyword lines. Keywords are case-sensitive whole words; unknown lines are skipped.

#include "core/installer/ins_read_result.h"

#include <cstdint>
#include <string>
#include <vector>

struct server_entry {
    std::string host; // host name (and port), without a scheme
    std::string path; // folder on that host, beginning with '/' when it came from an option
    std::string label; // shown in the per-server download statistics
};

struct branch_entry {
    std::string key; // what "--branch" compares
    int32_t build_number = 0;
    std::string name;
    std::string path;
};

struct server_installer_entry {
    std::string word;
    std::string rest;
};

struct server_list {
    int32_t header_version = 0; // 1100 when the header was accepted, else 0
    std::string beta; // base location of the beta build
    std::string final; // base location of the final build
    std::string full; // base location of the complete product
    int32_t beta_version = 0;
    int32_t final_version = 0;
    int32_t scenery_beta_version = 0;
    int32_t scenery_final_version = 0;
    server_installer_entry beta_installer_win;
    server_installer_entry final_installer_win;
    std::vector<server_entry> servers; // may be empty: downloads from the content network need no mirror
    std::string manifest; // the manifest's path on a mirror, behind the server's host and path
    std::vector<branch_entry> branches;

    // The server at index, or null when index is outside the list: indices come from settings and options
    // that may outlive a list which has since shrunk.
    const server_entry* server_at(int32_t index) const;

    // The last branch whose key is key (null when none); count, when given, receives how many have that key.
    const branch_entry* find_branch(const std::string& key, int32_t* count = nullptr) const;
};

// The one record of the program.
server_list& get_server_list();

// Reads the server list file at path into list, then applies "--install_name", "--server", "--add_server" and
// "--server_clone". Returns 0; 3 when the file cannot be opened or mapped; 5 when its header is rejected (no
// option is applied then), with error_text (when given) saying which. A number that does not read cleanly
// counts as far as it reads (see ins_read_int) and is logged; a list without a server is complete. Any thread,
// one call per record at a time.
[[nodiscard]] int32_t parse_server_list(const std::string& path, server_list& list, std::string* error_text = nullptr);

// The base of a download from a mirror: "http://" + host + path.
std::string server_base_url(const server_entry& server);
