// The marks of message files being written, and the settling of what a write leaves.
#include "sync/message_files_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "mime/incoming.h"
#include "store/email_attachment.h"
#include "store/kez_email_data.h"
#include "store/message_files.h"
#include "sync/message_parts.h"
#include "sync/sync_services.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::sync {
namespace {

namespace fs = std::filesystem;

// A mark file of a batch: "<stem> <Message-ID in hex>\n" per write. Stems hold no ".", so the
// ending tells it from the mark of a single write ("writing/<stem>", holding the Message-ID).
constexpr std::string_view kBatchMarkSuffix = ".batch";

// The writes of message files under way in this process, by account folder and stem, and whether
// two of one stem overlapped (then the last one reads what the rows name before it removes
// anything, whatever its store said).
struct UnderWay {
  int writes = 0;
  bool shared = false;
};
std::mutex writes_mu;
std::map<std::pair<std::string, std::string>, UnderWay> writes_under_way;
// The batch mark files this process is writing or settling: not the leftovers of a stopped one.
std::set<std::string> own_batch_marks;

thread_local MessageFilesBatch* t_files_batch = nullptr;

fs::path MarkDir(const fs::path& account_folder) { return account_folder / "writing"; }
fs::path MarkPath(const fs::path& account_folder, const std::string& stem) { return MarkDir(account_folder) / stem; }

void BeginWrite(const std::string& account_dir, const std::string& stem) {
  std::lock_guard lk(writes_mu);
  UnderWay& u = writes_under_way[{account_dir, stem}];
  if (++u.writes > 1) u.shared = true;
}

// With writes_mu held: ends one write of the stem. True when it was the last one under way, with
// `shared` telling whether another overlapped it.
bool EndWriteLocked(const std::string& account_dir, const std::string& stem, bool& shared) {
  auto it = writes_under_way.find({account_dir, stem});
  if (it == writes_under_way.end()) return true;
  shared = it->second.shared;
  if (--it->second.writes > 0) return false;
  writes_under_way.erase(it);
  return true;
}

bool UnderWayLocked(const std::string& account_dir, const std::string& stem) {
  return writes_under_way.count({account_dir, stem}) > 0;
}

// With writes_mu held and no write of the stem under way: keeps every file of the stem that the
// account's content record of the Message-ID (when it has this stem) or the message's attachment
// rows name, and a downloaded record's body files; removes the rest, then the stem's own mark. A
// record that cannot be read leaves everything for a later try. True when settled.
bool SettleLocked(int64_t account_id, const std::string& account_dir, const std::string& stem,
                  const std::string& message_id) {
  auto folder = store::AccountMailFolder(account_dir);
  auto attachments = store::MessageAttachmentDir(account_dir, stem);
  if (!folder || !attachments) return false;
  auto record = store::GetKezEmailDataByMessageId(account_id, message_id);
  if (!record && record.error().kind != ErrorKind::NotFound) {
    log::Warning("[message files]", "written files of", stem, "left for a later check:", record.error().message);
    return false;
  }
  // A record of this stem names its files whether or not it is downloaded: an imported message's
  // record holds the service's encrypted body and password file before its download.
  const bool ours = record && record->Identifier == stem;
  std::set<fs::path> named;
  if (ours) {
    for (const auto* p : {&record->HtmlMessageFileName, &record->PlainTextMessageFileName, &record->EncryptedDataFileName,
                          &record->PasswordDataFileName, &record->SignatureDataFileName})
      if (!p->empty()) named.insert(fs::path(*p));
    auto rows = store::GetEmailAttachmentsOfMessage(account_id, message_id);
    if (!rows) return false;
    for (const auto& a : *rows)
      if (!a.AttachmentPath.empty()) named.insert(fs::path(a.AttachmentPath));
  }
  const bool downloaded = ours && record->IsDownloaded == 1;
  std::error_code ec;
  for (const char* suffix : {store::kTextBodySuffix, store::kHtmlBodySuffix}) {
    const fs::path body = *folder / (stem + suffix);
    if (!downloaded && !named.count(body)) fs::remove(body, ec);
  }
  if (!ours) {
    fs::remove_all(*attachments, ec);
  } else {
    std::vector<fs::path> unnamed;
    for (fs::directory_iterator it(*attachments, ec), end; !ec && it != end; it.increment(ec))
      if (!named.count(it->path())) unnamed.push_back(it->path());
    for (const auto& p : unnamed) fs::remove_all(p, ec);
  }
  fs::remove(MarkPath(*folder, stem), ec);
  return true;
}

// The mark of one write, a file of its own.
Status WriteOwnMark(const std::string& account_dir, const std::string& stem, const std::string& message_id) {
  auto folder = KEZ_TRY(store::AccountMailFolder(account_dir));
  const fs::path path = MarkPath(folder, stem);
  KEZ_CHECK(MakePrivateDirs(path.parent_path()));
  return WriteFileAtomic(path, message_id, false);
}

// The complete lines of a batch mark file as (stem, Message-ID); a line cut short by a failed
// append (the last, with no line end) or not of the mark's form is left out: its write wrote
// nothing, since the files come after their mark.
std::vector<std::pair<std::string, std::string>> ReadBatchMarks(const std::string& account_dir, const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view line(text.data() + at, end - at);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string stem(line.substr(0, space));
    auto message_id = HexDecode(line.substr(space + 1));
    if (!message_id || !store::MessageAttachmentDir(account_dir, stem)) continue;
    out.emplace_back(std::move(stem), std::move(*message_id));
  }
  return out;
}

}  // namespace

MessageFilesWrite::MessageFilesWrite(int64_t account_id, std::string account_dir, std::string stem,
                                     std::string message_id)
    : account_id_(account_id),
      account_dir_(std::move(account_dir)),
      stem_(std::move(stem)),
      message_id_(std::move(message_id)) {
  BeginWrite(account_dir_, stem_);
  // The stem is one plain path element, or nothing is written under it.
  if (auto checked = store::MessageAttachmentDir(account_dir_, stem_); !checked) {
    failed_ = checked.error();
  } else if (t_files_batch && t_files_batch->account_id_ == account_id_ && t_files_batch->account_dir_ == account_dir_) {
    batch_ = t_files_batch;
    (void)batch_->Mark(stem_, message_id_, failed_);
  } else if (auto st = WriteOwnMark(account_dir_, stem_, message_id_); !st) {
    failed_ = st.error();
  }
}

void MessageFilesWrite::Taken(const mime::IncomingMessage& parsed, const StoredEmailParts& parts) {
  if (failed_ || parts.WriteError) return;
  // Every part is written to a file of its own name; the rows name them all only when each part
  // came back as an attachment record or as one of the record's protection files (of two parts
  // of one protection role, the record names the last one only).
  const size_t named = parts.Attachments.size() + !parts.EncryptedFilePath.empty() + !parts.PasswordFilePath.empty() +
                       !parts.SignatureFilePath.empty();
  taken_ = named == parsed.Inlines.size() + parsed.Attachments.size();
}

MessageFilesWrite::~MessageFilesWrite() {
  if (batch_) {
    batch_->Ended({stem_, message_id_, taken_});
    return;
  }
  // Settled once the rows written with the files are committed, so the record read is theirs.
  AfterWrites([account_id = account_id_, account_dir = account_dir_, stem = stem_, message_id = message_id_,
               taken = taken_] {
    std::lock_guard lk(writes_mu);
    bool shared = false;
    if (!EndWriteLocked(account_dir, stem, shared)) return;  // the last write settles
    if (taken && !shared) {
      auto record = store::GetKezEmailDataByMessageId(account_id, message_id);
      if (record && record->Identifier == stem && record->IsDownloaded == 1) {
        if (auto folder = store::AccountMailFolder(account_dir)) {
          std::error_code ec;
          fs::remove(MarkPath(*folder, stem), ec);
        }
        return;
      }
    }
    (void)SettleLocked(account_id, account_dir, stem, message_id);
  });
}

MessageFilesBatch::MessageFilesBatch(int64_t account_id, std::string account_dir)
    : account_id_(account_id), account_dir_(std::move(account_dir)) {
  if (t_files_batch) return;  // the open one takes the writes
  active_ = true;
  t_files_batch = this;
}

bool MessageFilesBatch::Mark(const std::string& stem, const std::string& message_id, std::optional<Error>& error) {
  if (fd_ < 0) {
    auto folder = store::AccountMailFolder(account_dir_);
    if (!folder) {
      error = folder.error();
      return false;
    }
    const fs::path dir = MarkDir(*folder);
    if (auto made = MakePrivateDirs(dir); !made) {
      error = made.error();
      return false;
    }
    std::string path;
    int err = EEXIST;
    for (int attempt = 0; fd_ < 0 && err == EEXIST && attempt < 8; ++attempt) {
      // The process id keeps the names of two processes apart whatever their ids.
      path = (dir / Sprintf("%s-%d%s", NewUniqueId(), static_cast<int>(::getpid()), kBatchMarkSuffix)).string();
      {
        // Known as this process's before it exists, so no settle takes it for a stopped one.
        std::lock_guard lk(writes_mu);
        own_batch_marks.insert(path);
      }
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
      err = fd_ < 0 ? errno : 0;
      if (fd_ < 0) {
        std::lock_guard lk(writes_mu);
        own_batch_marks.erase(path);
      }
    }
    if (fd_ < 0) {
      error = Error{ErrorKind::Io, "create " + path + ": " + std::strerror(err)};
      return false;
    }
    mark_files_.push_back(path);
  }
  if (auto st = WriteAll(fd_, stem + " " + HexEncode(message_id) + "\n", "the mark of a message's files"); !st) {
    // The file ends with at most a piece of this line, which no settle reads; the next write of
    // the batch starts a mark file of its own.
    ::close(fd_);
    fd_ = -1;
    error = st.error();
    return false;
  }
  return true;
}

MessageFilesBatch::~MessageFilesBatch() {
  if (!active_) return;
  t_files_batch = nullptr;
  if (fd_ >= 0) ::close(fd_);
  // One lookup for the writes whose store took the files: their records committed with the rows.
  std::vector<std::string> taken_ids;
  for (const auto& e : ended_)
    if (e.taken) taken_ids.push_back(e.message_id);
  std::optional<std::map<std::string, store::KezEmailData>> records;
  if (!taken_ids.empty()) {
    if (auto r = store::GetKezEmailDataByMessageIds(account_id_, taken_ids)) records = std::move(*r);
  }
  std::vector<Entry> unsettled;
  {
    std::lock_guard lk(writes_mu);
    for (const auto& e : ended_) {
      bool shared = false;
      // Another write of the stem is under way: it has a mark of its own and settles the stem.
      if (!EndWriteLocked(account_dir_, e.stem, shared)) continue;
      if (e.taken && !shared && records) {
        auto it = records->find(e.message_id);
        if (it != records->end() && it->second.Identifier == e.stem && it->second.IsDownloaded == 1) continue;
      }
      if (!SettleLocked(account_id_, account_dir_, e.stem, e.message_id)) unsettled.push_back(e);
    }
  }
  // What could not be settled now keeps a mark of its own; then the batch's marks go.
  bool kept = true;
  for (const auto& e : unsettled) {
    if (auto st = WriteOwnMark(account_dir_, e.stem, e.message_id); !st) {
      log::Warning("[message files]", "mark of", e.stem, "not kept:", st.error().Text());
      kept = false;
    }
  }
  std::lock_guard lk(writes_mu);
  for (const auto& path : mark_files_) {
    std::error_code ec;
    if (kept) fs::remove(path, ec);
    own_batch_marks.erase(path);  // a file left behind is settled like a stopped store's
  }
}

void SettleInterruptedWrites(int64_t account_id, const std::string& account_dir) {
  auto folder = store::AccountMailFolder(account_dir);
  if (!folder) return;
  std::vector<std::pair<std::string, std::string>> marks;  // stem, Message-ID
  std::vector<fs::path> batch_marks;
  std::error_code ec;
  for (fs::directory_iterator it(MarkDir(*folder), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;  // a mark being written
    if (name.ends_with(kBatchMarkSuffix)) {
      batch_marks.push_back(it->path());
    } else if (auto message_id = ReadFile(it->path())) {
      marks.emplace_back(name, *message_id);
    }
  }
  if (marks.empty() && batch_marks.empty()) return;
  std::set<std::string> settled;
  auto settle = [&](const std::string& stem, const std::string& message_id) {
    log::Info("[message files]", "settling the files of an interrupted store:", stem);
    if (!SettleLocked(account_id, account_dir, stem, message_id)) return false;
    settled.insert(stem);
    return true;
  };
  {
    std::lock_guard lk(writes_mu);
    for (const auto& [stem, message_id] : marks)
      if (!UnderWayLocked(account_dir, stem)) (void)settle(stem, message_id);
    for (const auto& path : batch_marks) {
      if (own_batch_marks.count(path.string())) continue;
      auto text = ReadFile(path);
      if (!text) continue;
      bool all = true;
      for (const auto& [stem, message_id] : ReadBatchMarks(account_dir, *text)) {
        // A write of the stem under way has a mark of its own.
        if (!UnderWayLocked(account_dir, stem) && !settle(stem, message_id)) all = false;
      }
      if (all) fs::remove(path, ec);
    }
  }
  // A stopped write also leaves its temporary file (".<name>.XXXXXX") beside the bodies.
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(".") || !it->is_regular_file(ec)) continue;
    const std::string rest = name.substr(1);
    const size_t dot = rest.find('.');
    if (dot != std::string::npos && settled.count(rest.substr(0, dot))) leftovers.push_back(it->path());
  }
  for (const auto& p : leftovers) fs::remove(p, ec);
}

void RemoveContentFiles(const std::string& tag, const store::KezEmailData& data, const std::string& mail_dir_name) {
  for (const std::string* path : {&data.EncryptedDataFileName, &data.PlainTextMessageFileName,
                                  &data.HtmlMessageFileName, &data.PasswordDataFileName,
                                  &data.SignatureDataFileName}) {
    if (path->empty()) continue;
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) log::Error(tag, "file remove[" + *path + "] error", ec.message());
  }
  // A record without an Identifier was never written under one: it has no folders.
  if (data.Identifier.empty()) return;
  for (auto folder : {store::MessageAttachmentDir(mail_dir_name, data.Identifier),
                      store::DecryptedPartsDir(mail_dir_name, data.Identifier),
                      store::DecryptionStagingDir(mail_dir_name, data.Identifier)}) {
    if (!folder) {
      log::Error(tag, "attachmentDir delete error", folder.error().message);
      continue;
    }
    std::error_code ec;
    if (!fs::exists(*folder, ec)) continue;
    fs::remove_all(*folder, ec);
    if (ec) log::Error(tag, "attachmentDir delete error", ec.message());
  }
}

}  // namespace kez::sync
