#include "cmd/ks/clipboard.h"

#include <chrono>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/port/process.h"

namespace ks {
namespace {

using vault::Errorf;

// The tools answer at once; more than this means a stuck clipboard owner.
constexpr std::chrono::seconds kToolLimit{5};

struct toolCommands {
  std::vector<std::string> copy;
  std::vector<std::string> paste;
  std::vector<std::string> clear;
  std::string_view clearInput;  // what clear writes on standard input
};

toolCommands commandsOf(ClipboardTool tool) {
  switch (tool) {
    case ClipboardTool::kWlClipboard:
      return {
          {"wl-copy"}, {"wl-paste", "--no-newline"}, {"wl-copy", "--clear"}};
    case ClipboardTool::kXclip:
      // xclip has no way to clear; an empty selection is as good.
      return {{"xclip", "-selection", "clipboard", "-in"},
              {"xclip", "-selection", "clipboard", "-out"},
              {"xclip", "-selection", "clipboard", "-in"}};
    case ClipboardTool::kXsel:
      return {{"xsel", "--clipboard", "--input"},
              {"xsel", "--clipboard", "--output"},
              {"xsel", "--clipboard", "--clear"}};
    case ClipboardTool::kWindows:
      break;
  }
  return {};
}

std::string envOr(const vault::GetEnv& env, const char* name) {
  const char* v = env(name);
  return v == nullptr ? "" : v;
}

Error ran(const std::vector<std::string>& argv, std::string_view input) {
  if (argv.empty()) return Errorf("no clipboard tool");
  Result<vault::ToolResult> r =
      vault::RunTool(argv, input, vault::Capture::kNone, kToolLimit);
  if (!r.ok()) return r.error();
  if (r->status != 0) {
    return Errorf("%s failed (exit status %d)", argv[0], r->status);
  }
  return Error();
}

}  // namespace

Result<ClipboardTool> FindClipboard(const vault::GetEnv& env) {
  const std::string path = envOr(env, "PATH");
  const bool wayland = !envOr(env, "WAYLAND_DISPLAY").empty();
  const bool x11 = !envOr(env, "DISPLAY").empty();
  if (wayland && vault::OnPath("wl-copy", path))
    return ClipboardTool::kWlClipboard;
  if (x11 && vault::OnPath("xclip", path)) return ClipboardTool::kXclip;
  if (x11 && vault::OnPath("xsel", path)) return ClipboardTool::kXsel;
  if (wayland) {
    return Errorf("no clipboard tool: install wl-clipboard (for wl-copy)");
  }
  if (x11) return Errorf("no clipboard tool: install xclip or xsel");
  return Errorf(
      "no clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set (a desktop "
      "session with wl-clipboard, xclip or xsel installed is needed)");
}

std::string_view ClipboardName(ClipboardTool tool) {
  switch (tool) {
    case ClipboardTool::kWlClipboard:
      return "wl-clipboard";
    case ClipboardTool::kXclip:
      return "xclip";
    case ClipboardTool::kXsel:
      return "xsel";
    case ClipboardTool::kWindows:
      break;
  }
  return "";
}

std::optional<ClipboardTool> ClipboardByName(std::string_view name) {
  for (ClipboardTool t : {ClipboardTool::kWlClipboard, ClipboardTool::kXclip,
                          ClipboardTool::kXsel}) {
    if (ClipboardName(t) == name) return t;
  }
  return std::nullopt;
}

Result<vault::SecretBytes> CopyToClipboard(ClipboardTool tool,
                                           std::string_view text) {
  Error err = ran(commandsOf(tool).copy, text);
  if (err) return err;
  return vault::SecretBytes(text);
}

Result<bool> ClipboardStillHolds(ClipboardTool tool, std::string_view mark) {
  const std::vector<std::string> argv = commandsOf(tool).paste;
  if (argv.empty()) return Errorf("no clipboard tool");
  Result<vault::ToolResult> r =
      vault::RunTool(argv, "", vault::Capture::kStdout, kToolLimit);
  if (!r.ok()) return r.error();
  if (r->status != 0) {
    return Errorf("%s failed (exit status %d)", argv[0], r->status);
  }
  return vault::ConstantTimeEqual(r->out.Reveal(), mark);
}

Error ClearClipboard(ClipboardTool tool) {
  const toolCommands c = commandsOf(tool);
  return ran(c.clear, c.clearInput);
}

}  // namespace ks
