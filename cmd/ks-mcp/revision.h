// The protocol revisions the tool server speaks, and what each brings.
#pragma once

#include <optional>
#include <string_view>

namespace ksmcp {

// In the order they were published, so that later ones compare greater.
// kUnset is a client that never said which one it speaks: it is served as
// the first revision was, exactly.
enum class Revision {
  kUnset,
  k20241105,
  k20250326,
  k20250618,
  k20251125,
  k20260728,
};

// The newest revision that initialize can settle on. Later ones carry their
// revision in every request instead.
inline constexpr Revision kNewestHandshake = Revision::k20251125;

// The revision named exactly by text, or nullopt for one we do not speak.
std::optional<Revision> ParseRevision(std::string_view text);
// The date that names r; "2024-11-05" for kUnset.
std::string_view RevisionName(Revision r);

// Tool annotations, "instructions", the added tools and arguments, and
// arguments checked against their schemas (-32602 for a mismatch).
inline bool HasAnnotations(Revision r) { return r >= Revision::k20250326; }
// "title" fields, outputSchema and structuredContent, and elicitation.
inline bool HasStructuredOutput(Revision r) { return r >= Revision::k20250618; }
// A JSON array of messages on one line: answered element by element until
// 2025-06-18 removed them; rejected with one -32600 from then on.
inline bool AllowsBatches(Revision r) { return r < Revision::k20250618; }
// Elicitation's "mode" member.
inline bool HasElicitationModes(Revision r) { return r >= Revision::k20251125; }
// Arguments that do not match the schema are a tool result with isError,
// so that the model can correct itself (2025-11-25), rather than -32602.
inline bool ReportsBadArgumentsAsToolErrors(Revision r) {
  return r == Revision::k20251125;
}
// No handshake: every request carries its revision and the client's
// capabilities in params._meta, and results carry "resultType".
inline bool IsStateless(Revision r) { return r >= Revision::k20260728; }

}  // namespace ksmcp
