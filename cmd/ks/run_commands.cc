// The commands that hand secrets to other programs by reference: read
// (one value), run (a program with values in its environment) and inject
// (a file made from a template).
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ks/commands.h"
#include "cmd/ks/env_file.h"
#include "cmd/ks/output_mask.h"
#include "cmd/ks/reference.h"
#include "cmd/ks/secret_template.h"
#include "internal/port/descriptor.h"
#include "internal/port/disk_file.h"
#include "internal/port/process.h"

namespace ks {
namespace {

using vault::Errorf;
using vault::SecretBytes;
using vault::SecretString;

constexpr std::string_view kRunUsage =
    "usage: ks run [--env NAME=REF]... [--env-file FILE] [--mask] -- COMMAND "
    "[ARGS...]";
// Far beyond any configuration file; a bigger input is a mistake.
constexpr size_t kMaxTemplate = 64 << 20;

// The variables a program must not inherit from ks: a master password
// in its environment would hand over the whole vault.
bool isMasterVariable(std::string_view name) {
  return name == "KS_MASTER" || name == "KS_NEW_MASTER";
}

// One variable of the program's environment: a value, or a reference to
// resolve into one; from says where it was set, for errors.
struct variable {
  std::string name;
  SecretString value;
  bool reference = false;
  std::string from;
};

void setVariable(std::vector<variable>& vars, variable v) {
  auto same = std::find_if(vars.begin(), vars.end(), [&v](const variable& o) {
    return o.name == v.name;
  });
  if (same != vars.end()) {
    *same = std::move(v);
  } else {
    vars.push_back(std::move(v));
  }
}

void addInherited(const Io& io, std::vector<variable>& vars) {
  for (SecretBytes& entry : io.environment()) {
    const std::string_view e = entry.Reveal();
    const size_t eq = e.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string name(e.substr(0, eq));
    if (isMasterVariable(name)) continue;
    const std::string_view value = e.substr(eq + 1);
    vars.push_back({name, SecretString(value), IsReference(value), "$" + name});
  }
}

Error addEnvFile(const std::string& path, std::vector<variable>& vars) {
  Result<vault::FileContent> file = vault::ReadWhole(path);
  if (!file.ok()) return file.error();
  Result<std::vector<EnvAssignment>> lines = ParseEnvFile(file->bytes.view());
  if (!lines.ok()) return Errorf("%s: %w", path, lines.error());
  for (EnvAssignment& a : *lines) {
    const bool ref = IsReference(a.Value.Reveal());
    setVariable(vars, {a.Name, std::move(a.Value), ref,
                       vault::Sprintf("%s:%d", path, a.Line)});
  }
  return Error();
}

Error addEnvFlags(const std::vector<std::string>& flags,
                  std::vector<variable>& vars) {
  for (const std::string& f : flags) {
    const size_t eq = f.find('=');
    const std::string name = f.substr(0, eq);
    if (eq == std::string::npos || !IsVariableName(name)) {
      return Errorf("--env %q: want NAME=ks://ENTRY/FIELD", f);
    }
    const std::string_view ref = std::string_view(f).substr(eq + 1);
    if (!IsReference(ref)) {
      return Errorf("--env %s: the value is not a ks:// reference", name);
    }
    setVariable(vars, {name, SecretString(ref), true, "--env " + name});
  }
  return Error();
}

// Replaces each reference with its value; the values resolved, for --mask.
Result<std::vector<SecretString>> resolveVariables(
    Io& io, std::vector<variable>& vars) {
  std::vector<SecretString> resolved;
  if (std::none_of(vars.begin(), vars.end(),
                   [](const variable& v) { return v.reference; })) {
    return resolved;
  }
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  autosync(io, *v, SyncPoint::kBeforeRead);
  for (variable& var : vars) {
    if (!var.reference) continue;
    Result<SecretString> value = ResolveReference(io, *v, var.value.Reveal());
    if (!value.ok()) return Errorf("%s: %w", var.from, value.error());
    if (value->Reveal().find('\0') != std::string_view::npos) {
      return Errorf("%s: the value holds a NUL byte, which no environment can",
                    var.from);
    }
    var.value = std::move(*value);
    var.reference = false;
    resolved.push_back(var.value.Clone());
  }
  return resolved;
}

std::vector<SecretBytes> environmentOf(const std::vector<variable>& vars) {
  std::vector<SecretBytes> env;
  env.reserve(vars.size());
  for (const variable& v : vars) {
    SecretBytes entry(v.name.size() + 1 + v.value.size());
    std::copy(v.name.begin(), v.name.end(), entry.data());
    entry.data()[v.name.size()] = '=';
    const std::string_view value = v.value.Reveal();
    std::copy(value.begin(), value.end(), entry.data() + v.name.size() + 1);
    env.push_back(std::move(entry));
  }
  return env;
}

// Runs the program with its output through the masks, or straight to this
// process's own streams.
Result<int> runProgram(Io& io, const Args& command,
                       const std::vector<SecretBytes>& env,
                       const std::vector<SecretString>* maskValues) {
  io.out << std::flush;
  io.err << std::flush;
  if (maskValues == nullptr) {
    return vault::RunChild({command, env, vault::ChildOutput::kInherited},
                           nullptr);
  }
  OutputMask outMask(*maskValues), errMask(*maskValues);
  Result<int> status =
      vault::RunChild({command, env, vault::ChildOutput::kPiped},
                      [&](int stream, std::string_view bytes) {
                        OutputMask& mask = stream == 1 ? outMask : errMask;
                        std::ostream& to = stream == 1 ? io.out : io.err;
                        to << mask.Filter(bytes) << std::flush;
                      });
  io.out << outMask.Finish() << std::flush;
  io.err << errMask.Finish() << std::flush;
  return status;
}

Result<std::string> readTemplate(Io& io, const std::string& path) {
  if (!path.empty()) {
    Result<vault::FileContent> file = vault::ReadWhole(path);
    if (!file.ok()) return file.error();
    return std::string(file->bytes.view());
  }
  std::string text;
  char buf[16 * 1024];
  for (ssize_t n; (n = vault::ReadFd(io.inFd, buf, sizeof(buf))) > 0;) {
    if (text.size() + static_cast<size_t>(n) > kMaxTemplate) {
      return Errorf("the template is larger than %d bytes",
                    static_cast<int64_t>(kMaxTemplate));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The template with every reference replaced, or the first error; the
// vault is opened only when there is a reference.
Result<SecretString> filled(Io& io, const std::vector<TemplatePiece>& pieces) {
  std::vector<SecretString> values(pieces.size());
  const bool any =
      std::any_of(pieces.begin(), pieces.end(),
                  [](const TemplatePiece& p) { return p.reference; });
  if (any) {
    Result<vault::Vault> v = open(io);
    if (!v.ok()) return v.error();
    autosync(io, *v, SyncPoint::kBeforeRead);
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (!pieces[i].reference) continue;
      Result<SecretString> value = ResolveReference(io, *v, pieces[i].text);
      if (!value.ok()) {
        return Errorf("line %d: %w", pieces[i].line, value.error());
      }
      values[i] = std::move(*value);
    }
  }
  size_t size = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    size += pieces[i].reference ? values[i].size() : pieces[i].text.size();
  }
  SecretString out = SecretString::WithCapacity(size);
  for (size_t i = 0; i < pieces.size(); ++i) {
    out.append(pieces[i].reference ? values[i].Reveal() : pieces[i].text);
  }
  return out;
}

}  // namespace

Error cmdRead(Io& io, const Args& args) {
  if (args.size() != 1) return Errorf("usage: ks read ks://NAME/FIELD");
  // A malformed reference is reported before any prompt.
  if (Result<Reference> ref = ParseReference(args[0]); !ref.ok()) {
    return Errorf("reference %q: %w", args[0], ref.error());
  }
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  autosync(io, *v, SyncPoint::kBeforeRead);
  Result<SecretString> value = ResolveReference(io, *v, args[0]);
  if (!value.ok()) return value.error();
  SecretString line = SecretString::WithCapacity(value->size() + 1);
  appendShown(line, io, value->Reveal());
  line.push_back('\n');
  io.out << line.Reveal() << std::flush;
  return Error();
}

Error cmdRun(Io& io, const Args& args) {
  FlagSet fs("run");
  fs.List("env", "NAME=REF: NAME gets the value REF names (repeatable)");
  fs.Text("env-file", "",
          "a file of NAME=VALUE lines; values that are references are "
          "resolved");
  fs.Bool("mask", false, "conceal the values in the program's output");
  Result<Args> command = fs.Parse(args, io.err);
  if (!command.ok()) return command.error();
  if (command->empty()) return Errorf("%s", kRunUsage);
  std::vector<variable> vars;
  addInherited(io, vars);
  if (!fs.text("env-file").empty()) {
    Error err = addEnvFile(fs.text("env-file"), vars);
    if (err) return err;
  }
  Error err = addEnvFlags(fs.list("env"), vars);
  if (err) return err;
  Result<std::vector<SecretString>> resolved = resolveVariables(io, vars);
  if (!resolved.ok()) return resolved.error();
  const std::vector<SecretBytes> env = environmentOf(vars);
  vars.clear();
  Result<int> status =
      runProgram(io, *command, env, fs.on("mask") ? &*resolved : nullptr);
  if (!status.ok()) return status.error();
  io.exitStatus = *status;
  return Error();
}

Error cmdInject(Io& io, const Args& args) {
  FlagSet fs("inject");
  fs.Text("in", "", "the template (default: standard input)");
  fs.Text("out", "", "the file to write, 0600 (default: standard output)");
  Result<Args> rest = parse(fs, args, io.err);
  if (!rest.ok()) return rest.error();
  if (!rest->empty())
    return Errorf("usage: ks inject [--in FILE] [--out FILE]");
  Result<std::string> text = readTemplate(io, fs.text("in"));
  if (!text.ok()) return text.error();
  Result<std::vector<TemplatePiece>> pieces = ParseTemplate(*text);
  if (!pieces.ok()) return pieces.error();
  Result<SecretString> out = filled(io, *pieces);
  if (!out.ok()) return out.error();
  if (fs.text("out").empty()) {
    SecretString text = SecretString::WithCapacity(out->size());
    appendShown(text, io, out->Reveal());
    io.out << text.Reveal() << std::flush;
    return Error();
  }
  Result<vault::FileIdentity> written =
      vault::ReplaceFile(fs.text("out"), out->Reveal());
  if (!written.ok()) return written.error();
  return Error();
}

}  // namespace ks
