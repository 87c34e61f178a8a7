#include "cli/cli.h"

int main(int argc, char** argv) { return mervok::cli::Main(argc, argv); }
