// libFuzzer target for config.json. A file that reads must write back (Marshal) to a text that reads to the
// same Config, and its defaults and checks must run on it without a fault.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mervok;
  auto cfg = config::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cfg) return 0;
  const std::string once = config::Marshal(*cfg);
  auto back = config::Unmarshal(once);
  if (!back || config::Marshal(*back) != once) std::abort();
  (void)cfg->WithDefaults().Validate();
  (void)cfg->ClientID();
  return 0;
}
