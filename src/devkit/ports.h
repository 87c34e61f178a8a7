// devkit/ports.h: ports for servers of the local network and the tests whose port must be known before they
// start (a sign-in callback that an issuer must have registered, for instance).
#pragma once

namespace mervok::devkit {

// A TCP port free on 127.0.0.1 and, where the host has IPv6, on ::1, at the moment of asking; 0 when none was
// found. Another program may take it before the caller listens on it.
int FreeLoopbackPort();

// A TCP socket (close-on-exec) listening on 127.0.0.1 at a port of the kernel's choice, which goes to `*port`;
// -1 with errno set when it could not be made.
int ListenLoopback(int backlog, int* port);

}  // namespace mervok::devkit
