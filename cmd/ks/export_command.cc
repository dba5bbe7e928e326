// export: the live entries as plaintext for another manager, into a file of
// the owner's alone or down a pipe, never onto a terminal.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/ks/commands.h"
#include "internal/port/disk_file.h"
#include "internal/vault/export.h"

namespace ks {
namespace {

using vault::Errorf;
using vault::Sprintf;

constexpr const char* kUsage =
    "usage: ks export [--format csv|json|keepass-xml] [--out FILE] "
    "[--history]";

// The export written to a temporary file beside path (0600, as the vault
// file is) and renamed over it once whole, so a failed export leaves no
// half file and no file another user could read even for a moment.
vault::ExportSummary exportToFile(const vault::Vault& v,
                                  vault::ExportFormat format,
                                  vault::ExportHistory history,
                                  const std::string& path) {
  vault::ExportSummary summary;
  Error err = vault::ReplaceFileWith(path, [&](const std::string& temp) {
    // The name is UTF-8; a path made from it names the same file on every
    // system (on Windows a plain string would go through the code page).
    const std::u8string name(temp.begin(), temp.end());
    std::ofstream out(std::filesystem::path(name),
                      std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
      return Errorf("open %s: %s", temp, vault::ErrnoText(errno));
    }
    summary = vault::Export(v, format, history, out);
    if (summary.err) return summary.err;
    out.close();
    if (!out) return Errorf("writing %s failed", temp);
    return Error();
  });
  if (err && !summary.err) summary.err = err;
  return summary;
}

void report(Io& io, const vault::ExportSummary& summary,
            const std::string& out) {
  for (const vault::LeftOut& left : summary.leftOut) {
    io.err << Sprintf("not exported, in %d %s: %s\n", left.count,
                      left.count == 1 ? "entry" : "entries", left.what);
  }
  io.err << Sprintf("exported %d %s, %d %s\n", summary.entries,
                    summary.entries == 1 ? "entry" : "entries",
                    summary.versions,
                    summary.versions == 1 ? "version" : "versions")
         << "warning: " << (out.empty() ? "the export" : out)
         << " holds every password in plaintext: keep it safe and delete it "
            "once it has served\n"
         << std::flush;
}

}  // namespace

Error cmdExport(Io& io, const Args& args) {
  FlagSet fs("export");
  fs.Text("format", "csv", "csv, json or keepass-xml");
  fs.Text("out", "", "write to this file (0600) instead of standard output");
  fs.Bool("history", false, "every version of each entry, not the newest only");
  Result<Args> words = parse(fs, args, io.err);
  if (!words.ok()) return words.error();
  if (!words->empty()) return Errorf("%s", kUsage);
  Result<vault::ExportFormat> format =
      vault::ParseExportFormat(fs.text("format"));
  if (!format.ok()) return format.error();
  const std::string& out = fs.text("out");
  // Checked before any prompt: a screen is seen, scrolled back and logged.
  if (out.empty() && io.terminal) {
    return Errorf(
        "refusing to write plaintext passwords to a terminal: use --out FILE "
        "or redirect the output");
  }
  const vault::ExportHistory history = fs.on("history")
                                           ? vault::ExportHistory::kAll
                                           : vault::ExportHistory::kNewest;
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  autosync(io, *v, SyncPoint::kBeforeRead);
  const vault::ExportSummary summary =
      out.empty() ? vault::Export(*v, *format, history, io.out)
                  : exportToFile(*v, *format, history, out);
  if (summary.err) return summary.err;
  report(io, summary, out);
  return Error();
}

}  // namespace ks
