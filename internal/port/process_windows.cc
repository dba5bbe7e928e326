#include "internal/port/process.h"

namespace vault {

bool OnPath(std::string_view, std::string_view) { return false; }

Result<ToolResult> RunTool(const std::vector<std::string>&, std::string_view,
                           Capture, std::chrono::milliseconds) {
  return Errorf("running tools is not available on Windows yet");
}

std::vector<SecretBytes> EnvironmentEntries() { return {}; }

Result<int> RunChild(const ChildStart&, const OutputSink&) {
  return Errorf("running a program is not available on Windows yet");
}

Error StartHelper(const HelperStart&) {
  return Errorf("background helpers are not available on Windows yet");
}

void ReportReady(std::string_view) {}

Result<intptr_t> StopHandleOnSignals() {
  return Errorf("background helpers are not available on Windows yet");
}

void HardenHelper() {}

}  // namespace vault
