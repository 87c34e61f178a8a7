// A command environment for tests of the daemon, status and install commands: string streams, a directory
// of its own for the three base directories, files behind the descriptors a child process inherits, and a
// fixed set of environment variables.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "testutil/testutil.h"

namespace mervok::cli {

struct CommandTest : ::testing::Test {
  testutil::TempDir dir_;
  std::istringstream in_;
  std::ostringstream out_, err_;
  std::map<std::string, std::string> vars_ = {{"HOME", dir_.path().string()}};
  int child_out_ = ::open((dir_.path() / "child.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int child_err_ = ::open((dir_.path() / "child.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Env env_{
      .Stdin = in_,
      .Stdout = out_,
      .Stderr = err_,
      .StdoutFD = child_out_,
      .StderrFD = child_err_,
      .Paths = {(dir_.path() / "cfg").string(), (dir_.path() / "state").string(), (dir_.path() / "run").string()},
      .OpenBrowser = [](const std::string&) { return base::Ok(); },
      .Getenv =
          [this](std::string_view name) {
            const auto it = vars_.find(std::string(name));
            return it == vars_.end() ? std::string() : it->second;
          },
  };

  ~CommandTest() override {
    ::close(child_out_);
    ::close(child_err_);
  }

  // Runs the command line through the dispatch, with fresh output streams.
  int dispatch(const std::vector<std::string>& args, std::stop_token token = {}) {
    out_.str("");
    err_.str("");
    return run(token, args, env_);
  }

  std::string helpOf(const std::string& name) const {
    std::ostringstream w;
    printHelp(w, *find(name));
    return w.str();
  }
};

}  // namespace mervok::cli
