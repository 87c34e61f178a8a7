// base: the shared vocabulary every module speaks: Error and Result.
//
// Failures are values. An Error has a message (already holding the text of any cause, as Go's %w does), an
// optional fixed kind that callers test for by identity (Is), an optional errno, an optional integer status
// (used by the command line for exit statuses) and an optional cause chain. Errors are immutable once made and
// cheap to copy (the cause is shared), so they may cross threads freely.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mervok::base {

// A fixed error that callers test for, like ipc::ErrNotRunning. Declare it `inline constexpr` in a header:
// Is() compares addresses, so there must be exactly one object per kind in the program.
struct ErrorKind {
  std::string_view Text;
};

class [[nodiscard]] Error {
 public:
  // A plain failure with its message.
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The fixed error itself; its message is the kind's text.
  Error(const ErrorKind& kind) : message_(kind.Text), kind_(&kind) {}  // NOLINT: implicit on purpose
  // A failure of the given kind with a message of its own (for example the kind's text plus detail).
  Error(std::string message, const ErrorKind& kind) : message_(std::move(message)), kind_(&kind) {}
  // A failure that wraps `cause`; `message` must already contain the cause's text.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}
  // A failure of kind `kind` that also wraps `cause` ("%w (%v)" shapes).
  Error(std::string message, const ErrorKind& kind, Error cause)
      : message_(std::move(message)), kind_(&kind), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // "what: <strerror(errnum)>", keeping errnum testable through Is(std::errc).
  static Error Errno(std::string_view what, int errnum);
  // Several failures joined one per line (Go's errors.Join); each stays testable through Is().
  static Error Join(const std::vector<Error>& errors);

  // "context: <message>", wrapping this error.
  Error Wrap(std::string_view context) const { return Error(std::string(context) + ": " + message_, *this); }

  // The same error carrying an integer status (an exit status, an HTTP status); Status() finds it.
  Error WithStatus(int status) const {
    Error e = *this;
    e.status_ = status;
    return e;
  }

  const std::string& message() const { return message_; }
  // True when this error, any cause or any joined member is `kind`.
  bool Is(const ErrorKind& kind) const;
  // True when this error, any cause or any joined member carries the errno `code`.
  bool Is(std::errc code) const;
  // The first non-zero status along the cause chain, or 0.
  int Status() const;
  // The errno carried along the chain, or 0.
  int Errnum() const;
  // The kind of this error itself (not its causes), or null.
  const ErrorKind* kind() const { return kind_; }
  // The directly wrapped cause, or null.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  int errnum_ = 0;
  int status_ = 0;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::vector<Error>> joined_;
};

// Result<T> is std::expected<T, Error>; Result<void> is a status. Unlike GCC 12's std::expected it is
// [[nodiscard]], so a dropped failure warns.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(Error e) : std::expected<T, Error>(std::unexpect, std::move(e)) {}  // NOLINT: implicit on purpose
  Result(const ErrorKind& kind) : std::expected<T, Error>(std::unexpect, Error(kind)) {}  // NOLINT
};

// Success for Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace mervok::base
