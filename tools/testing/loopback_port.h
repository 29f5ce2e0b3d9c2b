#pragma once
// Test helper: a loopback TCP port that nobody listens on at the moment, for a program or listener whose port
// the test must name in advance (a fixed default port may be another test program's). The system chooses it;
// another process may still take it before the test uses it, which the code under test must survive anyway.
// 0 when the system gave none.
int free_loopback_port();
