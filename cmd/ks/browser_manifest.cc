#include "cmd/ks/browser_manifest.h"

#include "internal/json/json.h"

namespace ks {

std::string HostManifest(ManifestKind kind, std::string_view path) {
  const bool chromium = kind == ManifestKind::kChromium;
  vault::json::Writer w = vault::json::Writer::Indented("", "  ");
  w.BeginObject();
  w.Key("name");
  w.String(kHostName);
  w.Key("description");
  w.String("Kestrava password manager");
  w.Key("path");
  w.String(path);
  w.Key("type");
  w.String("stdio");
  w.Key(chromium ? "allowed_origins" : "allowed_extensions");
  w.BeginArray();
  w.String(chromium ? kChromiumExtension : kFirefoxExtension);
  w.EndArray();
  w.EndObject();
  return w.Take() + "\n";
}

}  // namespace ks
