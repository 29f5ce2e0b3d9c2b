#include "tools/testing/gtk_test_environment.h"

#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/xvfb_display.h"

// GTK's first window loads fontconfig's font cache and probes OpenGL through Mesa; both libraries keep what they
// allocated there for the life of the process, and LeakSanitizer reports it at exit. Every program that calls
// use_gtk_on_test_display links this definition.
// The web view's engine (JavaScriptCore) keeps a few blocks of its own for the life of the process as well.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libGLX_mesa.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

void hide_displays(scoped_env& env)
{
    env.set("DISPLAY", nullptr);
    env.set("WAYLAND_DISPLAY", nullptr);
}

void use_gtk_on_test_display(scoped_env& env, const xvfb_display& xvfb, const test_folder& folder)
{
    env.set("DISPLAY", xvfb.name().c_str());
    env.set("HOME", folder.path().c_str());
    env.set("XDG_CONFIG_HOME", (folder / "config").c_str());
    env.set("XDG_DATA_HOME", (folder / "data").c_str());
    env.set("XDG_CACHE_HOME", (folder / "cache").c_str());
    env.set("GSETTINGS_BACKEND", "memory");
    env.set("GIO_USE_VFS", "local");
    env.set("NO_AT_BRIDGE", "1");
    env.set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    env.set("LC_ALL", "C.UTF-8");
}
