// testutil/httplib_tsan.h: ThreadSanitizer suppressions for test programs that serve HTTP with cpp-httplib.
//
// Debian's cpp-httplib is not built with ThreadSanitizer. It fills function-local statics (its table of
// request methods) on the first request; a thread that comes later finds them through the compiler's inline
// guard check, which ThreadSanitizer does not see, so the first two requests served at once show as a race
// between the library's own string copy and compare. The suppression leaves unchecked only the accesses that
// the library's calls into the C library make (memcpy, memcmp, ...); handlers and our own code stay checked.
//
// Include this header in exactly one source file of such a test program. Programs that also run gRPC include
// standin/grpc_tsan.h instead, which carries the same line.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif
