#pragma once
// How the web view's load failures read as the host interface's browser_load_error: one fixed table over the
// error domains WebKitGTK reports (its own network and policy errors, GIO's socket and resolver errors, libsoup's
// session errors, GLib's TLS errors) and one over the certificate faults of a refused certificate.

#include "core/web_view/browser_host.h"

#include <cstdint>

// A load-failed error by its domain's name (g_quark_to_string of the GError's domain) and code.
browser_load_error web_view_load_error_of(const char* domain, int code);

// A refused certificate by its GTlsCertificateFlags: a wrong host first, then the dates, revocation, and
// anything else as untrusted.
browser_load_error web_view_tls_error_of(uint32_t tls_flags);
