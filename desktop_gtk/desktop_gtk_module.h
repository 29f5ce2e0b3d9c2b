#pragma once
// The desktop's GTK module (libcorvida_desktop_gtk.so): its entry, corvida_desktop_module_open, is declared with
// the table it hands out in platform/desktop_module/desktop_module.h.

#include "platform/desktop_module/desktop_module.h"

// What the program lent the module at its entry; null before the entry was called.
const desktop_module_host* desktop_gtk_module_host();
