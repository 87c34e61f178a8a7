/*
 * Builds errors from an errno or a list, and searches them depth first: the error itself, then its
 * cause, then its joined members. Both Is() overloads visit joined members, but Status() and
 * Errnum() follow causes alone, so a value held only by a joined member is not found through them.
 */
#include "base/error.h"

#include <cstring>

namespace mervok::base {

Error Error::Errno(std::string_view what, int errnum) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string message = what.empty() ? std::string(text) : std::string(what) + ": " + text;
  Error e(std::move(message));
  e.errnum_ = errnum;
  return e;
}

Error Error::Join(const std::vector<Error>& errors) {
  std::string message;
  for (const auto& e : errors) {
    // Tests the text so far, so leading empty messages add no blank line.
    if (!message.empty()) message += '\n';
    message += e.message();
  }
  Error out(std::move(message));
  out.joined_ = std::make_shared<const std::vector<Error>>(errors);
  return out;
}

bool Error::Is(const ErrorKind& kind) const {
  if (kind_ == &kind) return true;
  if (cause_ && cause_->Is(kind)) return true;
  if (joined_) {
    for (const auto& e : *joined_) {
      if (e.Is(kind)) return true;
    }
  }
  return false;
}

bool Error::Is(std::errc code) const {
  // Zero stands for no errno, so it never counts as a match.
  if (errnum_ != 0 && errnum_ == static_cast<int>(code)) return true;
  if (cause_ && cause_->Is(code)) return true;
  if (joined_) {
    for (const auto& e : *joined_) {
      if (e.Is(code)) return true;
    }
  }
  return false;
}

int Error::Status() const {
  if (status_ != 0) return status_;
  return cause_ ? cause_->Status() : 0;
}

int Error::Errnum() const {
  if (errnum_ != 0) return errnum_;
  return cause_ ? cause_->Errnum() : 0;
}

}  // namespace mervok::base
