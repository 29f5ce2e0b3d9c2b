#pragma once
// The texts of the desktop's password prompt (platform/display/credentials_dialog.h), as the desktop module's
// table hands them over: a plain record, so that the loader and its callers need nothing of GTK to fill it.

// The prompt's texts, already translated. Buttons carry their mnemonic marks ("_OK", "_Cancel").
struct credentials_dialog_texts {
    const char* caption = nullptr; // the window's title
    const char* message = nullptr; // shown above the entries as plain text (the address that asks)
    const char* user_label = nullptr;
    const char* password_label = nullptr;
    const char* ok_label = nullptr;
    const char* cancel_label = nullptr;
};
