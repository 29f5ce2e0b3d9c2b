#pragma once
// libcurl opened on first use. The programs call libcurl's functions through <curl/curl.h> as usual; the
// definitions of those they use live in curl_library.cpp, which opens "libcurl.so.4" the first time any of them
// is called, on whichever thread calls, and initialises it for every thread (curl_global_init with
// CURL_GLOBAL_ALL) before the call goes on. A system without libcurl starts all the same: its calls then fail the
// way libcurl's own calls fail (CURLE_FAILED_INIT, a null handle) and curl_easy_strerror says why.

#include <string>

// True once libcurl is open; opens nothing.
bool curl_library_is_open();

// Opens libcurl now if it is not open yet; false, with the reason, when it cannot be opened.
bool curl_library_open(std::string* reason = nullptr);
