// standin/grpc_tsan.h: ThreadSanitizer suppressions for test programs that run gRPC.
//
// Debian's gRPC, Abseil and OpenSSL are not built with ThreadSanitizer, so gRPC's own synchronisation
// (Abseil's mutex deadlock graph, the event engine's epoll descriptors, the hand-over of TLS buffers between
// its threads) is invisible to it and shows as races inside those libraries (protobuf's parser reading a buffer
// that a gRPC thread filled included). Include this header in exactly
// one source file of each such test program; it defines the suppressions ThreadSanitizer reads at start.
// Races in our own code (stacks without those libraries) are still reported. gRPC ends its library state in
// a detached clean-up thread when its last user goes away on one of its own threads; a program that exits
// meanwhile leaves gRPC's finished threads unjoined, which shows as a thread leak created in libgpr. The
// stand-ins serve HTTP with cpp-httplib, whose suppression (and why) is in testutil/httplib_tsan.h; it is
// repeated here because a program has only one list.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libabsl_\n"
         "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libupb.so\n"
         "race:libprotobuf.so\n"
         "race:libssl.so\n"
         "race:libcrypto.so\n"
         "deadlock:libabsl_\n"
         "deadlock:libgrpc.so\n"
         "thread:libgpr.so\n"
         "called_from_lib:libcpp-httplib.so\n";
}
#endif
