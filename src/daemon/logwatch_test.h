// Log lines of a daemon under test, which a test can wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace mervok::daemon {

// Log lines a test can wait for.
class LogWatch {
 public:
  logging::Sink sink() {
    return [this](std::string_view line) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    };
  }
  // Waits until a line holds `needle`.
  bool WaitFor(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return WaitCount(needle, 1, limit);
  }
  // Waits until `n` lines hold `needle`.
  bool WaitCount(const std::string& needle, size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      size_t found = 0;
      for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) found++;
      }
      return found >= n;
    });
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace mervok::daemon
