// The clipboard on Windows: the system's own (internal/port/clipboard.h).
// A copy is told apart later by the clipboard's sequence number, which
// every change moves on, rather than by reading the text back: the
// number also tells a later copy of the same text from ours.
#include <charconv>
#include <string>

#include "cmd/ks/clipboard.h"
#include "internal/port/clipboard.h"

namespace ks {

Result<ClipboardTool> FindClipboard(const vault::GetEnv&) {
  return ClipboardTool::kWindows;
}

std::string_view ClipboardName(ClipboardTool tool) {
  return tool == ClipboardTool::kWindows ? "windows" : "";
}

std::optional<ClipboardTool> ClipboardByName(std::string_view name) {
  if (name == "windows") return ClipboardTool::kWindows;
  return std::nullopt;
}

Result<vault::SecretBytes> CopyToClipboard(ClipboardTool,
                                           std::string_view text) {
  Result<uint32_t> sequence = vault::PutOnClipboard(text);
  if (!sequence.ok()) return sequence.error();
  return vault::SecretBytes(std::string_view(std::to_string(*sequence)));
}

Result<bool> ClipboardStillHolds(ClipboardTool, std::string_view mark) {
  uint32_t sequence = 0;
  const auto [end, ec] =
      std::from_chars(mark.data(), mark.data() + mark.size(), sequence);
  if (ec != std::errc() || end != mark.data() + mark.size()) {
    return vault::Errorf("bad clipboard sequence number %q", mark);
  }
  return vault::ClipboardSequence() == sequence;
}

Error ClearClipboard(ClipboardTool) { return vault::EmptyClipboardNow(); }

}  // namespace ks
