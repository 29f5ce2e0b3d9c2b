#pragma once
// Which local user holds the other end of a loopback TCP connection. On a loopback connection both ends are
// sockets of this machine, and the kernel knows the owner of each: its socket diagnostics (NETLINK_SOCK_DIAG)
// answer for the one socket whose addresses are the peer's, and /proc/net/tcp and tcp6 list the same owner when
// the diagnostics are not there. The command line's telnet port serves only the user running the program.
//
// Stateless; any thread.

#include "platform/sockets.h"

#include <cstdint>
#include <string>

// The process's effective user id.
uint32_t platform_process_user_id();

// The user id that owns the peer's socket of a connected socket. False, with the reason in why, when it cannot be
// told: the peer is not on this machine's loopback, it has already gone, or the kernel does not say.
bool platform_tcp_peer_user_id(const tcp_socket& socket, uint32_t& user, std::string& why);
