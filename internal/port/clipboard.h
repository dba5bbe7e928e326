// The system's own clipboard, where it is one the program calls (Windows);
// elsewhere the desktop's tools hold it (cmd/ks/clipboard.cc). Windows only
// (clipboard_windows.cc).
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace vault {

// Puts text (UTF-8) on the clipboard as Unicode text, with the formats
// that keep it out of the clipboard's history, out of the cloud clipboard
// and away from clipboard monitors
// (ExcludeClipboardContentFromMonitorProcessing, and
// CanIncludeInClipboardHistory and CanUploadToCloudClipboard as the DWORD 0).
// Returns the clipboard's sequence number after the copy: a later one differs
// when anything has changed the clipboard since. Waits a moment for another
// program that has the clipboard open.
Result<uint32_t> PutOnClipboard(std::string_view text);

// The clipboard's sequence number now.
uint32_t ClipboardSequence();

// Empties the clipboard.
Error EmptyClipboardNow();

}  // namespace vault
