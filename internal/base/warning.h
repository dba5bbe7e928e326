// Warnings: what an operation skipped or went on without, told to a sink
// that the program owns. The library never shows them itself; ks and ks-mcp
// write each one as a "warning: " line to their standard error.
#pragma once

#include <functional>
#include <iosfwd>
#include <string_view>

namespace vault {

// Receives the text of one warning, without "warning: " and without a line
// end. An empty sink drops what it is given, which is what tests and
// fuzzers that do not look at warnings want.
using WarningSink = std::function<void(std::string_view message)>;

// Gives message to sink, unless the sink is empty.
inline void Warn(const WarningSink& sink, std::string_view message) {
  if (sink) sink(message);
}

// A sink that writes each message to out as "warning: <message>" and a line
// end in one write, then flushes, so that the line keeps its place among
// the program's other output. out must outlive the sink.
WarningSink WarningLines(std::ostream& out);

}  // namespace vault
