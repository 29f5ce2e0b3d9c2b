// The manifest step against the stand-in on 127.0.0.1 when the servers misbehave: replies without end are cut
// at the step's caps, only "directory.txt" of the manifest's zip ever reaches the disk (and leaves it with the
// step), and a manifest address with characters a URL reserves is asked for as itself.

#include "app/Installer-f/engine/ins_install_flow.h"
#include "core/debug/err_text.h"
#include "core/http/UTL_http.h"
#include "core/installer/installer_directory.h"
#include "core/installer/server_list.h"
#include "core/ui/ktim.h"
#include "tools/standin_build.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"
#include "tools/testing/zip_test_support.h"
#include "tools/tests/standin_test_support.h"

#include <curl/curl.h>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

const std::map<std::string, std::string> fetch_build_files = {
    { "Corvida 12.bin", random_bytes(5000, 41) },
    { "Read Me.txt", "read me" },
};

void advance_frame()
{
    static double clock = 300000.0;
    clock += 0.02;
    get_ktim().update_at(clock);
}

class manifest_fetch : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UTL_http_init(); }

    void SetUp() override
    {
        standin_build_result result;
        ASSERT_TRUE(standin_make_single_build(tree.path(), fetch_build_files, root.path(), {}, result).ok());
        build_folder = result.folders[0];
        ASSERT_TRUE(standin.ok());

        UTL_http_service_settings settings = UTL_http_default_service_settings();
        settings.lookup_server = standin->http_base();
        UTL_http_set_service_settings(settings);
        work.write(".keep", "");
    }

    void TearDown() override
    {
        UTL_http_set_service_settings(UTL_http_default_service_settings());
        get_installer_directory().clear();
        get_server_list() = {};
    }

    bool run(ins_manifest_fetch& fetch)
    {
        return wait_for([&] {
            advance_frame();
            return fetch.poll() >= ins_manifest_fetch::fetch_done;
        });
    }

    void add_fault(const std::string& path, standin_fault_kind kind)
    {
        standin_fault fault;
        fault.path = path;
        fault.kind = kind;
        fault.count = 0;
        ASSERT_TRUE(standin->add_fault(fault).ok());
    }

    std::string manifest_path() const { return "/mirrors/m1/" + standin_build_folder_name(100) + "/directory.txt.zip"; }

    test_folder work;
    temp_folder tree, root;
    std::string build_folder;
    running_standin standin { root.path() };
};

} // namespace

TEST_F(manifest_fetch, replies_without_end_are_cut_at_the_caps_of_the_step)
{
    struct endless_case {
        const char* name;
        std::string path;
        const char* want_text; // the failure text begins with it
    };
    const endless_case cases[] = {
        { "the server list", "/_lookup_12_/server_list_12.txt", "cannot fetch the server list from " },
        { "the manifest", manifest_path(), "cannot fetch the manifest: " },
    };
    for (const endless_case& c : cases) {
        SCOPED_TRACE(c.name);
        standin->clear_faults();
        standin->clear_requests();
        add_fault(c.path, standin_fault_kind::endless);
        // The list's cap as it is; the manifest's narrowed, so the test does not move hundreds of MiB.
        ins_manifest_fetch_limits limits;
        limits.manifest_zip_bytes = 1 << 20;
        ins_manifest_fetch fetch(work.path(), false, false, limits);
        ASSERT_TRUE(run(fetch));
        EXPECT_EQ(fetch.current(), ins_manifest_fetch::fetch_failed);
        EXPECT_EQ(fetch.error().code, err_from_curl(CURLE_FILESIZE_EXCEEDED).code) << error_to_string(fetch.error());
        EXPECT_EQ(fetch.failure_text().rfind(c.want_text, 0), 0u) << fetch.failure_text();
        EXPECT_EQ(work.read("directory.txt"), "<missing>");
        EXPECT_EQ(standin->requests().back().path, c.path);
    }
}

TEST_F(manifest_fetch, only_the_manifest_leaves_the_zip_and_it_goes_with_the_step)
{
    std::string manifest;
    ASSERT_TRUE(standin_read_zip_entry(build_folder + "/directory.txt.zip", "directory.txt", manifest).ok());
    ASSERT_TRUE(make_test_zip(build_folder + "/directory.txt.zip",
        { { "directory.txt", manifest }, { "extra/payload.bin", std::string(1 << 20, 'p') },
            { "notes.txt", "not wanted" } }));
    {
        ins_manifest_fetch fetch(work.path(), false, false);
        ASSERT_TRUE(run(fetch));
        ASSERT_EQ(fetch.current(), ins_manifest_fetch::fetch_done) << fetch.failure_text();
        EXPECT_EQ(get_installer_directory().groups.size(), fetch_build_files.size());
        EXPECT_EQ(work.tree(), (std::vector<std::string> { ".keep", "directory.txt", "server_list_12.txt" }));
        EXPECT_EQ(work.read("directory.txt"), manifest);
    }
    EXPECT_EQ(work.tree(), (std::vector<std::string> { ".keep", "server_list_12.txt" }));

    // A zip without the manifest is a zip that cannot be unpacked, and nothing of it is written.
    ASSERT_TRUE(make_test_zip(build_folder + "/directory.txt.zip", { { "notes.txt", "not wanted" } }));
    ins_manifest_fetch fetch(work.path(), false, false);
    ASSERT_TRUE(run(fetch));
    EXPECT_EQ(fetch.current(), ins_manifest_fetch::fetch_failed);
    EXPECT_EQ(fetch.failure_text().rfind("cannot unpack the manifest: ", 0), 0u) << fetch.failure_text();
    EXPECT_EQ(work.tree(), (std::vector<std::string> { ".keep", "server_list_12.txt" }));
}

TEST_F(manifest_fetch, a_manifest_that_cannot_be_stored_is_not_used)
{
    // A folder where the working copy goes: the copy fails, though the text itself reads well.
    std::filesystem::create_directory(work.path() + "directory.txt");
    {
        ins_manifest_fetch fetch(work.path(), false, false);
        ASSERT_TRUE(run(fetch));
        EXPECT_EQ(fetch.current(), ins_manifest_fetch::fetch_failed);
        EXPECT_EQ(fetch.failure_text().rfind("cannot unpack the manifest: ", 0), 0u) << fetch.failure_text();
        EXPECT_TRUE(get_installer_directory().groups.empty());
    }
    EXPECT_TRUE(std::filesystem::is_directory(work.path() + "directory.txt"));
}

TEST_F(manifest_fetch, a_manifest_beyond_the_limits_is_refused_before_it_fills_memory)
{
    // A hostile mirror's manifest: a zip of a few KiB holding tens of thousands of tiny lines. The limits are
    // lowered with the data, so the test stays small; the defaults scale the same refusal to real sizes.
    std::string manifest = "A\n1100\nINSTALLER\nDIR a\n";
    for (int i = 0; i < 40000; ++i)
        manifest += "FILE \n";
    ASSERT_TRUE(make_test_zip(build_folder + "/directory.txt.zip", { { "directory.txt", manifest } }));
    struct limit_case {
        const char* name;
        ins_manifest_limits limits;
        const char* want_text;
    };
    const limit_case cases[] = {
        { "unpacked text", { .max_text_bytes = 200000, .max_memory_bytes = 1 << 30 },
            "cannot unpack the manifest: File too large : directory.txt unpacks to 240023 bytes, more than the "
            "200000 accepted for it" },
        { "records in memory", { .max_text_bytes = 1 << 20, .max_memory_bytes = 1 << 20 },
            "the manifest needs more than the 1 MiB of memory this installer gives it" },
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        ins_manifest_fetch_limits limits;
        limits.manifest = c.limits;
        ins_manifest_fetch fetch(work.path(), false, false, limits);
        ASSERT_TRUE(run(fetch));
        EXPECT_EQ(fetch.current(), ins_manifest_fetch::fetch_failed);
        EXPECT_NE(fetch.failure_text().find(c.want_text), std::string::npos) << fetch.failure_text();
        EXPECT_TRUE(get_installer_directory().groups.empty());
    }
    // Within the limits the same manifest is read: 40000 records of one path.
    ins_manifest_fetch fetch(work.path(), false, false);
    ASSERT_TRUE(run(fetch));
    ASSERT_EQ(fetch.current(), ins_manifest_fetch::fetch_done) << fetch.failure_text();
    ASSERT_EQ(get_installer_directory().groups.size(), 1u);
    EXPECT_EQ(get_installer_directory().groups[0].size(), 40000u);
}

TEST_F(manifest_fetch, a_manifest_address_with_reserved_characters_is_asked_for_as_itself)
{
    // The build's folder is named with a '%' and a '#': sent raw, the server would read an escape or a fragment.
    const std::string folder = "build%10#1";
    std::error_code ec;
    std::filesystem::copy(build_folder, root / folder, std::filesystem::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    standin_server_list_spec spec;
    spec.final_folder = folder;
    spec.final_version = 100;
    standin->set_server_list_text(standin_server_list_text(spec));

    ins_manifest_fetch fetch(work.path(), false, false);
    ASSERT_TRUE(run(fetch));
    ASSERT_EQ(fetch.current(), ins_manifest_fetch::fetch_done) << fetch.failure_text();
    EXPECT_EQ(get_installer_directory().build_base, folder);
    EXPECT_EQ(standin->requests().back().path, "/mirrors/m1/" + folder + "/directory.txt.zip");
}
