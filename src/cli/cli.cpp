#include "cli/cli.h"
namespace mervok::cli {
int Main(int, char**) { return 0; }
}
