#pragma once
// The environment a test of GTK dialogs runs in: first no display at all (what a machine without a desktop
// gives), then the test's own X server, with GTK's settings, bookmarks and caches kept to the test's folder and
// no session bus, accessibility bus or settings daemon to talk to. Linking the library that holds these also
// keeps LeakSanitizer quiet about what fontconfig and Mesa keep for the life of the process once GTK has shown
// its first window (our own code stays checked).
//
//     scoped_env env;
//     hide_displays(env);
//     ... nothing comes up ...
//     xvfb_display xvfb;
//     ASSERT_TRUE(xvfb.running()) << xvfb.error();
//     use_gtk_on_test_display(env, xvfb, folder);
//
// The environment is process-wide: one test at a time, on the test's thread.

class scoped_env;
class test_folder;
class xvfb_display;

// Unsets DISPLAY and WAYLAND_DISPLAY for the scope of `env`.
void hide_displays(scoped_env& env);

// Points GTK at `xvfb` for the scope of `env`: HOME and the XDG folders inside `folder`, settings in memory,
// local files only, no accessibility bridge, no session bus, and a UTF-8 locale (one GTK would otherwise switch
// the whole process to).
void use_gtk_on_test_display(scoped_env& env, const xvfb_display& xvfb, const test_folder& folder);
