#pragma once
// The desktop's password prompt (GTK): a user name and a password for a page behind HTTP basic authentication.
//
// Without a display there is no prompt and the answer is the same as a cancel, at once: nothing ever waits for a
// user who cannot be there. The prompt is modal and runs GTK's own loop until the user answers; the program's
// windows keep their contents meanwhile. What the user typed leaves the dialog only through the caller's buffers:
// the entries are emptied before the dialog goes (GTK overwrites the text it drops), nothing is logged, and no
// answer is kept anywhere for a later prompt.
//
// Main thread only (GTK's).

#include "platform/desktop_module/credentials_texts.h"

#include <cstddef>

// The widget names of the two entries, for the tests that fill them as a user would.
inline constexpr const char* credentials_dialog_user_entry = "credentials-user";
inline constexpr const char* credentials_dialog_password_entry = "credentials-password";

// Shows the prompt, transient for parent (a GtkWindow; null for none): a user-name entry, a password entry that
// shows no text, OK and Cancel; Enter in either entry means OK. Each entry takes at most (size - 1) / 4
// characters of its buffer's size, so that whatever it takes fits as UTF-8 with its terminating zero. True when
// the user chose OK: both buffers then hold what was typed. False for Cancel, the window's close box or no
// display; the buffers then hold empty texts. Buffers of size 0 are not allowed.
bool credentials_dialog(void* parent, const credentials_dialog_texts& texts, char* user, size_t user_size,
    char* password, size_t password_size);
