// Folder discovery: the full and light folder syncs of a mail account and the parents of its
// folder rows.
#include "sync/folder_discovery.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/folder_names.h"
#include "accounts/imap_connections.h"
#include "imap/client.h"
#include "push/catalogue.h"
#include "push/broadcasts.h"
#include "sync/fetch_requests.h"
#include "sync/folder_status.h"
#include "sync/folder_sync_context.h"
#include "sync/sync_services.h"
#include "util/clock.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::sync {
namespace {

std::atomic<int64_t> retry_delay_ms{2000};

std::string TrimSpaces(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

std::string OrSlash(const std::string& delimiter) { return delimiter.empty() ? "/" : delimiter; }

std::string AttributesJson(const imap::MailboxInfo& box) { return nlohmann::json(box.attributes).dump(); }

std::string AttributesText(const imap::MailboxInfo& box) { return Join(box.attributes, " "); }

// Two passes over one account's folders (a request worker and a job, say) would both insert a
// folder that is new to them; one pass at a time per account keeps the rows unique.
std::unique_lock<std::mutex> LockAccountFolders(int64_t account_id) {
  static std::mutex map_mu;
  static std::map<int64_t, std::shared_ptr<std::mutex>> locks;
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lk(map_mu);
    auto& slot = locks[account_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  // The map keeps the mutex alive for the life of the process: accounts are few.
  return std::unique_lock<std::mutex>(*m);
}

Result<store::EmailAccount> EnabledAccount(int64_t id) {
  auto a = store::GetEmailAccountById(id);
  if (!a || a->EmailAccountEnabled == 0) return Fail(ErrorKind::Invalid, kEmailAccountNotEnabled);
  return a;
}

void PushFolders(const std::vector<store::EmailFolder>& added, const std::vector<store::EmailFolder>& deleted) {
  auto ctx = GetFolderSyncContext();
  if (!ctx->hub) return;
  nlohmann::ordered_json folders = nlohmann::ordered_json::array();
  for (const auto& f : added) folders.push_back(store::ToJson(f));
  nlohmann::ordered_json gone = nlohmann::ordered_json::array();
  for (const auto& f : deleted) gone.push_back(store::ToJson(f));
  push::PublishEvent(*ctx->hub, push::kFolder,
                     push::Dictionary({{"folders", std::move(folders)}, {"deleted_folders", std::move(gone)}}));
}

void DeleteFolderRow(const store::EmailFolder& row, const std::optional<store::EmailFolder>& keeper,
                     const std::vector<int64_t>& leaving) {
  auto ctx = GetFolderSyncContext();
  if (ctx->DeleteEmailFolder) {
    (void)ctx->DeleteEmailFolder(row, keeper, leaving);
  } else {
    (void)store::DeleteEmailFolder(row, keeper, leaving);
  }
}

// Removes the stored rows the pass did not see. A row goes with its messages, but for what only
// this machine holds: that moves as it is, without the rows leaving, to the folder of the same
// use that stays, so that a mailbox renamed by another client or a provider takes it under its
// new name. Delivered messages the server would not take into Sent move to the other Sent
// folder; everything else (sends still to go, drafts not yet filed) to the drafts folder. While
// the account has no such folder, a row holding that mail stays rather than lose it.
std::vector<store::EmailFolder> RemoveUnlistedFolders(const std::map<std::string, store::EmailFolder>& stored,
                                                      const std::set<std::string>& seen, const std::string& prefix,
                                                      bool log_each) {
  std::vector<store::EmailFolder> gone;
  std::vector<int64_t> gone_ids;
  for (const auto& [full_name, row] : stored) {
    if (seen.contains(full_name)) continue;
    gone.push_back(row);
    gone_ids.push_back(row.Id);
  }
  if (gone.empty()) return gone;
  std::vector<store::EmailFolder> deleted;
  for (const auto& row : gone) {
    std::optional<store::EmailFolder> keeper;
    if (auto found = store::LocalMailKeeper(row, gone_ids); !found) {
      log::Error(prefix, "folder", row.FullName, "keeper folder lookup error", found.error().message);
    } else {
      keeper = std::move(*found);
    }
    if (!keeper) {
      auto holds = store::HoldsLocalEmails(row.Id);
      if (!holds || *holds) {
        log::Warning(prefix, "keeping folder", row.FullName, "for the mail only this computer holds: no other",
                     "folder of its use");
        continue;
      }
    }
    if (log_each) log::Warning(prefix, "deleting folder", row.FullName);
    DeleteFolderRow(row, keeper, gone_ids);
    deleted.push_back(row);
  }
  return deleted;
}

struct Listed {
  imap::MailboxInfo box;
  accounts::MailboxProperty prop;
};

struct SpecialFolder {
  const char* type;
  const char* created_name;
  int ordering;
  const char* failure;
};

constexpr SpecialFolder kSpecialFolders[] = {
    {accounts::kFolderDrafts, "Drafts", 2, "drafts folder create error"},
    {accounts::kFolderSent, "Sent", 1, "sent folder create error"},
    {accounts::kFolderJunk, "Junk", 4, "Junk folder create error"},
    {accounts::kFolderTrash, "Deleted Messages", 5, "Deleted Messages folder create error"},
};
constexpr SpecialFolder kArchiveFolder = {accounts::kFolderArchive, "Archive", 6, "Archive folder create error"};

// A CREATE the server refused is not sent by every pass (a server that keeps the user's folders
// elsewhere refuses each one alike); it is asked again after this while, as a refusal for want
// of room or of a right may pass.
constexpr std::chrono::hours kRefusedCreateRetry{6};

class RefusedCreates {
 public:
  bool Recent(int64_t account_id, const std::string& name) {
    std::lock_guard lk(mu_);
    auto it = refused_.find({account_id, name});
    return it != refused_.end() && Clock::System()->Now() - it->second < kRefusedCreateRetry;
  }
  void Note(int64_t account_id, const std::string& name) {
    std::lock_guard lk(mu_);
    refused_[{account_id, name}] = Clock::System()->Now();
  }
  void Forget(int64_t account_id, const std::string& name) {
    std::lock_guard lk(mu_);
    refused_.erase({account_id, name});
  }

 private:
  std::mutex mu_;
  std::map<std::pair<int64_t, std::string>, std::chrono::system_clock::time_point> refused_;
};

RefusedCreates& Refused() {
  static RefusedCreates refused;
  return refused;
}

// Finds the special folder among the listed mailboxes by its name (whole or below the personal
// prefix), else creates it on the server below that prefix.
void EnsureSpecialFolder(const SpecialFolder& special, std::vector<Listed>& listed, imap::Client& client,
                         const std::string& delimiter, const imap::Namespace& personal, int64_t account_id,
                         const std::string& prefix) {
  accounts::MailboxProperty prop{special.type, special.ordering, 0};
  auto named = [&](std::string_view name) { return accounts::SpecialFolderTypeByName(name) == special.type; };
  for (auto& l : listed) {
    if (named(l.box.name) || named(accounts::NameBelowPrefix(personal, l.box.name))) {
      l.prop = prop;
      return;
    }
  }
  const std::string name = accounts::ServerNameAtTop(personal, special.created_name);
  if (Refused().Recent(account_id, name)) {
    log::Info(prefix, special.failure, "not asked again yet: the server refused to create", name);
    return;
  }
  auto created = client.Create(name);
  if (!created) {
    if (!client.Broken()) Refused().Note(account_id, name);
    log::Error(prefix, special.failure, created.error().message);
    return;
  }
  Refused().Forget(account_id, name);
  imap::MailboxInfo box;
  box.name = name;
  box.wire_name = name;
  box.delimiter = delimiter;
  listed.push_back({std::move(box), prop});
}

// The row is keyed by the mailbox's name as the server lists it, blanks and all: every command
// goes out under it, and "Notes " and "Notes" are two mailboxes. Only the shown name is cut.
store::EmailFolder NewFolderRow(const store::EmailAccount& account, const std::string& provider,
                                const imap::MailboxInfo& box) {
  store::EmailFolder f;
  f.Name = accounts::GetNormalizedFolderName(provider, box);
  f.FullName = box.name;
  f.Identifier = Md5Hex(f.FullName);
  f.Restricted = accounts::IsRestrictedFolder(f.FullName);
  f.FolderEmailAccountId = static_cast<int>(account.Id);
  f.EmailAccountServerId = static_cast<int>(account.EmailAccountKezEmailAccountId);
  f.Extra = AttributesJson(box);
  f.KezUserId = account.EmailAccountKezUserId;
  f.Expanded = 0;
  return f;
}

// A row an earlier version stored under the name of its mailbox with the blanks at both ends cut
// off ("Notes" for "Notes "), which no mailbox has, and the mailbox it stood for.
struct TakenOver {
  store::EmailFolder was, now;
};

// Such a row is the listed mailbox whose name cut so is the row's where the server lists exactly
// one, lists none by the row's own name, and no other row is that mailbox's: it takes the
// server's name in place, keeping its copies (whose UIDs go on under the folder's UIDVALIDITY
// check) and the mail only this computer holds. Where two mailboxes cut to it ("A " and " A")
// neither is taken for it: it goes as an unlisted row, and each gets a row of its own.
std::vector<TakenOver> TakeOverCutNames(std::map<std::string, store::EmailFolder>& stored,
                                        const std::vector<const imap::MailboxInfo*>& boxes,
                                        const std::string& provider, const std::string& prefix) {
  std::set<std::string> listed;
  std::map<std::string, std::vector<const imap::MailboxInfo*>> by_cut_name;
  for (const auto* box : boxes) {
    if (!box->Selectable()) continue;
    listed.insert(box->name);
    if (std::string cut = TrimSpaces(box->name); cut != box->name) by_cut_name[cut].push_back(box);
  }
  std::vector<TakenOver> out;
  if (by_cut_name.empty()) return out;
  std::vector<std::string> names;
  for (const auto& [name, row] : stored) names.push_back(name);
  for (const auto& name : names) {
    if (listed.contains(name) || TrimSpaces(name) != name) continue;
    auto found = by_cut_name.find(name);
    if (found == by_cut_name.end()) continue;
    if (found->second.size() != 1) {
      log::Warning(prefix, "folder", name, "stands for none of the", found->second.size(),
                   "mailboxes that are named so with blanks");
      continue;
    }
    const imap::MailboxInfo& box = *found->second.front();
    if (stored.contains(box.name)) continue;
    TakenOver t{stored.at(name), stored.at(name)};
    t.now.Name = accounts::GetNormalizedFolderName(provider, box);
    t.now.FullName = box.name;
    t.now.Identifier = Md5Hex(box.name);
    auto renamed = store::RenameEmailFolderRowFrom(t.now, t.was.FullName);
    if (!renamed) {
      log::Error(prefix, "folder", name, "not named", box.name, renamed.error().message);
      continue;
    }
    if (!*renamed) {
      // Renamed by the user since this pass listed (with the folder above it, say): it stays as he
      // left it. For this pass it is the listed mailbox's row, as is any row renamed while a pass
      // lists, neither removed as unlisted nor doubled by a new row; the next pass takes it as it
      // finds it then.
      auto row = stored.extract(name);
      row.key() = box.name;
      stored.insert(std::move(row));
      continue;
    }
    log::Info(prefix, "folder", name, "is the server's mailbox", "\"" + box.name + "\"", "and takes its name");
    stored.erase(name);
    stored.emplace(box.name, t.now);
    out.push_back(std::move(t));
  }
  return out;
}

// The taken-over rows as the pass pushes them: the new form among the added folders, the old
// one (its identifier the web application's handle) among the removed.
void NoteTakenOver(const std::vector<TakenOver>& taken, std::vector<store::EmailFolder>& added,
                   std::vector<store::EmailFolder>& deleted) {
  for (const auto& t : taken) {
    auto now = store::GetEmailFolderById(t.now.Id);
    if (!now) continue;
    added.push_back(*now);
    deleted.push_back(t.was);
  }
}

std::vector<const imap::MailboxInfo*> Boxes(const std::vector<Listed>& listed) {
  std::vector<const imap::MailboxInfo*> out;
  for (const auto& l : listed) out.push_back(&l.box);
  return out;
}

std::vector<const imap::MailboxInfo*> Boxes(const std::vector<imap::MailboxInfo>& listed) {
  std::vector<const imap::MailboxInfo*> out;
  for (const auto& b : listed) out.push_back(&b);
  return out;
}

enum class PassEnd { Done, Retry };

// A folder's first-page download runs in the background, not on the pass's thread (which is
// a request worker's): two at a time per account, so that the account's five pooled
// connections keep room for its IDLE watchers and the passes their notices cause.
constexpr size_t kFolderDownloadsPerAccount = 2;

void StartFolderDownload(int64_t account_id, std::function<void()> work) {
  RunInBackgroundBounded(account_id, kFolderDownloadsPerAccount, std::move(work));
}

struct PassOutcome {
  PassEnd end = PassEnd::Done;
  Status status = Ok();
};

PassOutcome SyncFoldersOnce(const store::EmailAccount& account, const store::EmailSettings& settings, bool fetch_emails,
                            bool prefetch_next_emails, bool fetch_headers_only, bool start_imap_idle, int attempt) {
  const std::string prefix =
      "SyncFolders for [" + account.EmailAccountEmail + "] " + std::to_string(Clock::System()->UnixSeconds()) + " ";
  const std::string provider = settings.EmailProvider;
  auto lock = LockAccountFolders(account.Id);

  auto conn = accounts::BorrowImapConnection(account.Id, prefix);
  if (!conn) {
    log::Error(prefix, "GetImapConnection error", conn.error().message);
    return {PassEnd::Done, Fail(conn.error())};
  }
  const imap::Namespace personal = accounts::ReadPersonalNamespace(**conn, prefix);

  std::map<std::string, store::EmailFolder> stored;
  std::vector<std::string> stored_names;
  if (auto rows = store::GetAllEmailFolders(account.EmailAccountKezUserId, account.Id, "")) {
    for (auto& r : *rows) {
      stored_names.push_back(r.FullName);
      stored.emplace(r.FullName, std::move(r));
    }
  }
  log::Info(prefix, "existing folders", Join(stored_names, ", "));

  auto outcome = (*conn)->ListKeeping("", "*");
  std::vector<Listed> listed;
  std::set<std::string> typed;
  for (auto& box : outcome.mailboxes) {
    auto prop = accounts::GetFolderTypeAndOrderingVisibility(settings.IncomingServerHost, box);
    typed.insert(prop.FolderType);
    listed.push_back({std::move(box), std::move(prop)});
  }
  log::Info(prefix, "total Mailboxes", listed.size());

  const bool broken = !outcome.status && (*conn)->Broken();
  if (listed.empty() || broken) {
    if (listed.empty()) log::Error(prefix, kUnableToFetchImapFolders);
    else log::Error(prefix, "folder list broke off after", listed.size(), "mailboxes:", outcome.status.error().message);
    conn->state = 1;
    conn->Close();
    if (attempt > 2) {
      if (listed.empty()) return {PassEnd::Done, Fail(ErrorKind::Protocol, kUnableToFetchImapFolders)};
      return {PassEnd::Done, Fail(outcome.status.error())};
    }
    return {PassEnd::Retry, Ok()};
  }
  if (!outcome.status) {
    // The server refused the listing part way (NO or BAD): asking again would get the same, and
    // the part received cannot tell which stored folders are gone.
    log::Error(prefix, "folder list fetch error", outcome.status.error().message);
    return {PassEnd::Done, Fail(outcome.status.error())};
  }

  const std::string creation_delimiter =
      personal.delimiter.empty() ? OrSlash(listed.back().box.delimiter) : personal.delimiter;
  for (const auto& special : kSpecialFolders) {
    if (!typed.contains(special.type)) {
      EnsureSpecialFolder(special, listed, **conn, creation_delimiter, personal, account.Id, prefix);
    }
  }
  if (!typed.contains(accounts::kFolderAll) && !typed.contains(accounts::kFolderArchive)) {
    EnsureSpecialFolder(kArchiveFolder, listed, **conn, creation_delimiter, personal, account.Id, prefix);
  }

  const std::vector<TakenOver> taken = TakeOverCutNames(stored, Boxes(listed), provider, prefix);

  log::Info(prefix, "Folders info:");
  log::Info(prefix, "Name -- Full name -- Type -- Folder order -- Delimiter -- Attributes");
  std::string delimiter = creation_delimiter;
  bool first_sync = true;
  std::set<std::string> seen;
  std::vector<store::EmailFolder> added;
  for (const auto& l : listed) {
    if (!l.box.Selectable()) continue;
    store::EmailFolder row = NewFolderRow(account, provider, l.box);
    log::Info(prefix, row.Name, "--", row.FullName, "--", l.prop.FolderType, "--", l.prop.Ordering, "--",
              l.box.delimiter, "--", AttributesText(l.box));
    delimiter = OrSlash(l.box.delimiter);
    auto known = stored.find(row.FullName);
    if (known != stored.end()) {
      first_sync = false;
      if (auto current = store::GetEmailFolderById(known->second.Id)) {
        current->Extra = row.Extra;
        current->Restricted = row.Restricted;
        current->Delimeter = OrSlash(l.box.delimiter);
        (void)store::UpdateEmailFolderById(*current);
        const bool idle = start_imap_idle && accounts::IsInboxFolder(row.FullName);
        StartFolderDownload(account.Id, [account_id = account.Id, settings_id = settings.Id, folder_id = current->Id,
                                         prefetch_next_emails, fetch_headers_only, idle] {
          FetchFolderInBackground(account_id, settings_id, folder_id, prefetch_next_emails, fetch_headers_only, idle);
        });
      }
    } else {
      log::Info(prefix, "folder not found in db", row.FullName);
      row.Visible = l.prop.Visibility;
      row.Ordering = l.prop.Ordering;
      row.FolderType = l.prop.FolderType;
      row.Delimeter = OrSlash(l.box.delimiter);
      auto id = store::AddEmailFolder(row);
      if (!id) log::Error(prefix, row.FullName, "insertion error", id.error().message);
      const int64_t new_id = id ? *id : 0;
      if (new_id > 0) {
        row.Id = new_id;
        stored.emplace(row.FullName, row);
        if (row.Restricted == 0) added.push_back(row);
      }
      // The shown name is cut at its blanks: "INBOX " is not the inbox.
      if (fetch_emails && accounts::IsInboxFolder(accounts::OwnFolderName(l.box.name, l.box.delimiter))) {
        StartFolderDownload(account.Id, [account_id = account.Id, settings_id = settings.Id, new_id,
                                         prefetch_next_emails, fetch_headers_only, start_imap_idle] {
          FetchFolderInBackground(account_id, settings_id, new_id, prefetch_next_emails, fetch_headers_only,
                                  start_imap_idle);
        });
      }
    }
    seen.insert(row.FullName);
  }

  std::vector<store::EmailFolder> deleted = RemoveUnlistedFolders(stored, seen, prefix, true);
  NoteTakenOver(taken, added, deleted);

  AdjustFolderParents(account, delimiter, added, personal);

  if (!added.empty()) {
    if (first_sync) added.push_back(EncryptedVirtualFolder(account.Id));
    PushFolders(added, deleted);
  } else if (!deleted.empty()) {
    PushFolders({}, deleted);
  }

  log::Info(prefix, "sync completed.");
  conn->Close();
  // The status refresh runs without its light-sync fallback: a pass that stored no row at all
  // (every insertion failed) would otherwise start this sync again without end.
  (void)RefreshFolderCounts(account, settings, "", false);
  return {PassEnd::Done, Ok()};
}

}  // namespace

void SetFolderListRetryDelay(std::chrono::milliseconds delay) { retry_delay_ms = delay.count(); }

store::EmailFolder EncryptedVirtualFolder(int64_t account_id) {
  store::EmailFolder f;
  f.Name = "Encrypted";
  f.FullName = "Encrypted";
  f.Identifier = Md5Hex("Encrypted");
  f.FolderEmailAccountId = static_cast<int>(account_id);
  f.Ordering = 6;
  f.FolderType = accounts::kFolderEncrypted;
  f.Expanded = 0;
  return f;
}

Status SyncFolders(const store::EmailAccount& account_arg, const store::EmailSettings& settings, bool fetch_emails,
                   bool prefetch_next_emails, bool fetch_headers_only, bool start_imap_idle, int attempt) {
  for (;; ++attempt) {
    auto account = EnabledAccount(account_arg.Id);
    if (!account) return Fail(account.error());
    auto outcome = SyncFoldersOnce(*account, settings, fetch_emails, prefetch_next_emails, fetch_headers_only,
                                   start_imap_idle, attempt);
    if (outcome.end == PassEnd::Done) return outcome.status;
    std::this_thread::sleep_for(std::chrono::milliseconds(retry_delay_ms.load()));
  }
}

Status JustSyncFolders(const store::EmailAccount& account_arg, const store::EmailSettings& settings) {
  auto account = EnabledAccount(account_arg.Id);
  if (!account) return Fail(account.error());
  const std::string prefix = "JustSyncFolders for [" + account->EmailAccountEmail + "] ";
  const std::string provider = settings.EmailProvider;
  auto rows = store::GetAllEmailFolders(account->EmailAccountKezUserId, account->Id, "");
  if (!rows || rows->empty()) {
    log::Warning(prefix, "No folder was fetched initially");
    return SyncFolders(*account, settings, false, false, false, false, 0);
  }
  auto lock = LockAccountFolders(account->Id);
  // Rows read again under the lock: a full sync may just have changed them.
  rows = store::GetAllEmailFolders(account->EmailAccountKezUserId, account->Id, "");
  std::map<std::string, store::EmailFolder> stored;
  if (rows) {
    for (auto& r : *rows) stored.emplace(r.FullName, std::move(r));
  }

  auto conn = accounts::BorrowImapConnection(account->Id, prefix);
  if (!conn) {
    log::Error(prefix, "GetImapConnection error", conn.error().message);
    return Fail(conn.error());
  }
  const imap::Namespace personal = accounts::ReadPersonalNamespace(**conn, prefix);
  auto outcome = (*conn)->ListKeeping("", "*");
  if (!outcome.status) {
    log::Error(prefix, "folder list fetch error", outcome.status.error().message);
    return Fail(outcome.status.error());
  }
  if (outcome.mailboxes.empty()) {
    // A server that lists nothing has not lost every mailbox; the rows stay.
    log::Error(prefix, kUnableToFetchImapFolders);
    return Fail(ErrorKind::Protocol, kUnableToFetchImapFolders);
  }

  const std::vector<TakenOver> taken = TakeOverCutNames(stored, Boxes(outcome.mailboxes), provider, prefix);

  log::Info(prefix, "Mailboxes:");
  std::string delimiter = "/";
  std::set<std::string> seen;
  std::vector<store::EmailFolder> added;
  for (const auto& box : outcome.mailboxes) {
    if (!box.Selectable()) continue;
    store::EmailFolder row = NewFolderRow(*account, provider, box);
    row.Visible = accounts::GetFolderVisibilityByName(provider, row.FullName);
    auto known = stored.find(row.FullName);
    if (known != stored.end()) {
      if (auto current = store::GetEmailFolderById(known->second.Id)) {
        current->Extra = row.Extra;
        current->Restricted = row.Restricted;
        current->Visible = row.Visible;
        (void)store::UpdateEmailFolderById(*current);
      }
    } else {
      row.Ordering = accounts::GetFolderOrdering(provider, row.FullName);
      auto id = store::AddEmailFolder(row);
      if (id && *id > 0) {
        row.Id = *id;
        stored.emplace(row.FullName, row);
        if (row.Restricted == 0) {
          added.push_back(row);
          log::Info(prefix, row.Name, "--", row.FullName, "--", row.FolderType, "--", row.Ordering, "--",
                    box.delimiter, "--", AttributesText(box));
        }
      }
    }
    seen.insert(row.FullName);
    delimiter = OrSlash(box.delimiter);
  }
  log::Info(prefix, "total Mailboxes", outcome.mailboxes.size());

  std::vector<store::EmailFolder> deleted = RemoveUnlistedFolders(stored, seen, prefix, false);
  NoteTakenOver(taken, added, deleted);

  AdjustFolderParents(*account, delimiter, added, personal);
  conn->Close();

  if (!added.empty()) {
    PushFolders(added, deleted);
    UpdateFolderCounts(*account, prefix, "unread error");
    auto ctx = GetFolderSyncContext();
    if (ctx->RestartImapIdle) ctx->RestartImapIdle(account->Id);
  } else if (!deleted.empty()) {
    PushFolders({}, deleted);
  }
  return Ok();
}

void AdjustFolderParents(const store::EmailAccount& account, const std::string& delimiter_arg,
                         std::vector<store::EmailFolder>& new_folders, const imap::Namespace& personal) {
  const std::string delimiter = OrSlash(delimiter_arg);
  auto rows = store::GetAllEmailFolders(account.EmailAccountKezUserId, account.Id, "");
  if (!rows) return;
  // Parent levels as stored when this step began.
  std::map<std::string, store::EmailFolder> by_name;
  for (const auto& r : *rows) by_name.emplace(r.FullName, r);
  auto mirror = [&](const store::EmailFolder& row, auto&& copy) {
    for (auto& f : new_folders) {
      if (f.Id == row.Id) copy(f);
    }
  };
  for (auto& row : *rows) {
    // Levels count below the personal prefix: a folder right below "INBOX." is at the top.
    const std::string path = accounts::NameBelowPrefix(personal, row.FullName);
    const std::string above = row.FullName.substr(0, row.FullName.size() - path.size());
    auto parts = Split(path, delimiter);
    if (parts.size() < 2) {
      if (!above.empty() && row.ParentId != 0) {
        // Stored while the prefix was not known: its parent was the prefix's own folder.
        row.ParentId = 0;
        row.FolderLevel = 0;
        (void)store::UpdateEmailFolderById(row);
        mirror(row, [&](store::EmailFolder& f) {
          f.ParentId = 0;
          f.FolderLevel = 0;
        });
      }
      continue;
    }
    parts.pop_back();
    auto parent = by_name.find(above + Join(parts, delimiter));
    if (parent == by_name.end()) continue;
    const auto& p = parent->second;
    if (p.Id <= 0 || p.Restricted != 0 || p.Visible != row.Visible) continue;
    row.ParentId = p.Id;
    row.FolderLevel = p.FolderLevel + 1;
    (void)store::UpdateEmailFolderById(row);
    mirror(row, [&](store::EmailFolder& f) {
      f.ParentId = row.ParentId;
      f.FolderLevel = row.FolderLevel;
    });
  }
  auto top = store::GetAllEmailFoldersWithoutParent(account.EmailAccountKezUserId, account.Id);
  if (!top) return;
  for (auto& row : *top) {
    const std::string path = accounts::ShownFolderName(accounts::NameBelowPrefix(personal, row.FullName));
    if (row.FolderType != accounts::kFolderUnknown || row.Name == path) continue;
    row.Name = path;
    (void)store::UpdateEmailFolderById(row);
    mirror(row, [&](store::EmailFolder& f) { f.Name = row.Name; });
  }
}

}  // namespace kez::sync
