#pragma once
// The test certificate authority of the stand-in's HTTPS listener.
//
// Made at run time with OpenSSL and written into a folder the caller owns (a test's temporary folder): the
// authority's certificate and key, and a server certificate for 127.0.0.1 and localhost signed by it. Clients
// trust ca_cert; the listener serves server_cert with server_key. Nothing of it is kept in the source tree.
// Any thread may call these; two calls for the same folder at once are the caller's business.

#include "core/types/err_code.h"

#include <string>

struct standin_tls_files {
    std::string ca_cert; // "ca.pem"
    std::string ca_key; // "ca.key", readable by its owner only
    std::string server_cert; // "server.pem"
    std::string server_key; // "server.key", readable by its owner only
};

// Always makes a new authority, replacing the four files.
[[nodiscard]] err_code_t standin_make_test_ca(const std::string& folder, standin_tls_files& out);

// Takes the four files when they are all there already, so that a client keeps trusting a restarted
// stand-in; otherwise makes them.
[[nodiscard]] err_code_t standin_use_test_ca(const std::string& folder, standin_tls_files& out);
