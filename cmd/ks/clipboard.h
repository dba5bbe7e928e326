// The clipboard, through the tools of the desktop: wl-copy and wl-paste on
// Wayland, xclip or xsel on X11. Secrets reach a tool on its standard input,
// never in its arguments, where any user could read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/ks/commands.h"
#include "internal/base/error.h"
#include "internal/port/paths.h"

namespace ks {

enum class ClipboardTool { kWlClipboard, kXclip, kXsel };

// The tool for this session: Wayland's when WAYLAND_DISPLAY is set and
// wl-copy is on PATH, else xclip or xsel when DISPLAY is set. An error
// naming what to install when there is none.
Result<ClipboardTool> FindClipboard(const vault::GetEnv& env);

// The tool's name, as a helper's argument; and back.
std::string_view ClipboardName(ClipboardTool tool);
std::optional<ClipboardTool> ClipboardByName(std::string_view name);

// Puts text on the clipboard.
Error CopyToClipboard(ClipboardTool tool, std::string_view text);
// What the clipboard holds now; an error when it cannot be read (for
// instance when it holds nothing, or nothing textual).
Result<vault::SecretString> ReadClipboard(ClipboardTool tool);
// Empties the clipboard.
Error ClearClipboard(ClipboardTool tool);

}  // namespace ks
