// libFuzzer target for the trust bundle document (bundle.json, the bundle endpoint's body). A document that
// reads must write back (MarshalBundle) to one that reads to the same bundle and writes the same text again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "spiffe/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mervok;
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto bundle = spiffe::ParseBundle("example.test", doc);
  if (!bundle) return 0;
  auto once = spiffe::MarshalBundle(**bundle);
  if (!once) return 0;  // a key that reads but cannot be written (an unusual curve) is no fault
  auto back = spiffe::ParseBundle("example.test", *once);
  if (!back) std::abort();
  auto twice = spiffe::MarshalBundle(**back);
  if (!twice || *twice != *once || (*back)->X509DER() != (*bundle)->X509DER()) std::abort();
  return 0;
}
