// The thread-sanitizer suppressions of the workload tests (gRPC's libraries are not instrumented). Kept apart
// from server_test.cpp, which is compiled without __SANITIZE_THREAD__ (see src/workload/CMakeLists.txt).
#include "standin/grpc_tsan.h"
