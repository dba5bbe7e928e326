#include "cmd/ks-mcp/serve.h"

#include <cstring>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/json/json.h"
#include "internal/port/descriptor.h"
#include "internal/port/paths.h"

namespace ksmcp {
namespace {

using vault::json::Value;
using vault::json::Writer;

constexpr std::string_view kProtocolVersion = "2024-11-05";
constexpr int kMethodNotFound = -32601;

// One decoded request line. ID is the raw text of the "id" member (empty
// when absent) and Params points into the parsed tree (null when absent);
// both live as long as the line and its tree.
struct req {
  std::string_view ID;
  std::string Method;
  const Value* Params = nullptr;
};

// The raw-text members take whatever value they hold, null included, so a
// null id counts as present.
std::optional<req> decodeRequest(const Value& root, std::string_view line) {
  req r;
  const Value* id = nullptr;
  auto keepId = [&id](const Value& v) {
    id = &v;
    return vault::Error();
  };
  auto keepParams = [&r](const Value& v) {
    r.Params = &v;
    return vault::Error();
  };
  vault::Error err =
      vault::json::DecodeObject(root, {{"id", keepId},
                                       vault::json::Bind("method", r.Method),
                                       {"params", keepParams}});
  if (err) return std::nullopt;
  if (id != nullptr) {
    r.ID = line.substr(id->rawBegin(), id->rawEnd() - id->rawBegin());
  }
  return r;
}

// The params of tools/call. Args is the "arguments" object, or null.
struct callParams {
  std::string Name;
  Value Args;
};

// Like a map being filled: null empties it, an object adds its members
// (textArg/boolArg let the later of two equal keys win), anything else is
// a type error that leaves it as it was.
vault::Error decodeArgs(const Value& v, Value& args) {
  if (v.isNull()) {
    args = Value::Null();
    return vault::Error();
  }
  if (v.kind() != Value::Kind::kObject) {
    return vault::Errorf("cannot unmarshal %s into a map",
                         vault::json::KindName(v));
  }
  if (args.kind() != Value::Kind::kObject) args = Value::Object();
  for (const Value::Member& m : v.members()) args.members().push_back(m);
  return vault::Error();
}

callParams decodeCallParams(const Value* params) {
  callParams p;
  if (params == nullptr) return p;
  auto keepArgs = [&p](const Value& v) { return decodeArgs(v, p.Args); };
  vault::Error err = vault::json::DecodeObject(
      *params, {vault::json::Bind("name", p.Name), {"arguments", keepArgs}});
  // A call with params of the wrong shape still goes ahead: every member
  // that did decode is used and the rest count as absent.
  vault::IgnoreError(err);
  return p;
}

// The reply envelope: members in key order, so "error" precedes "id" and
// "result" follows "jsonrpc". Raw keeps the id's digits as they came while
// dropping white space and escaping like every other string we write.
enum class Outcome { kResult, kError };

template <typename Body>
std::string reply(std::string_view id, Outcome outcome, const Body& body) {
  Writer w = Writer::Compact();
  w.BeginObject();
  if (outcome == Outcome::kError) {
    w.Key("error");
    body(w);
  }
  w.Key("id");
  w.Raw(id);
  w.Key("jsonrpc");
  w.String("2.0");
  if (outcome == Outcome::kResult) {
    w.Key("result");
    body(w);
  }
  w.EndObject();
  return w.Take();
}

void writeInitialize(Writer& w) {
  w.BeginObject();
  w.Key("capabilities");
  w.BeginObject();
  w.Key("tools");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  w.Key("protocolVersion");
  w.String(kProtocolVersion);
  w.Key("serverInfo");
  w.BeginObject();
  w.Key("name");
  w.String("kestrava");
  w.Key("version");
  w.String("0.1.0");
  w.EndObject();
  w.EndObject();
}

void writeToolList(Writer& w, Access access) {
  w.BeginObject();
  w.Key("tools");
  w.BeginArray();
  for (const Value& tool : tools(access)) w.WriteValue(tool);
  w.EndArray();
  w.EndObject();
}

// A failed call is still a JSON-RPC success: its error text becomes the
// content, marked with isError.
void writeToolResult(Writer& w, const vault::Result<std::string>& outcome) {
  w.BeginObject();
  w.Key("content");
  w.BeginArray();
  w.BeginObject();
  w.Key("text");
  w.String(outcome.ok() ? *outcome : outcome.error().message());
  w.Key("type");
  w.String("text");
  w.EndObject();
  w.EndArray();
  if (!outcome.ok()) {
    w.Key("isError");
    w.Bool(true);
  }
  w.EndObject();
}

std::string toolCall(vault::Vault& v, Access access, const req& r,
                     AutoSync sync) {
  const callParams p = decodeCallParams(r.Params);
  vault::Result<std::string> result = call(v, p.Name, p.Args, access, sync);
  std::string text = reply(r.ID, Outcome::kResult, [&result](Writer& w) {
    writeToolResult(w, result);
  });
  // get_entry results carry passwords.
  if (result.ok()) vault::WipeString(*result);
  return text;
}

}  // namespace

Settings settingsFrom(const EnvFn& env) {
  Settings s;
  s.vaultPath = vault::VaultPath(env);
  const char* ro = env("KS_MCP_READONLY");
  if (ro != nullptr && std::string_view(ro) == "1") {
    s.access = Access::kReadOnly;
  }
  const char* offline = env("KS_OFFLINE");
  if (offline != nullptr && std::string_view(offline) == "1") {
    s.sync.on = false;
  }
  return s;
}

LineReader::LineReader(ReadFn read, vault::WarningSink warn)
    : read_(std::move(read)), warn_(std::move(warn)), buf_(kBufferSize) {}

LineReader LineReader::FromFd(int fd, vault::WarningSink warn) {
  return LineReader(
      [fd](char* buf, size_t n) -> ssize_t {
        return vault::ReadFd(fd, buf, n);
      },
      std::move(warn));
}

LineReader::~LineReader() {
  // Lines carry the passwords of add_entry and update_entry calls.
  if (!buf_.empty()) vault::Wipe(buf_.data(), buf_.size());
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
    if (start_ > 0) {
      std::memmove(buf_.data(), begin, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      // A line that cannot fit: forget what was read of it and read on to
      // its line feed.
      vault::Wipe(buf_.data(), buf_.size());
      end_ = 0;
      skipping_ = true;
    }
    const ssize_t n = read_(buf_.data() + end_, buf_.size() - end_);
    if (n < 0) break;
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
  }
  done_ = true;
  return std::nullopt;
}

void ReplyWriter::write(std::string_view reply) {
  if (failed_) return;
  std::string line;
  line.reserve(reply.size() + 1);
  line.append(reply);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = vault::WriteFd(fd_, rest.data(), rest.size());
    if (n < 0) {
      failed_ = true;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  vault::WipeString(line);
}

std::optional<std::string> handleLine(vault::Vault& v, Access access,
                                      std::string_view line, AutoSync sync) {
  vault::Result<Value> root = vault::json::Parse(line);
  if (!root.ok()) return std::nullopt;
  const std::optional<req> r = decodeRequest(*root, line);
  // A request without an id is a notification, which changes nothing here.
  if (!r || r->ID.empty()) return std::nullopt;

  if (r->Method == "initialize")
    return reply(r->ID, Outcome::kResult, writeInitialize);
  if (r->Method == "ping") {
    return reply(r->ID, Outcome::kResult, [](Writer& w) {
      w.BeginObject();
      w.EndObject();
    });
  }
  if (r->Method == "tools/list") {
    return reply(r->ID, Outcome::kResult,
                 [access](Writer& w) { writeToolList(w, access); });
  }
  if (r->Method == "tools/call") return toolCall(v, access, *r, sync);
  return reply(r->ID, Outcome::kError, [](Writer& w) {
    w.BeginObject();
    w.Key("code");
    w.Int(kMethodNotFound);
    w.Key("message");
    w.String("method not found");
    w.EndObject();
  });
}

void serve(vault::Vault& v, Access access, LineReader& reader,
           ReplyWriter& writer, AutoSync sync) {
  while (std::optional<std::string_view> line = reader.next()) {
    std::optional<std::string> text = handleLine(v, access, *line, sync);
    if (!text) continue;
    writer.write(*text);
    vault::WipeString(*text);
  }
}

}  // namespace ksmcp
