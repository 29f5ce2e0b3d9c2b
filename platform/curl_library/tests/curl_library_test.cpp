// libcurl opened on first use, in a program that does not link it: nothing of it is mapped before the first call,
// and every call then reaches libcurl itself with its value as libcurl reads it (a long, an object, a callback, a
// file offset), checked through real transfers of file:// addresses.
#include "platform/curl_library/curl_library.h"
#include "tools/testing/mapped_libraries.h"
#include "tools/testing/test_folder.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <string>

namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// number of bytes given would make it abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

struct transfer_result {
    CURLcode code = CURLE_OK;
    std::string body;
    // Starts at -1 so that a query which never wrote its answer is not mistaken for a transfer of
    // 0 bytes.
    curl_off_t downloaded = -1;
    bool private_came_back = false; // the object pointer given came back unchanged
};

// One easy transfer of url from byte from on.
transfer_result fetch(const std::string& url, curl_off_t from)
{
    transfer_result result;
    CURL* handle = curl_easy_init();
    // ASSERT_NE needs a function returning void, so the check is an EXPECT followed by a plain
    // return.
    EXPECT_NE(handle, nullptr);
    if (!handle)
        return result;
    // The options from here on cover each kind of value: object pointers, a callback, a long and a
    // curl_off_t.
    EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &result.body), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, from), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_PRIVATE, &result), CURLE_OK);
    result.code = curl_easy_perform(handle);
    EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &result.downloaded), CURLE_OK);
    // libcurl hands the private pointer back as a char*, whatever type was stored, hence the cast
    // in the comparison.
    char* private_value = nullptr;
    EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_PRIVATE, &private_value), CURLE_OK);
    result.private_came_back = private_value == reinterpret_cast<char*>(&result);
    curl_easy_cleanup(handle);
    return result;
}

} // namespace

// The first test of the program: nothing has called libcurl yet.
TEST(curl_library, opens_libcurl_at_the_first_call_and_not_before)
{
    // Holds only while this test runs first, which is gtest's order of definition without
    // shuffling.
    EXPECT_FALSE(curl_library_is_open());
    EXPECT_FALSE(library_is_mapped("/libcurl"));

    CURL* handle = curl_easy_init();
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(curl_library_is_open());
    EXPECT_TRUE(library_is_mapped("/libcurl"));
    std::string reason;
    // The library is open by now, so this only reports the stored result.
    EXPECT_TRUE(curl_library_open(&reason)) << reason;
    curl_easy_cleanup(handle);
}

TEST(curl_library, easy_transfers_get_each_kind_of_option_value)
{
    test_folder folder;
    std::string body;
    // Running numbers make nearly every offset look different, so a transfer from the wrong byte
    // shows up. The loop stops at exactly 5000 bytes, after "1221,".
    for (int i = 0; body.size() < 5000; ++i)
        body += std::to_string(i) + ',';
    folder.write("body.bin", body);
    const std::string url = "file://" + (folder / "body.bin");

    const transfer_result whole = fetch(url, 0);
    EXPECT_EQ(whole.code, CURLE_OK) << curl_easy_strerror(whole.code);
    EXPECT_EQ(whole.body, body);
    EXPECT_EQ(whole.downloaded, curl_off_t(body.size()));
    EXPECT_TRUE(whole.private_came_back);

    // The start is a curl_off_t: the transfer takes the file from that byte on.
    const transfer_result tail = fetch(url, 3001);
    EXPECT_EQ(tail.code, CURLE_OK) << curl_easy_strerror(tail.code);
    EXPECT_EQ(tail.body, body.substr(3001));
    // 5000 - 3001 leaves 1999 bytes; the count covers what was transferred and not the size of the
    // file.
    EXPECT_EQ(tail.downloaded, curl_off_t(body.size() - 3001));

    const transfer_result missing = fetch("file://" + (folder / "none.bin"), 0);
    // Two different texts show that the code reaches libcurl: the forwarder's own failure text
    // would be the same for both.
    EXPECT_NE(std::string(curl_easy_strerror(CURLE_OK)), std::string(curl_easy_strerror(missing.code)));
    EXPECT_EQ(missing.code, CURLE_FILE_COULDNT_READ_FILE);
}

TEST(curl_library, multi_transfers_and_header_lists_reach_libcurl)
{
    test_folder folder;
    folder.write("a.txt", "first");
    folder.write("b.txt", "second!");

    CURLM* multi = curl_multi_init();
    ASSERT_NE(multi, nullptr);
    std::string bodies[2];
    CURL* handles[2] = {};
    const char* names[2] = { "a.txt", "b.txt" };
    // Appending to null starts a list. Handles refer to the list without copying it, so it is
    // freed only after they are gone.
    curl_slist* headers = curl_slist_append(nullptr, "X-Check: 1");
    ASSERT_NE(headers, nullptr);
    headers = curl_slist_append(headers, "X-Other: 2");
    for (int i = 0; i < 2; ++i) {
        handles[i] = curl_easy_init();
        ASSERT_NE(handles[i], nullptr);
        const std::string url = "file://" + (folder / names[i]);
        // url dies at the end of each round, which works because libcurl copies string options.
        curl_easy_setopt(handles[i], CURLOPT_URL, url.c_str());
        curl_easy_setopt(handles[i], CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(handles[i], CURLOPT_WRITEDATA, &bodies[i]);
        curl_easy_setopt(handles[i], CURLOPT_HTTPHEADER, headers);
        EXPECT_EQ(curl_multi_add_handle(multi, handles[i]), CURLM_OK);
    }
    // A wakeup sent while nobody polls is remembered and makes the next curl_multi_poll return at
    // once.
    EXPECT_EQ(curl_multi_wakeup(multi), CURLM_OK);

    int done = 0;
    // Counts finished messages, not running transfers, so both results are read before the loop
    // ends.
    while (done < 2) {
        int running = 0;
        ASSERT_EQ(curl_multi_perform(multi, &running), CURLM_OK);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            ASSERT_EQ(message->msg, CURLMSG_DONE);
            // The result is read before the handle is removed, because removal invalidates the
            // message.
            EXPECT_EQ(message->data.result, CURLE_OK);
            EXPECT_EQ(curl_multi_remove_handle(multi, message->easy_handle), CURLM_OK);
            ++done;
        }
        // Polling after the last message could only sit out the timeout of 1000 ms.
        if (done < 2) {
            ASSERT_EQ(curl_multi_poll(multi, nullptr, 0, 1000, nullptr), CURLM_OK);
        }
    }
    EXPECT_EQ(bodies[0], "first");
    EXPECT_EQ(bodies[1], "second!");
    EXPECT_STRNE(curl_multi_strerror(CURLM_OK), curl_multi_strerror(CURLM_BAD_HANDLE));
    // Both handles have already left the multi handle, so they are cleaned up first, then the
    // multi handle, then the header list they pointed to.
    for (CURL* handle : handles)
        curl_easy_cleanup(handle);
    EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);
    curl_slist_free_all(headers);
    EXPECT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
}
