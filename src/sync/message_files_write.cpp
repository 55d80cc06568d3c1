// The marks of message files being written, and the settling of what a write leaves.
#include "sync/message_files_write.h"

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "store/email_attachment.h"
#include "store/kez_email_data.h"
#include "store/message_files.h"
#include "sync/sync_services.h"
#include "util/files.h"
#include "util/log.h"

namespace kez::sync {
namespace {

namespace fs = std::filesystem;

// The writes of message files under way in this process, by account folder and stem.
std::mutex writes_mu;
std::map<std::pair<std::string, std::string>, int> writes_under_way;

fs::path MarkPath(const fs::path& account_folder, const std::string& stem) {
  return account_folder / "writing" / stem;
}

// With writes_mu held and no write of the stem under way: keeps the stem's files when the
// account's content record of the Message-ID is downloaded with this stem (all but the part files
// no row names: another content under the same Message-ID), removes them otherwise, and then the
// mark. A record that cannot be read leaves everything for a later try. True when settled.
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
  const bool adopted = record && record->Identifier == stem && record->IsDownloaded == 1;
  std::error_code ec;
  if (!adopted) {
    fs::remove(*folder / (stem + store::kTextBodySuffix), ec);
    fs::remove(*folder / (stem + store::kHtmlBodySuffix), ec);
    fs::remove_all(*attachments, ec);
  } else {
    auto rows = store::GetEmailAttachmentsOfMessage(account_id, message_id);
    if (!rows) return false;
    std::set<fs::path> named;
    for (const auto& a : *rows) named.insert(fs::path(a.AttachmentPath));
    for (const auto* p : {&record->EncryptedDataFileName, &record->PasswordDataFileName, &record->SignatureDataFileName})
      if (!p->empty()) named.insert(fs::path(*p));
    std::vector<fs::path> unnamed;
    for (fs::directory_iterator it(*attachments, ec), end; !ec && it != end; it.increment(ec))
      if (!named.count(it->path())) unnamed.push_back(it->path());
    for (const auto& p : unnamed) fs::remove_all(p, ec);
  }
  fs::remove(MarkPath(*folder, stem), ec);
  return true;
}

}  // namespace

MessageFilesWrite::MessageFilesWrite(int64_t account_id, std::string account_dir, std::string stem,
                                     std::string message_id)
    : account_id_(account_id),
      account_dir_(std::move(account_dir)),
      stem_(std::move(stem)),
      message_id_(std::move(message_id)) {
  {
    std::lock_guard lk(writes_mu);
    ++writes_under_way[{account_dir_, stem_}];
  }
  auto mark = [&]() -> Status {
    auto folder = KEZ_TRY(store::AccountMailFolder(account_dir_));
    KEZ_TRY(store::MessageAttachmentDir(account_dir_, stem_));  // the stem is one plain element
    const fs::path path = MarkPath(folder, stem_);
    KEZ_CHECK(MakePrivateDirs(path.parent_path()));
    return WriteFileAtomic(path, message_id_, false);
  };
  if (auto st = mark(); !st) failed_ = st.error();
}

MessageFilesWrite::~MessageFilesWrite() {
  // Settled once the rows written with the files are committed, so the record read is theirs.
  AfterWrites([account_id = account_id_, account_dir = account_dir_, stem = stem_, message_id = message_id_] {
    std::lock_guard lk(writes_mu);
    auto it = writes_under_way.find({account_dir, stem});
    if (it != writes_under_way.end() && --it->second > 0) return;  // the last write settles
    if (it != writes_under_way.end()) writes_under_way.erase(it);
    (void)SettleLocked(account_id, account_dir, stem, message_id);
  });
}

void SettleInterruptedWrites(int64_t account_id, const std::string& account_dir) {
  auto folder = store::AccountMailFolder(account_dir);
  if (!folder) return;
  std::vector<std::pair<std::string, std::string>> marks;  // stem, Message-ID
  std::error_code ec;
  for (fs::directory_iterator it(*folder / "writing", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;  // a mark being written
    if (auto message_id = ReadFile(it->path())) marks.emplace_back(name, *message_id);
  }
  if (marks.empty()) return;
  std::set<std::string> settled;
  {
    std::lock_guard lk(writes_mu);
    for (const auto& [stem, message_id] : marks) {
      if (writes_under_way.count({account_dir, stem})) continue;
      log::Info("[message files]", "settling the files of an interrupted store:", stem);
      if (SettleLocked(account_id, account_dir, stem, message_id)) settled.insert(stem);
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

}  // namespace kez::sync
