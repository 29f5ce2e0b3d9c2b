/*
 * Checks how a server list file becomes a server_list: which lines count, where reading stops, how
 * numbers are read and what command line options change. The tests hand text to parse_text, which
 * returns the reader's code: 0 for a list that was read, 3 for a file that is empty or missing, 5
 * for a wrong header. Options act during the read, so a scoped_options object has to exist before
 * parse_text is called; one with an empty line keeps options out. Servers left in the list object
 * by an earlier read are dropped, also when the file is rejected.
 */
#include "core/installer/server_list.h"
#include "core/installer/tests/reader_test_support.h"
#include "tools/standin_build.h"
#include "tools/testing/test_folder.h"

#include <gtest/gtest.h>

namespace {

const std::string list_header = "I\n1100 Version\nSERVERS\n";

// Goes through a real file because the reader takes a path. The name is fixed, so each call
// replaces the text of the one before and a single folder serves a whole table of cases.
int32_t parse_text(const test_folder& folder, const std::string& text, server_list& list, std::string* error = nullptr)
{
    folder.write("server_list_12.txt", text);
    return parse_server_list(folder / "server_list_12.txt", list, error);
}

} // namespace

TEST(server_list, every_keyword_with_its_matching_rule)
{
    scoped_options none("");
    test_folder folder;
    // A keyword may have blanks before it and needs a blank behind it, so BRANCHES and
    // BRANCH_NAMES are passed over. That matters here: taken for BRANCH_NAME before any BRANCH,
    // the second would end the list and the branches below it would be lost. UNKNOWN is skipped
    // without ending anything.
    const std::string text = list_header
        + "BETA http://beta.example/builds/beta 1  \n"
          "FINAL final_build\r\n"
          "\tFULL https://cdn.example/full\n"
          "BETA_INSTALLER_WIN setup_beta.exe  Beta installer, please\n"
          "FINAL_INSTALLER_WIN\n"
          "BETA_VERSION 124010 and a comment\n"
          "FINAL_VERSION +124008\n"
          "SCENERY_BETA_VERSION 7\n"
          "SCENERY_FINAL_VERSION -6\n"
          "MANIFEST final_build/directory.txt.zip\n"
          "  SERVER mirror1.example:8080\n"
          "\n"
          "   /mirrors/m1/\n"
          "Mirror One \n"
          "SERVER\tm2.example\n/p2/\nMirror Two\n"
          "BRANCHES are not a keyword\n"
          "BRANCH_NAMES neither\n"
          "BRANCH exp\n"
          "BRANCH_PATH /branches/exp\n"
          "BRANCH_NAME exp_folder\n"
          "BRANCH_BUILD_NUMBER 130001\n"
          "BRANCH other\n"
          "UNKNOWN 1\n"
          "BETA\n" // rule W: a keyword that ends the line is no BETA line
          "MANIFEST\n"
          "ENDOFLIST\n"
          "FINAL never read\n";
    server_list list;
    ASSERT_EQ(parse_text(folder, text, list), 0);
    EXPECT_EQ(list.header_version, 1100);
    EXPECT_EQ(list.beta, "http://beta.example/builds/beta 1  ") << "trailing blanks belong to the value";
    // The carriage return of the CR LF ending is not part of the value, and the FINAL line behind
    // ENDOFLIST does not replace it.
    EXPECT_EQ(list.final, "final_build");
    EXPECT_EQ(list.full, "https://cdn.example/full");
    // An installer line is split at its first run of blanks: the first word, then the rest with
    // its own blanks kept. With nothing behind the keyword the word is empty.
    EXPECT_EQ(list.beta_installer_win.word, "setup_beta.exe");
    EXPECT_EQ(list.beta_installer_win.rest, "Beta installer, please");
    EXPECT_EQ(list.final_installer_win.word, "");
    EXPECT_EQ(list.beta_version, 124010);
    EXPECT_EQ(list.final_version, 124008);
    EXPECT_EQ(list.scenery_beta_version, 7);
    EXPECT_EQ(list.scenery_final_version, -6);
    // The bare MANIFEST and BETA lines near the end of the text leave the values read earlier as
    // they are.
    EXPECT_EQ(list.manifest, "final_build/directory.txt.zip");
    ASSERT_EQ(list.servers.size(), 2u);
    // A SERVER line takes the next two lines that are not blank as path and label. Blanks before
    // the path are dropped, while the blank behind Mirror One stays in the label.
    EXPECT_EQ(list.servers[0].host, "mirror1.example:8080");
    EXPECT_EQ(list.servers[0].path, "/mirrors/m1/");
    EXPECT_EQ(list.servers[0].label, "Mirror One ");
    EXPECT_EQ(list.servers[1].host, "m2.example");
    EXPECT_EQ(list.servers[1].label, "Mirror Two");
    // Host and path are joined as they stand, so the slash between them has to come from the path.
    EXPECT_EQ(server_base_url(list.servers[0]), "http://mirror1.example:8080/mirrors/m1/");
    ASSERT_EQ(list.branches.size(), 2u);
    // Branch fields go to the latest BRANCH line, in whatever order they come: path, name and
    // number all belong to exp. The branch other has no fields and keeps build number 0.
    EXPECT_EQ(list.branches[0].key, "exp");
    EXPECT_EQ(list.branches[0].build_number, 130001);
    EXPECT_EQ(list.branches[0].name, "exp_folder");
    EXPECT_EQ(list.branches[0].path, "/branches/exp");
    EXPECT_EQ(list.branches[1].key, "other");
    EXPECT_EQ(list.branches[1].build_number, 0);

    // With two servers the valid indexes are 0 and 1; an index past the end or below zero gives
    // null.
    EXPECT_NE(list.server_at(1), nullptr);
    EXPECT_EQ(list.server_at(2), nullptr);
    EXPECT_EQ(list.server_at(-1), nullptr);
}

TEST(server_list, reading_ends_at_endoflist_or_a_branch_field_before_any_branch)
{
    scoped_options none("");
    test_folder folder;
    struct end_case {
        const char* name;
        std::string body;
    };
    // If reading went on past the end, this tail would set final to late and add a second server.
    const std::string tail = "FINAL late\nSERVER late\n/\nL\n";
    // In the NUL case no line break follows ENDOFLIST: the tail comes directly behind the NUL, so
    // the NUL itself has to end the keyword. A branch field with no branch to belong to stops the
    // reading too, but the list still gives 0 and keeps server a.
    const end_case cases[] = {
        { "ENDOFLIST ended by a NUL", "SERVER a\n/\nA\nENDOFLIST" + std::string(1, '\0') + tail },
        { "ENDOFLIST with CR LF", "SERVER a\r\n/\r\nA\r\nENDOFLIST\r\n" + tail },
        { "BRANCH_NAME first", "SERVER a\n/\nA\nBRANCH_NAME x\n" + tail },
        { "BRANCH_BUILD_NUMBER first", "SERVER a\n/\nA\nBRANCH_BUILD_NUMBER 3\n" + tail },
        { "BRANCH_PATH first", "SERVER a\n/\nA\nBRANCH_PATH /x\n" + tail },
    };
    for (const end_case& c : cases) {
        SCOPED_TRACE(c.name);
        server_list list;
        ASSERT_EQ(parse_text(folder, list_header + c.body, list), 0);
        EXPECT_EQ(list.final, "");
        EXPECT_EQ(list.servers.size(), 1u);
        EXPECT_TRUE(list.branches.empty());
    }
}

TEST(server_list, a_server_without_its_path_line_takes_the_next_lines)
{
    scoped_options none("");
    test_folder folder;
    server_list list;
    // The blank line is skipped and the next two lines are taken whatever they say, so BETA b
    // becomes the path and beta stays empty. FINAL comes after the label and is read as a keyword
    // again.
    ASSERT_EQ(parse_text(folder, list_header + "SERVER h\n\nBETA b\nlabel\nFINAL f\n", list), 0);
    ASSERT_EQ(list.servers.size(), 1u);
    EXPECT_EQ(list.servers[0].path, "BETA b");
    EXPECT_EQ(list.servers[0].label, "label");
    EXPECT_EQ(list.beta, "");
    EXPECT_EQ(list.final, "f");
}

TEST(server_list, rejected_files)
{
    scoped_options none("");
    test_folder folder;
    struct bad_case {
        const char* name;
        std::string text;
        int32_t want;
        const char* error_part;
    };
    // The first three each have one part of the header wrong above a well-formed server, which
    // must not get through. An empty file gets the code of a missing one, 3, and not the header's
    // 5.
    const bad_case cases[] = {
        { "version 1000", "I\n1000 Version\nSERVERS\nSERVER a\n/\nA\n", 5, "header" },
        { "other letter", "Q\n1100 Version\nSERVERS\nSERVER a\n/\nA\n", 5, "header" },
        { "other keyword", "I\n1100 Version\nINSTALLER\nSERVER a\n/\nA\n", 5, "header" },
        { "empty file", "", 3, "cannot be opened" },
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        server_list list;
        // Stands for a server from an earlier read, which a refused file must not leave in place.
        list.servers.push_back({ "stale", "/", "stale" });
        std::string error;
        EXPECT_EQ(parse_text(folder, c.text, list, &error), c.want);
        if (c.want == 5) {
            EXPECT_EQ(list.header_version, 0);
        }
        EXPECT_TRUE(list.servers.empty());
        // The message has to name the file as well as the reason.
        EXPECT_NE(error.find(folder / "server_list_12.txt"), std::string::npos) << error;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
    server_list list;
    EXPECT_EQ(parse_server_list(folder / "missing.txt", list), 3);
}

TEST(server_list, a_list_without_servers_is_complete)
{
    scoped_options none("");
    test_folder folder;
    struct empty_case {
        const char* name;
        std::string body;
    };
    // Having no server is not an error of the file. A caller learns of it from the empty servers
    // and the null server_at(0), not from the code.
    const empty_case cases[] = {
        { "nothing after the header", "" },
        { "builds only", "FINAL f\nFULL https://cdn.example/full\nFINAL_VERSION 200\n" },
        { "servers only after the end", "FINAL f\nENDOFLIST\nSERVER late\n/\nL\n" },
    };
    for (const empty_case& c : cases) {
        SCOPED_TRACE(c.name);
        server_list list;
        list.servers.push_back({ "stale", "/", "stale" });
        // Old text that a successful read has to clear, or the caller would show an error that did
        // not happen.
        std::string error = "stale";
        EXPECT_EQ(parse_text(folder, list_header + c.body, list, &error), 0);
        EXPECT_EQ(list.header_version, 1100);
        EXPECT_TRUE(list.servers.empty());
        EXPECT_EQ(list.server_at(0), nullptr);
        EXPECT_EQ(error, "");
    }
}

TEST(server_list, numbers_read_as_far_as_they_go)
{
    scoped_options none("");
    test_folder folder;
    struct number_case {
        const char* text;
        int32_t want;
    };
    // The first sign decides, and a plus or a blank may follow it: ++5 and + 5 give 5, -+5 gives
    // -5. Reading stops at the first character that is not a digit, and without digits the value
    // is 0. Larger values keep their low 32 bits: 99999999999 - 23 * 4294967296 = 1215752191.
    const number_case cases[] = {
        { "124010", 124010 },
        { "12abc", 12 },
        { "abc", 0 },
        { "twelve", 0 },
        { "12.5", 12 },
        { "-7x", -7 },
        { "+124008", 124008 },
        { "++5", 5 },
        { "+ 5", 5 },
        { "-+5", -5 },
        { "-", 0 },
        { "", 0 },
        { "1 2", 1 },
        { "-2147483648", INT32_MIN },
        { "2147483647", INT32_MAX },
        // Beyond the 32-bit range the digits still count, in arithmetic that wraps.
        { "2147483648", INT32_MIN },
        { "4294967296", 0 },
        { "99999999999", 1215752191 },
    };
    for (const number_case& c : cases) {
        SCOPED_TRACE(c.text);
        // Every number line of the list, each with the case's value; the lines after them still count.
        const std::string text = list_header + "BETA_VERSION " + c.text + "\nFINAL_VERSION " + c.text
            + "\nSCENERY_BETA_VERSION " + c.text + "\nSCENERY_FINAL_VERSION " + c.text + "\nBRANCH b\n"
            + "BRANCH_BUILD_NUMBER " + c.text + "\nBRANCH_NAME n\nSERVER a\n/\nA\nFINAL f\n";
        server_list list;
        std::string error;
        ASSERT_EQ(parse_text(folder, text, list, &error), 0) << error;
        EXPECT_EQ(list.beta_version, c.want);
        EXPECT_EQ(list.final_version, c.want);
        EXPECT_EQ(list.scenery_beta_version, c.want);
        EXPECT_EQ(list.scenery_final_version, c.want);
        ASSERT_EQ(list.branches.size(), 1u);
        EXPECT_EQ(list.branches[0].build_number, c.want);
        EXPECT_EQ(list.branches[0].name, "n");
        ASSERT_EQ(list.servers.size(), 1u);
        EXPECT_EQ(list.servers[0].host, "a");
        EXPECT_EQ(list.final, "f");
    }
}

TEST(server_list, options_override_the_file)
{
    test_folder folder;
    const std::string text = list_header + "FINAL f\nBETA b\nFULL u\nMANIFEST f/directory.txt.zip\n"
        + "SERVER one.example\n/m1/\nOne\nSERVER two.example\n/m2/\nTwo\n";
    struct option_case {
        const char* line;
        std::vector<std::string> hosts_paths_labels; // host|path|label per server
        const char* final_value;
        const char* manifest;
    };
    // --server replaces the file's servers, --add_server appends to them and --server_clone puts
    // copies of the first server at the end. Without a slash in the value the path is /, and the
    // whole value becomes the label. An @ inside the path, as in pkg@2, does not move the end of
    // the host. --install_name replaces final and the folder in manifest: f/directory.txt.zip
    // becomes exp_build/directory.txt.zip. Clone counts of 0, below 0 or without digits add
    // nothing.
    const option_case cases[] = {
        { "", { "one.example|/m1/|One", "two.example|/m2/|Two" }, "f", "f/directory.txt.zip" },
        { "--install_name=exp_build", { "one.example|/m1/|One", "two.example|/m2/|Two" }, "exp_build",
            "exp_build/directory.txt.zip" },
        { "--server=127.0.0.1:8080/mirrors/x/", { "127.0.0.1:8080|/mirrors/x/|127.0.0.1:8080/mirrors/x/" }, "f",
            "f/directory.txt.zip" },
        { "--server=bare.example", { "bare.example|/|bare.example" }, "f", "f/directory.txt.zip" },
        // The host ends at the first slash after the user information: a password's slash stays in the host.
        { "--server=ann:Sl4sh:ed/x9@127.0.0.1:8080/mirrors/x/",
            { "ann:Sl4sh:ed/x9@127.0.0.1:8080|/mirrors/x/|ann:Sl4sh:ed/x9@127.0.0.1:8080/mirrors/x/" }, "f",
            "f/directory.txt.zip" },
        { "--add_server=127.0.0.1:8080/pkg@2/",
            { "one.example|/m1/|One", "two.example|/m2/|Two", "127.0.0.1:8080|/pkg@2/|127.0.0.1:8080/pkg@2/" }, "f",
            "f/directory.txt.zip" },
        { "--add_server=three.example/m3",
            { "one.example|/m1/|One", "two.example|/m2/|Two", "three.example|/m3|three.example/m3" }, "f",
            "f/directory.txt.zip" },
        { "--server=s.example/a --add_server=t.example/b --server_clone=2",
            { "s.example|/a|s.example/a", "t.example|/b|t.example/b", "s.example|/a|s.example/a",
                "s.example|/a|s.example/a" },
            "f", "f/directory.txt.zip" },
        { "--server_clone=0", { "one.example|/m1/|One", "two.example|/m2/|Two" }, "f", "f/directory.txt.zip" },
        { "--server_clone=-3", { "one.example|/m1/|One", "two.example|/m2/|Two" }, "f", "f/directory.txt.zip" },
        { "--server_clone=lots", { "one.example|/m1/|One", "two.example|/m2/|Two" }, "f", "f/directory.txt.zip" },
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.line);
        // Made anew in each round and gone at its end, so the options of one case do not reach the
        // next.
        scoped_options options(c.line);
        server_list list;
        ASSERT_EQ(parse_text(folder, text, list), 0);
        std::vector<std::string> got;
        // One string per server lets a single comparison cover the count, the order and all three
        // fields.
        for (const server_entry& s : list.servers)
            got.push_back(s.host + "|" + s.path + "|" + s.label);
        EXPECT_EQ(got, c.hosts_paths_labels);
        EXPECT_EQ(list.final, c.final_value);
        EXPECT_EQ(list.manifest, c.manifest);
    }
    {
        scoped_options huge("--server_clone=100000000");
        server_list list;
        ASSERT_EQ(parse_text(folder, text, list), 0);
        // The file's 2 servers and 1000 clones, however many more the option asks for.
        EXPECT_EQ(list.servers.size(), 1002u) << "clones are capped";
    }
    {
        // An option can stand in for a list that names no server.
        scoped_options server("--server=only.example/m/");
        server_list list;
        EXPECT_EQ(parse_text(folder, list_header + "FINAL f\n", list), 0);
        EXPECT_EQ(list.servers.size(), 1u);
    }
    {
        // Options are never applied to a rejected list.
        scoped_options server("--server=only.example/m/ --install_name=x");
        server_list list;
        EXPECT_EQ(parse_text(folder, "I\n1000 Version\nSERVERS\n", list), 5);
        EXPECT_TRUE(list.servers.empty());
        // On a list that was read, --install_name=x would have set final to x.
        EXPECT_EQ(list.final, "");
    }
}

TEST(server_list, a_second_read_replaces_servers_and_branches)
{
    scoped_options none("");
    test_folder folder;
    const std::string text = list_header + "SERVER a\n/\nA\nBRANCH exp\nBRANCH_BUILD_NUMBER 5\nBRANCH_NAME e\n";
    server_list list;
    ASSERT_EQ(parse_text(folder, text, list), 0);
    // Reads into the same object again: if the reader appended, there would be two servers and two
    // branches with the key exp.
    ASSERT_EQ(parse_text(folder, text, list), 0);
    EXPECT_EQ(list.servers.size(), 1u);
    int32_t count = 0;
    // count receives the number of branches with this key, so a caller can tell a single match
    // from an ambiguous one.
    const branch_entry* branch = list.find_branch("exp", &count);
    ASSERT_NE(branch, nullptr);
    EXPECT_EQ(count, 1) << "a fetched-again list must not read as two branches of one key";
    EXPECT_EQ(branch->build_number, 5);
    EXPECT_EQ(list.find_branch("e"), nullptr) << "branches are found by key, not by name";
}

TEST(server_list, reads_the_list_the_stand_in_serves)
{
    scoped_options none("");
    test_folder folder;
    standin_server_list_spec spec;
    spec.final_folder = "build_200";
    spec.beta_folder = "build_210";
    spec.final_version = 200;
    spec.beta_version = 210;
    spec.mirrors = 3;
    const std::string text
        = standin_expand_placeholders(standin_server_list_text(spec), "127.0.0.1:41234", "https://127.0.0.1:41235/cdn");
    server_list list;
    ASSERT_EQ(parse_text(folder, text, list), 0);
    // final is a bare folder name, while beta and full are whole URLs, one below the first mirror
    // and one below the CDN base.
    EXPECT_EQ(list.final, "build_200");
    EXPECT_EQ(list.beta, "http://127.0.0.1:41234/mirrors/m1/build_210");
    EXPECT_EQ(list.full, "https://127.0.0.1:41235/cdn/build_200");
    EXPECT_EQ(list.final_version, 200);
    EXPECT_EQ(list.beta_version, 210);
    ASSERT_EQ(list.servers.size(), 3u);
    // The server's path ends in a slash, so the manifest path can be appended as it stands. This
    // is the address a manifest download from the third mirror would use.
    EXPECT_EQ(server_base_url(list.servers[2]) + list.manifest,
        "http://127.0.0.1:41234/mirrors/m3/build_200/directory.txt.zip");
    EXPECT_EQ(list.servers[2].label, "Stand-in mirror 3");
}
