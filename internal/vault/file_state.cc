#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/base/side_task.h"
#include "internal/json/json.h"
#include "internal/vault/file_state_internal.h"
#include "internal/vault/name_cache.h"

namespace vault {

struct FileState::ahead {
  std::shared_ptr<const FileBytes> bytes;  // the base's, kept alive
  size_t headSize = 0;
  std::optional<PendingReplace> file;
  // Declared last, so that it is joined before file goes.
  std::unique_ptr<SideTask> writing;
};

FileState::FileState() = default;
FileState::FileState(std::string path) : path_(std::move(path)) {}
FileState::FileState(FileState&& other) noexcept = default;
FileState& FileState::operator=(FileState&& other) noexcept = default;
FileState::~FileState() = default;

void FileState::writeAhead(size_t headSize) {
  if (!base_ || headSize > base_->bytes->view().size()) return;
  ahead_.reset();
  auto a = std::make_unique<ahead>();
  a->bytes = base_->bytes;
  a->headSize = headSize;
  // The view is taken here: the bytes after headSize may grow in place
  // meanwhile (see writeAppended), and those before never change.
  const std::string_view head = a->bytes->view().substr(0, headSize);
  ahead* to = a.get();
  a->writing = std::make_unique<SideTask>([to, head, path = path_] {
    to->file = PendingReplace::Start(path, head);
  });
  ahead_ = std::move(a);
}

std::optional<PendingReplace> FileState::takeAhead(size_t headSize) {
  const std::unique_ptr<ahead> a = std::move(ahead_);
  if (!a) return std::nullopt;
  a->writing->join();
  if (!base_ || a->bytes != base_->bytes || a->headSize != headSize) {
    return std::nullopt;
  }
  return std::move(a->file);
}

Result<FileIdentity> FileState::replace(std::optional<PendingReplace> ahead,
                                        std::string_view whole,
                                        std::string_view tail) {
  if (ahead) {
    Result<FileIdentity> done = ahead->Finish(tail);
    if (done.ok()) return done;
    // Whatever kept it from finishing, the ordinary way gives the answer
    // (and the error) that a save always gave.
    IgnoreError(done.error());
  }
  return ReplaceFile(path_, whole);
}

void FileState::remember(FileIdentity identity,
                         std::shared_ptr<const FileBytes> bytes,
                         const Header& header, const std::string& server,
                         std::vector<VersionSpan> spans) {
  ahead_.reset();
  base_ =
      DiskBase{identity, std::move(bytes), header, server, std::move(spans)};
}

Result<FileLock> FileState::lock(
    std::chrono::steady_clock::duration wait) const {
  Result<std::string> target = ResolveLinks(path_);
  if (!target.ok()) return target.error();
  Error err = MakeParentDirs(*target);
  if (err) return err;
  const std::string lockPath = *target + ".lock";
  Result<FileLock> lock = LockFile(lockPath, wait);
  if (!lock.ok() && Is(lock.error(), kLockHeld)) {
    return Errorf("vault is busy: another process holds %s", lockPath);
  }
  return lock;
}

void FileState::removeLeftovers() const {
  Result<std::string> target = ResolveLinks(path_);
  if (!target.ok()) return;
  for (const std::string& file : {*target, NameCachePath(*target)}) {
    RemoveStaleTemporaries(file, kLeftoverAge);
  }
}

Result<std::optional<ReplacedFile>> FileState::readIfReplaced() {
  if (!base_) return std::optional<ReplacedFile>();
  Result<std::optional<FileIdentity>> now = StatFile(path_);
  if (!now.ok()) return now.error();
  // A file removed since is not merged; the next save writes ours again.
  if (!*now || **now == base_->identity) return std::optional<ReplacedFile>();
  Result<FileContent> content = ReadWhole(path_);
  if (!content.ok()) return content.error();
  // Rewritten with the same bytes (a save that changed nothing, a copy):
  // still ours.
  if (content->bytes == *base_->bytes) {
    base_->identity = content->identity;
    return std::optional<ReplacedFile>();
  }
  ReplacedFile r{content->identity,
                 std::make_shared<FileBytes>(std::move(content->bytes)),
                 file{},
                 {}};
  Error err = ReadVaultText(r.bytes->view(), r.doc, &r.spans, r.bytes);
  if (err) return Errorf("read %s: %w", path_, err);
  return std::optional<ReplacedFile>(std::move(r));
}

Error FileState::write(const file& f) {
  ahead_.reset();
  json::Writer w = json::Writer::Indented("", " ");
  // A version takes about 250 bytes plus its blob in the file.
  size_t estimate = 1024;
  if (f.Versions) {
    for (const Version& v : *f.Versions) estimate += 250 + v.Blob.encodedSize();
  }
  w.Reserve(estimate);
  // A version as it was read or last written is copied from those bytes
  // rather than encoded again. SpanHolds compares every member with the
  // text, so a version changed in any way (or a list reordered by a merge)
  // is encoded afresh instead of copied wrongly.
  const std::string_view known = base_ ? base_->bytes->view() : "";
  const std::vector<VersionSpan> none;
  const std::vector<VersionSpan>& knownSpans = base_ ? base_->spans : none;
  std::vector<VersionSpan> spans;
  if (f.Versions) spans.reserve(f.Versions->size());
  size_t copied = 0;
  WriteVaultFile(w, f, [&](json::Writer& out, size_t i, const Version& ver) {
    const size_t mark = out.str().size();
    if (i < knownSpans.size() && SpanHolds(known, knownSpans[i], ver)) {
      out.Verbatim(known.substr(knownSpans[i].offset, knownSpans[i].length));
      ++copied;
    } else {
      WriteJson(out, ver);
    }
    const size_t start = out.str().find('{', mark);
    spans.push_back({start, out.str().size() - start});
  });
  std::string bytes = w.Take();
  Result<FileIdentity> written = ReplaceFile(path_, bytes);
  if (!written.ok()) return written.error();
  copiedAtSave_ = copied;
  remember(*written, std::make_shared<FileBytes>(std::move(bytes)),
           f.Header, f.Server, std::move(spans));
  return Error();
}

Result<std::optional<std::shared_ptr<const FileBytes>>>
FileState::writeAppended(const file& head, const std::vector<Version>& tail,
                         std::vector<VersionRow>& rows) {
  using Declined = std::optional<std::shared_ptr<const FileBytes>>;
  if (!base_ || rows.empty() || tail.empty()) return Declined();
  const std::string_view known = base_->bytes->view();
  // The base ends "\n ]\n}" after its last version; its list opens "[" four
  // bytes before the first ("[\n  {").
  const size_t listAt = rows.front().at - 4;
  const size_t lastEnd = rows.back().at + rows.back().length;
  constexpr std::string_view kEnd = "\n ]\n}";
  // What the whole document would be with only tail in its list: its
  // members before the list must be the base's to the byte.
  file part{head.Header, head.Server, head.Cursor, tail};
  json::Writer w = json::Writer::Indented("", " ");
  size_t estimate = 1024;
  for (const Version& v : tail) estimate += 250 + v.Blob.encodedSize();
  w.Reserve(estimate);
  WriteJson(w, part);
  const std::string_view encoded = w.str();
  if (encoded.size() <= listAt + 1 + kEnd.size() ||
      encoded.substr(0, listAt + 1) != known.substr(0, listAt + 1)) {
    return Declined();
  }
  const std::string_view versions =
      encoded.substr(listAt + 1, encoded.size() - listAt - 1 - kEnd.size());
  std::string added;
  added.reserve(1 + versions.size() + kEnd.size());
  added += ',';
  added.append(versions);
  added.append(kEnd);
  // Every FileBytes of a base is made modifiable (see read and write), and
  // what is changed lies after every view of it: the list's closing lines.
  auto& grown = const_cast<FileBytes&>(*base_->bytes);
  const std::string closing(known.substr(lastEnd));
  std::optional<PendingReplace> ahead = takeAhead(lastEnd);
  std::shared_ptr<const FileBytes> now;
  FileIdentity identity;
  if (grown.ExtendInPlace(lastEnd, added)) {
    Result<FileIdentity> written =
        replace(std::move(ahead), grown.view(), added);
    if (!written.ok()) {
      grown.ExtendInPlace(lastEnd, closing);
      return written.error();
    }
    now = base_->bytes;
    identity = *written;
  } else {
    std::string bytes;
    bytes.reserve(lastEnd + added.size());
    bytes.append(known.substr(0, lastEnd));
    bytes.append(added);
    Result<FileIdentity> written = replace(std::move(ahead), bytes, added);
    if (!written.ok()) return written.error();
    now = std::make_shared<FileBytes>(std::move(bytes));
    identity = *written;
  }
  // The copied part lies where it lay; the appended versions follow it.
  const size_t before = rows.size();
  if (!ScanVaultRowsFrom(now->view(), lastEnd + 1, rows)) {
    // Cannot happen: the writer wrote them. Without rows for them the list
    // must be read again, so the caller gets the bytes to read.
    rows.resize(before);
  }
  copiedAtSave_ = before;
  remember(identity, now, head.Header, head.Server, {});
  return Declined(std::move(now));
}

void FileState::rebaseBlobs(file& f, bool checked) const {
  if (!base_ || !f.Versions) return;
  std::vector<Version>& list = *f.Versions;
  const std::string_view text = base_->bytes->view();
  const std::vector<VersionSpan>& spans = base_->spans;
  for (size_t i = 0; i < list.size() && i < spans.size(); ++i) {
    LazyBlob& blob = list[i].Blob;
    if (!blob.has_value()) continue;
    if (checked && !SpanHolds(text, spans[i], list[i])) continue;
    if (std::optional<std::string_view> t = BlobTextAt(text, spans[i])) {
      blob.rebase(base_->bytes, *t);
    }
  }
}

}  // namespace vault
