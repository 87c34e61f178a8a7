// The entry point: builds the command environment and hands the arguments after the program name to cli.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "httpclient/httpclient.h"

int main(int argc, char** argv) {
  // A write to a peer that went away must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  mervok::httpclient::GlobalInit();  // before any thread starts
  try {
    auto env = mervok::cli::DefaultEnv();
    if (!env) {
      std::cerr << "mervok: " << env.error().message() << "\n";
      return 1;
    }
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int code = mervok::cli::Main(args, *env);
    std::cout.flush();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Everything the command does is done and its output is out: the destructors of the libraries' static
    // objects (gRPC's and protobuf's registries, among others) would only add to every command's time. The
    // sanitizer builds do exit normally, so that the leak check runs.
    std::fflush(nullptr);
    std::_Exit(code);
#else
    return code;
#endif
  } catch (const std::exception& e) {
    std::cerr << "mervok: internal error: " << e.what() << "\n";
    return 1;
  }
}
