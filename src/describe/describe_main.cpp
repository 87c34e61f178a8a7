// mervok-describe FORMAT OUT: writes the bash, zsh or fish completions or the manual page ("man") of the
// mervok built beside it to the file OUT. The build runs it; it is not installed.
#include <fstream>
#include <iostream>
#include <string>

#include "describe/describe.h"
#include "version/version.h"

int main(int argc, char** argv) {
  using namespace mervok;
  if (argc != 3) {
    std::cerr << "usage: mervok-describe bash|zsh|fish|man OUT\n";
    return 2;
  }
  const std::string format = argv[1];
  const describe::CommandLine cl = describe::Describe();
  std::string text;
  if (format == "bash") {
    text = describe::Bash(cl);
  } else if (format == "zsh") {
    text = describe::Zsh(cl);
  } else if (format == "fish") {
    text = describe::Fish(cl);
  } else if (format == "man") {
    const auto& info = version::Get();
    text = describe::Manual(cl, {.Version = info.Version, .Date = info.Date.substr(0, 10)});
  } else {
    std::cerr << "mervok-describe: unknown format \"" << format << "\"\n";
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "mervok-describe: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
