// The clipboard, through the tools of the desktop: wl-copy and wl-paste on
// Wayland, xclip or xsel on X11 (clipboard.cc). Secrets reach a tool on its
// standard input, never in its arguments, where any user could read them.
// On Windows, the system's own clipboard (clipboard_windows.cc).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/ks/commands.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/port/paths.h"

namespace ks {

enum class ClipboardTool { kWlClipboard, kXclip, kXsel, kWindows };

// The tool for this session: Wayland's when WAYLAND_DISPLAY is set and
// wl-copy is on PATH, else xclip or xsel when DISPLAY is set. An error
// naming what to install when there is none. On Windows, kWindows.
Result<ClipboardTool> FindClipboard(const vault::GetEnv& env);

// The tool's name, as a helper's argument; and back.
std::string_view ClipboardName(ClipboardTool tool);
std::optional<ClipboardTool> ClipboardByName(std::string_view name);

// Puts text on the clipboard, and returns what tells this copy apart
// later (ClipboardStillHolds): the text itself, which the tools give back,
// or on Windows the clipboard's sequence number after the copy.
Result<vault::SecretBytes> CopyToClipboard(ClipboardTool tool,
                                           std::string_view text);
// Whether the clipboard still holds the copy that mark came from; an error
// when it cannot be read (for instance when it holds nothing, or nothing
// textual).
Result<bool> ClipboardStillHolds(ClipboardTool tool, std::string_view mark);
// Empties the clipboard.
Error ClearClipboard(ClipboardTool tool);

}  // namespace ks
