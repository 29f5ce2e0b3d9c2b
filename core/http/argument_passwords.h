#pragma once
// The passwords of a program's own arguments, hidden where every local user can read them.
//
// The system shows any process's arguments to every local user (ps, /proc/PID/cmdline) for as long as it runs,
// from the bytes argv points at. Once a program has copied its command line out of argv (platform/process_args.h),
// it has no further use for them there, so each program's main overwrites the passwords in them right after that
// copy, as curl does with its "-u" argument. Main thread, before any other thread exists.

// Overwrites, in place, the password of every option ("-name=value" or "--name=value") whose value holds user
// information, with '*' byte for byte: no argument moves or changes its length, and everything else in it (the option's
// name, the scheme, the user name, the ':' and the '@', the host) stays as it was. Each value is read as the program
// reads the option's value for its transfers (UTL_http_find_userinfo): as a proxy when the option's name says proxy,
// as a service's address otherwise, with or without a scheme. A user name alone is no secret and stays; so do the
// arguments that are not options (the option parser never reads one as an option's value). argv[0] is left alone.
void UTL_http_hide_argument_passwords(int argc, char** argv);
