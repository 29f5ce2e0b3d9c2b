#pragma once
// The user information of an address.
//
// One reading of the "user:password@" an address may carry, used by everything that takes an address apart: the
// registration of its secrets, the option echo of the log and the analytics, libcurl's proxy settings, the
// diagnostics' host, the addresses handed to the desktop's opener. It lives here, below the HTTP layer, so that the
// platform layer reads an address as the rest of the program does. The user information begins after the scheme's
// "://" (a scheme is letters, digits, '+', '-' and '.' from the first byte on, beginning with a letter) or, without
// one, at the first byte.
//  - A proxy has no path: its user information runs to its last '@', so that a password holding an unencoded '/',
//    '?', '#', '@', quote or blank is taken whole ("http://ann:p@ss/w@proxy:1" is the user ann at proxy:1).
//  - A service's address (a server, a mirror) has its host before its path, query or fragment, which begin at the
//    first '/', '?' or '#': an '@' before that ends the user information, an '@' after it belongs to the path
//    ("http://mirror:1/pkg@2/" has none). When what stands before that first '/', '?' or '#' is no host and port,
//    the mark was the password's ("https://jon:sl/ash@host", "https://ann:a:b#c@host") and the user information
//    runs to the last '@'.
// The user name is what stands before the user information's first ':', the password what follows it.
//
// Any thread.

#include <cstddef>
#include <string>
#include <string_view>

enum class UTL_http_address_kind { service, proxy };

// Where the user information of an address would begin: right after its scheme's "://", or 0 when it has no scheme.
size_t UTL_http_userinfo_start(std::string_view address);

// Where the user information of an address lies: [begin, end), end being its '@'. false when it has none.
bool UTL_http_find_userinfo(std::string_view address, UTL_http_address_kind kind, size_t& begin, size_t& end);

// The address without its user information and the '@' that ends it ("https://ann:pw@host/x" gives
// "https://host/x"); an address without one as it is.
std::string UTL_http_address_without_userinfo(std::string_view address, UTL_http_address_kind kind);
