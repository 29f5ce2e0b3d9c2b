#pragma once
// The loopback web server: the OAuth2 redirect target of the account sign-in.
//
// Two listeners on 127.0.0.1 only: the fixed port (8086, or "--web_server_port") and a port the system picks
// (the dynamic port, which the sign-in puts into its redirect URI, so the sign-in works even when the fixed port
// is taken). One route, "/login/redirect": a redirect carrying "code" and "state" is handed on the main thread
// to the one registered code receiver (the sign-in window); every answer carries permissive CORS headers.
//
// Started once by the program entry, on the main thread, unless "--no_web_server"; it runs on threads of its own
// until the process ends. The receiver slot is written on the main thread only and the receiver is called only
// there.

#include <cstdint>
#include <string>

// Whoever receives redirects: the sign-in window. The server never owns it.
class cv_oauth2_code_receiver {
public:
    virtual ~cv_oauth2_code_receiver() = default;
    virtual void on_authorization_code(std::string code, std::string state) = 0;
    virtual void on_redirect_error() = 0;
};

// Starts both listeners and returns once they accept connections. A fixed port that cannot be bound is
// reported (analytics event, log line, a notice for the user) and left out; later calls do nothing.
void cv_web_server_start();
// The dynamic port; 0 before the server started (or when it never does).
uint16_t cv_web_server_dynamic_port();
// The fixed port's listener, 0 when it could not be bound or the server has not started.
uint16_t cv_web_server_fixed_port();

void cv_web_server_set_code_receiver(cv_oauth2_code_receiver* receiver);
void cv_web_server_clear_code_receiver();

// Stops both listeners and forgets the start, so that a test can start the server again. The program never
// calls it: its server runs until the process ends.
void cv_web_server_stop_for_tests();
