// cli/wait.h: how the wait command prints one relayed NATS message.
//
// The event line is one compact JSON object and a newline, with the members in this order:
//   {"subject":"...","reply":"...","header":{"Name":["v"]},"data":<payload>,"time":"..."}
// reply and header are left out when empty; header names come in byte order. data is the payload itself
// when it is one valid JSON text (RFC 8259, UTF-8; json::Compact), with the whitespace between its tokens removed and
// every token kept as written (numbers keep their digits, strings their escapes); any other payload,
// including an empty one, is a JSON string, with each byte that is not valid UTF-8 shown as U+FFFD. time
// is the daemon's receipt time, in the zone offset the daemon sent.
//
// Pure functions apart from the write; call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/cli.h"
#include "ipc/ipc.h"
#include "text/text.h"

namespace mervok::cli {

// Writes one event to env.Stdout and flushes: with `raw` the payload's bytes exactly as received and a
// newline, otherwise the event line. Fails when the stream does ("write: ...").
base::Result<void> printEvent(const Env& env, const ipc::Event& event, bool raw);

// The event line without its newline.
std::string eventLine(const ipc::Event& event);

// Appends what one record of a wait's stream prints, with its newline: the event line (or with `raw` the
// payload), the same bytes as eventLine of the decoded event. A record as the daemon writes it is scanned in
// place; any other goes through the decoder. False for a record without an event; fails as ipc::DecodeResponse.
base::Result<bool> appendRecordOutput(std::string& out, std::string_view record, bool raw);

// appendRecordOutput for the records of one stream, one after another, keeping what makes the next record
// quicker to print (the form of the last time). Not for two threads at once.
class RecordPrinter {
 public:
  explicit RecordPrinter(bool raw) : raw_(raw) {}
  // appendRecordOutput(out, record, raw).
  base::Result<bool> Append(std::string& out, std::string_view record);
  // The same for a record as the daemon writes an event without a header; false, with `out` untouched, for
  // any other bytes (including a record that is not one JSON value).
  bool AppendScanned(std::string& out, std::string_view record);

 private:
  bool raw_;
  text::RFC3339Rewriter times_;
  std::string time_;  // the time of a raw record as written out
  std::string data_;  // the payload of the record at hand, decoded
  std::string subject_text_, reply_text_, time_text_;  // strings written otherwise than they came
};

}  // namespace mervok::cli
