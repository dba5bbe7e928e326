// What every system tells the browsers of the native messaging host: its
// name, the extension ids it allows, and the manifest that says so.
#pragma once

#include <string>
#include <string_view>

namespace ks {

// The host's name in the manifests, and the extension's fixed ids: the
// Chromium one derives from the public key in browser/manifest.json.
inline constexpr std::string_view kHostName = "dev.kestrava.ks";
inline constexpr std::string_view kChromiumExtension =
    "chrome-extension://dgojfmkimcppkebjibocmbdggjblpnkb/";
inline constexpr std::string_view kFirefoxExtension = "ks@kestrava.dev";

// Chromium's family lists allowed_origins, Firefox allowed_extensions.
enum class ManifestKind { kChromium, kFirefox };

// The manifest (indented JSON and a line end) of the host program at path.
std::string HostManifest(ManifestKind kind, std::string_view path);

}  // namespace ks
