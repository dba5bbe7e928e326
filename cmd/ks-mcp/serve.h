// The tool server's JSON-RPC loop over its standard streams: the line
// reader, the writer, and the loop that hands lines to a session.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ks-mcp/session.h"
#include "cmd/ks-mcp/tools.h"
#include "internal/base/warning.h"
#include "internal/vault/vault.h"

namespace ksmcp {

// Splits input into lines through one fixed buffer of kBufferSize bytes that
// never grows. A line ends at LF; one CR right before the LF is dropped; the
// last line needs no LF. A line of more than kBufferSize - 1 bytes (a CR
// before its LF counted) cannot be held and ends the input.
class LineReader {
 public:
  static constexpr size_t kBufferSize = size_t{1} << 20;
  // Reads up to n bytes into buf: the count, 0 at the end, -1 on error.
  using ReadFn = std::function<ssize_t(char* buf, size_t n)>;

  // Lines it drops are told to warn.
  LineReader(ReadFn read, vault::WarningSink warn);
  // A reader of fd that retries interrupted reads.
  static LineReader FromFd(int fd, vault::WarningSink warn);

  // The next line, valid until the next call; nullopt once the input has
  // ended or failed. A line too long for the buffer is read to its end and
  // dropped with a warning.
  std::optional<std::string_view> next();

 private:
  ReadFn read_;
  vault::WarningSink warn_;
  // Lines carry the passwords of add_entry and update_entry calls.
  vault::SecretString buf_;
  size_t start_ = 0;  // first byte not yet delivered
  size_t end_ = 0;    // one past the last byte read
  bool eof_ = false;
  bool done_ = false;
  bool skipping_ = false;  // inside a line too long for the buffer
};

// Writes each message as one line (the text and one LF) in one write to
// fd, one message at a time whatever thread sends it. After the first
// failed write it writes nothing more, so a client that closed its end
// sees no half lines; the caller goes on regardless.
class ReplyWriter : public Outbox {
 public:
  explicit ReplyWriter(int fd) : fd_(fd) {}
  void write(std::string_view reply);
  void send(std::string_view message) override { write(message); }
  bool failed() const;

 private:
  int fd_;
  mutable std::mutex mu_;
  bool failed_ = false;
};

// Handles one request line against v as a session of its own would (one
// that no initialize has reached): the compact reply text (no line end), or
// nullopt for a line that gets none (a blank line, a notification, a
// response). Tool calls may change v and its file, and may wait on the
// sync server.
std::optional<vault::SecretString> handleLine(vault::Vault& v, Access access,
                                              std::string_view line,
                                              AutoSync sync = {});

// Answers the lines of reader through writer until the input ends, as
// Session does, then waits for the calls already read.
void serve(const VaultFn& vault, const SessionOptions& opts, LineReader& reader,
           ReplyWriter& writer);
// The same over one open vault.
void serve(vault::Vault& v, Access access, LineReader& reader,
           ReplyWriter& writer, AutoSync sync = {});

}  // namespace ksmcp
