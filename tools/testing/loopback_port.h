#pragma once
// Test helper: a loopback TCP port that nobody listens on at the moment, for a program or listener whose port
// the test must name in advance (a fixed default port may be another test program's). It is picked at random below
// the system's ephemeral range, so that no outgoing connection (a flood client of a test running beside) can take
// it as its local port; another process may still bind it before the test uses it, which the code under test must
// survive anyway.
// 0 when the system gave none.
int free_loopback_port();
