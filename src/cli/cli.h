#pragma once
namespace mervok::cli {
int Main(int argc, char** argv);
}
