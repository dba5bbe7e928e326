#include "cmd/ks-server/commands.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>

#include "internal/server/http_server.h"
#include "internal/server/memory.h"
#include "internal/server/router.h"
#include "internal/server/store/credentials.h"
#include "internal/server/store/store.h"

namespace ks_server {
namespace {

constexpr std::string_view kSqlitePrefix = "sqlite:";

struct Command {
  std::string_view name;
  std::string_view synopsis;
  int (*run)(Io&, const Args&);
};

const Command kCommands[] = {
    {"serve",
     "serve  [--listen HOST:PORT] [--db URL] [--tls-cert FILE --tls-key FILE]\n"
     "                   [--open-registration] [--insecure-http]\n"
     "                   [--max-per-address N] [--metrics-listen [HOST]:PORT]\n"
     "      serve the sync API until SIGTERM or SIGINT",
     Serve},
    {"invite",
     "invite [--db URL]\n      print one new single-use registration code",
     Invite},
    {"backup",
     "backup [--db URL] FILE\n"
     "      write a consistent copy of a SQLite database, also while it is "
     "served",
     Backup},
};

// Prints a refused command line and gives status 2; other errors status 1.
int fail(Io& io, const Error& err) {
  io.err << "ks-server: " << err.message() << "\n";
  return vault::Is(err, kUsageError) ? 2 : 1;
}

Error usage(std::string_view message) {
  return vault::Errorf("%s%w", message, kUsageError);
}

// Parses args with the --db flag (and any the command adds) and picks the
// database.
Error parseWithDb(Io& io, const Args& args, Flags& flags, std::string& db) {
  flags.Text("db", "");
  Error err = flags.Parse(args);
  if (err) return err;
  db = flags.given("db") ? flags.text("db") : DefaultDatabase(io.getenv);
  return Error();
}

// Core dumps could hold auth keys and tokens in flight.
void disableCoreDumps() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// Each connection holds a file descriptor. Raises the soft limit on open
// files toward the hard one as far as `wanted` connections need, and
// returns how many connections fit under the limit there is, so accepting
// never runs out of descriptors the database and logs need.
int fitConnections(int wanted) {
  constexpr rlim_t kSpare = 64;
  const rlim_t need = static_cast<rlim_t>(wanted) + kSpare;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return wanted;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY
                          ? need
                          : std::min<rlim_t>(need, lim.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= need) return wanted;
  return lim.rlim_cur > kSpare ? static_cast<int>(lim.rlim_cur - kSpare) : 1;
}

// A decimal number of at least 1 that fits an int; nullopt for anything
// else.
std::optional<int> positive(std::string_view text) {
  int value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1) {
    return std::nullopt;
  }
  return value;
}

// The operator's listener of --metrics-listen: HOST:PORT, or :PORT for
// loopback, so that metrics stay on the machine unless a host is named.
Error metricsAddress(std::string_view text, server::ListenOptions& listen) {
  server::ListenOptions parsed;
  const std::string full = text.starts_with(":")
                               ? "127.0.0.1" + std::string(text)
                               : std::string(text);
  Error err = server::ParseListenAddress(full, parsed);
  if (err) return vault::Errorf("--metrics-listen: %w", err);
  listen.metricsHost = parsed.host;
  listen.metricsPort = parsed.port;
  return Error();
}

void logLine(std::string_view line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

// Tells the log of a database that does not answer yet, while serve goes
// on without it, and of when it does.
void reportDatabase(const Error& err) {
  logLine(err ? "ks-server: database: " + err.message() + "; trying again"
              : std::string("ks-server: database open"));
}

}  // namespace

std::string Usage() {
  std::string out = "usage:\n";
  for (const Command& c : kCommands) {
    out += "  ks-server ";
    out += c.synopsis;
    out += "\n";
  }
  out +=
      "\n--db takes sqlite:PATH or a PostgreSQL URI (postgresql://...); it\n"
      "defaults to $KS_SERVER_DB, else "
      "sqlite:$XDG_DATA_HOME/kestrava/server.db\n"
      "(~/.local/share/kestrava/server.db when XDG_DATA_HOME is unset).\n"
      "--listen defaults to 127.0.0.1:8420; port 0 picks a free port.\n";
  return out;
}

int RunCommand(Io& io, const Args& args) {
  if (args.empty() || args[0] == "help" || args[0] == "-h" ||
      args[0] == "--help") {
    io.out << Usage();
    return 0;
  }
  for (const Command& c : kCommands) {
    if (c.name == args[0]) return c.run(io, Args(args.begin() + 1, args.end()));
  }
  io.err << "ks-server: unknown command " << vault::Quote(args[0]) << "\n"
         << Usage();
  return 2;
}

int Serve(Io& io, const Args& args) {
  Flags flags;
  flags.Text("listen", "127.0.0.1:8420");
  flags.Text("tls-cert", "");
  flags.Text("tls-key", "");
  flags.Switch("open-registration");
  flags.Switch("insecure-http");
  flags.Text("max-per-address",
             std::to_string(server::ListenOptions::kDefaultMaxPerAddress));
  flags.Text("metrics-listen", "");
  std::string db;
  Error err = parseWithDb(io, args, flags, db);
  if (err) return fail(io, err);
  if (!flags.operands().empty()) {
    return fail(io, usage("serve takes no operands"));
  }
  server::ListenOptions listen;
  err = server::ParseListenAddress(flags.text("listen"), listen);
  if (err) return fail(io, usage(err.message()));
  std::optional<int> perAddress = positive(flags.text("max-per-address"));
  if (!perAddress) {
    return fail(io, usage("--max-per-address takes a positive number"));
  }
  listen.maxPerAddress = *perAddress;
  if (flags.given("metrics-listen")) {
    err = metricsAddress(flags.text("metrics-listen"), listen);
    if (err) return fail(io, usage(err.message()));
  }
  listen.tlsCert = flags.text("tls-cert");
  listen.tlsKey = flags.text("tls-key");
  if (listen.tlsCert.empty() != listen.tlsKey.empty()) {
    return fail(io, usage("--tls-cert and --tls-key go together"));
  }
  if (listen.tlsCert.empty() && !flags.given("insecure-http") &&
      !server::IsLoopbackHost(listen.host)) {
    return fail(io, usage("refusing to listen on " + listen.host +
                          " without TLS: the auth key would cross the network "
                          "in clear (give --tls-cert and --tls-key, or "
                          "--insecure-http when a TLS proxy stands in front)"));
  }
  disableCoreDumps();
  server::TuneAllocator();
  listen.maxConnections = fitConnections(listen.maxConnections);
  auto store =
      server::OpenStoreRetrying(db, server::OpenMode::kServe, reportDatabase);
  if (!store.ok()) return fail(io, store.error());
  server::Router router(server::Context{
      **store, server::Options{flags.given("open-registration")}});
  auto http = server::HttpServer::Listen(router, listen, logLine);
  if (!http.ok()) return fail(io, http.error());
  io.out << "ks-server: listening on " << (*http)->Url() << std::endl;
  if (!listen.metricsHost.empty()) {
    io.out << "ks-server: metrics on " << (*http)->MetricsUrl() << std::endl;
  }
  err = (*http)->Run();
  if (err) return fail(io, err);
  return 0;
}

int Invite(Io& io, const Args& args) {
  Flags flags;
  std::string db;
  Error err = parseWithDb(io, args, flags, db);
  if (err) return fail(io, err);
  if (!flags.operands().empty()) {
    return fail(io, usage("invite takes no operands"));
  }
  auto store = server::OpenStore(db, server::OpenMode::kShared);
  if (!store.ok()) return fail(io, store.error());
  const std::string code = server::NewInviteCode();
  err = (*store)->AddInvite(server::CredentialHash(code));
  if (err) return fail(io, err);
  io.out << code << "\n" << std::flush;
  return 0;
}

int Backup(Io& io, const Args& args) {
  Flags flags;
  std::string db;
  Error err = parseWithDb(io, args, flags, db);
  if (err) return fail(io, err);
  if (flags.operands().size() != 1) {
    return fail(io, usage("backup takes one FILE to write"));
  }
  if (db.substr(0, kSqlitePrefix.size()) != kSqlitePrefix) {
    return fail(io, vault::Errorf("backup copies SQLite databases; back up "
                                  "PostgreSQL with pg_dump"));
  }
  err = server::BackupSqlite(db.substr(kSqlitePrefix.size()),
                             flags.operands()[0]);
  if (err) return fail(io, err);
  return 0;
}

}  // namespace ks_server
