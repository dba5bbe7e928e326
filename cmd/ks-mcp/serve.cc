/*
 * Carries request lines from a byte source to a session, and the session's messages out to a
 * descriptor. serve pulls one line at a time from LineReader and hands it to the session, which
 * sends through ReplyWriter; handleLine does the same for a single line with an outbox in memory.
 * A line is a view into the reader's buffer that the next read may overwrite, so a session has to
 * take what it needs before onLine returns.
 */
#include "cmd/ks-mcp/serve.h"

#include <cstring>
#include <utility>

#include "internal/base/error.h"
#include "internal/port/descriptor.h"

namespace ksmcp {
namespace {

// Keeps what a session sends, for handleLine.
class Capture : public Outbox {
 public:
  void send(std::string_view message) override {
    // Later messages are dropped, so a line yields one reply at most.
    if (!first_) first_ = vault::SecretString(message);
  }
  std::optional<vault::SecretString>& first() { return first_; }

 private:
  std::optional<vault::SecretString> first_;
};

}  // namespace

LineReader::LineReader(ReadFn read, vault::WarningSink warn)
    : read_(std::move(read)), warn_(std::move(warn)) {
  buf_.resize(kBufferSize);
}

LineReader LineReader::FromFd(int fd, vault::WarningSink warn) {
  return LineReader(
      [fd](char* buf, size_t n) -> ssize_t {
        return vault::ReadFd(fd, buf, n);
      },
      std::move(warn));
}

std::optional<std::string_view> LineReader::next() {
  while (!done_) {
    const char* begin = buf_.data() + start_;
    const void* lf = std::memchr(begin, '\n', end_ - start_);
    if (lf != nullptr) {
      const char* stop = static_cast<const char*>(lf);
      start_ = static_cast<size_t>(stop - buf_.data()) + 1;
      if (skipping_) {
        // The end of a line too long to hold: dropped like any other line
        // that cannot be decoded, and the requests after it are served.
        skipping_ = false;
        vault::Warn(warn_, "dropped a request line of 1 MiB or more");
        continue;
      }
      // The test against begin keeps an empty line from looking at the byte before it.
      if (stop > begin && stop[-1] == '\r') --stop;
      return std::string_view(begin, static_cast<size_t>(stop - begin));
    }
    if (eof_) {
      done_ = true;
      if (skipping_) {
        skipping_ = false;
        vault::Warn(warn_, "dropped a request line of 1 MiB or more");
        break;
      }
      if (start_ == end_) break;
      const std::string_view last(begin, end_ - start_);
      start_ = end_;
      return last;
    }
    // Moves the unfinished line to the front so the whole buffer is open to it. This is what
    // invalidates the view returned last.
    if (start_ > 0) {
      std::memmove(buf_.data(), begin, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      // A line that cannot fit: forget what was read of it and read on to
      // its line feed.
      buf_.clear();
      // Back to full size, so the read below is never asked for 0 bytes, which would look like the
      // end of the input.
      buf_.resize(kBufferSize);
      end_ = 0;
      skipping_ = true;
    }
    const ssize_t n = read_(buf_.data() + end_, buf_.size() - end_);
    // What was read of an unfinished line is lost here, unlike at a clean end, where it is
    // returned as the last line.
    if (n < 0) break;
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
  }
  done_ = true;
  return std::nullopt;
}

bool ReplyWriter::failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

void ReplyWriter::write(std::string_view reply) {
  std::lock_guard<std::mutex> lock(mu_);
  if (failed_) return;
  vault::SecretString line =
      vault::SecretString::WithCapacity(reply.size() + 1);
  line.append(reply);
  line.push_back('\n');
  std::string_view rest = line.Reveal();
  while (!rest.empty()) {
    const ssize_t n = vault::WriteFd(fd_, rest.data(), rest.size());
    if (n < 0) {
      failed_ = true;
      break;
    }
    // A write may take only part of the line; the lock is held until the rest is out, so another
    // thread's message cannot land in between.
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<vault::SecretString> handleLine(vault::Vault& v, Access access,
                                              std::string_view line,
                                              AutoSync sync) {
  Capture out;
  SessionOptions opts;
  opts.access = access;
  opts.sync = sync;
  opts.world = v.Server().empty() ? World::kLocal : World::kServerBacked;
  // Inline, because out is read as soon as onLine returns.
  Session s([&v]() -> vault::Result<vault::Vault*> { return &v; }, opts, out,
            Threading::kInline);
  s.onLine(line);
  return std::move(out.first());
}

void serve(const VaultFn& vault, const SessionOptions& opts, LineReader& reader,
           ReplyWriter& writer) {
  Session s(vault, opts, writer, Threading::kWorker);
  while (std::optional<std::string_view> line = reader.next()) s.onLine(*line);
  // The last calls may still be running on the worker when the input ends.
  s.finish();
}

void serve(vault::Vault& v, Access access, LineReader& reader,
           ReplyWriter& writer, AutoSync sync) {
  SessionOptions opts;
  opts.access = access;
  opts.sync = sync;
  opts.world = v.Server().empty() ? World::kLocal : World::kServerBacked;
  serve([&v]() -> vault::Result<vault::Vault*> { return &v; }, opts, reader,
        writer);
}

}  // namespace ksmcp
