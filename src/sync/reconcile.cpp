// Flag and deletion reconciliation of folders: one FETCH of UID and FLAGS over the whole
// folder, flags applied as answers arrive, stale copies removed once the FETCH ended OK.
#include "sync/reconcile.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>

#include "accounts/folder_names.h"
#include "accounts/imap_connections.h"
#include "store/email_group.h"
#include "store/email_settings.h"
#include "store/folder_sync_state.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "sync/body_store.h"
#include "sync/row_claims.h"
#include "sync/sync_services.h"
#include "util/log.h"

namespace kez::sync {
namespace {

// Removes the copy as it was read when it still lies so: same folder, identifier and UID, and
// no move working on it. The reconciliation decided from rows read before it asked the server;
// a move that ran meanwhile took the row (same id) into another folder, and removing it then
// would lose the message the page was just told lies there. A copy a move holds now is left
// for the next run, which sees where the move put it. False when it stays.
bool RemoveIfUnchanged(const store::KezEmail& seen, const store::EmailAccount& account, const std::string& p) {
  RowClaims::Held held = MovingRows().TryClaim({seen.Id});
  if (!held) {
    log::Info(p, "copy", seen.Identifier, "is being moved; left for the next reconciliation");
    return false;
  }
  auto now = store::GetKezEmailById(seen.Id);
  if (!now) return false;
  if (now->FolderId != seen.FolderId || now->Identifier != seen.Identifier ||
      now->UniqueIdentifier != seen.UniqueIdentifier || now->EmailAccountId != account.Id) {
    log::Info(p, "copy", seen.Identifier, "changed since it was read; kept");
    return false;
  }
  RemoveStaleCopy(*now, account);
  return true;
}

// A moved row, or a filed sent message, waits in its folder without a UID until the server copy
// is seen there. When the download stored that copy first as a row of its own (the move or the
// filing and the folder's download crossed, or the program stopped between the server's move and
// the store's), the waiting row is never matched again and the message would be listed twice: it
// goes. Only a copy the server still holds live counts (told as every road tells a row's message,
// mime::IsRowsMessage): the source of a move is left flagged \Deleted where the server does not
// offer MOVE, and another message under the row's Message-ID is no copy of it. A waiting row
// whose message a server held but holds nowhere live in this folder (another client moved or
// deleted it since, and the row may have followed in the store alone) would wait for good, so it
// goes too, and the folders that do hold the message list it. So does a second row holding the
// same UID. A row whose message never reached a server is not marked waiting, and stays. A row
// whose Message-ID was made up (its message carries none) can be neither looked for nor matched
// by a pass: once the folder's passes have stored a row for every live message the server lists
// where they keep the folder complete (`all_listed`), whatever the move put there is listed under
// its own UID, and the waiting row gives way.
void RemoveDuplicateCopies(const store::EmailAccount& account, imap::Client& client, const store::EmailFolder& folder,
                           const std::vector<store::KezEmail>& stored, const std::vector<store::KezEmail>& waiting,
                           const std::set<std::string>& listed, const std::set<std::string>& live, bool all_listed,
                           const std::string& p) {
  std::set<std::string> held_ids, held_uids;
  size_t removed = 0;
  for (const auto& e : stored) {
    if (!listed.count(e.UniqueIdentifier)) continue;
    if (!held_uids.insert(e.UniqueIdentifier).second) {
      removed += RemoveIfUnchanged(e, account, p) ? 1 : 0;
      continue;
    }
    if (!e.MessageId.empty() && live.count(e.UniqueIdentifier)) held_ids.insert(e.MessageId);
  }
  for (const auto& e : waiting) {
    if (!LeftWaitingForItsCopy(e)) continue;
    if (!held_ids.count(e.MessageId)) {
      if (IsMadeUpMessageId(e.MessageId)) {
        if (!all_listed) continue;
      } else {
        // Asked as every road asks whether a message is the row's: another message filed under its
        // Message-ID since (another client's) is not its copy, and the row would wait for good.
        auto record = store::GetKezEmailDataByMessageId(account.Id, e.MessageId);
        if (!record && record.error().kind != ErrorKind::NotFound) continue;
        auto found = FindServerCopies(client, folder.FullName, RowMessageOf(e, record ? &*record : nullptr));
        if (!found || !found->empty()) continue;
      }
    }
    removed += RemoveIfUnchanged(e, account, p) ? 1 : 0;
  }
  if (removed) log::Info(p, "removed", removed, "second copies of messages stored once already");
}

// Whether every live message the server lists at or above `low_uid` (0: every one) has a stored
// copy under its UID.
bool EveryLiveMessageStored(const std::vector<store::KezEmail>& stored, const std::set<std::string>& live,
                            uint32_t low_uid) {
  std::set<std::string> uids;
  for (const auto& e : stored) uids.insert(e.UniqueIdentifier);
  for (const auto& uid : live) {
    if (low_uid != 0 && std::stoul(uid) < low_uid) continue;
    if (!uids.count(uid)) return false;
  }
  return true;
}

// One folder on a connection already borrowed. False when the connection can no longer be used.
bool ReconcileFolder(const store::EmailAccount& account, imap::Client& client, const store::EmailFolder& folder,
                     const std::string& prefix) {
  const std::string p = prefix + " folder: [" + folder.FullName + "]-> ";
  if (folder.FolderEmailAccountId != account.Id) {
    // A folder of another account would be compared with this account's server.
    log::Error(p, "folder belongs to another account; skipped");
    return true;
  }
  auto rows = store::GetFolderEmails(folder.KezUserId, folder.Id);
  if (!rows) {
    log::Error(p, "stored copies unreadable", rows.error().message);
    return true;
  }
  std::vector<store::KezEmail> stored, waiting;
  for (auto& r : *rows) {
    if (r.EmailAccountId != account.Id) continue;
    (r.UniqueIdentifier.empty() ? waiting : stored).push_back(std::move(r));
  }
  if (folder.Restricted == 1) {
    log::Error(p, "Folder Restricted");
    return true;
  }
  log::Info(p, "stored copies read:", stored.size(), "with a UID,", waiting.size(), "waiting for one");
  auto mbox = client.Select(folder.FullName, true);
  if (!mbox) {
    log::Error(p, "Folder selection error", mbox.error().message);
    return !client.Broken();
  }
  if (mbox->messages == 0) {
    log::Error(p, "No Message in this folder");
    for (const auto& e : stored) (void)RemoveIfUnchanged(e, account, p);
    RemoveDuplicateCopies(account, client, folder, {}, waiting, {}, {}, true, p);
    return true;
  }
  // The stored UIDs were read under the UIDVALIDITY the download pass kept (an empty folder, above,
  // holds none of them whatever its numbering); under another they name other messages, whose flags and absence say nothing of the stored copies. The download
  // pass, which sees the change too, fetches the folder again.
  auto state = store::GetFolderSyncState(folder.Id);
  if (!state || store::RenumberedSince(state->UidValidity, state->UidValidity, mbox->uid_validity)) {
    log::Warning(p, "folder renumbered on the server (or its state unreadable): left to the download pass");
    return true;
  }
  if (folder.LastUid == mbox->uid_next) log::Info(p, "No new email. Last uid is ", folder.LastUid);

  // The deleted mark of each stored copy, so that only a change of the server's \Deleted costs
  // a write.
  std::map<std::string, int> deleted_mark;
  for (const auto& e : stored) deleted_mark[e.UniqueIdentifier] = e.IsDeleted;
  std::set<std::string> listed, live;
  imap::SeqSet all;
  all.AddRange(1, mbox->messages);
  log::Info(p, "fetching flags of", mbox->messages, "messages");
  Status st = client.Fetch(all, {"UID", "FLAGS"}, false, [&](imap::FetchMessage&& m) -> Status {
    // FETCH data without UID or flags (an unsolicited update) says nothing about presence.
    if (m.uid == 0 || !m.flags) return Ok();
    listed.insert(std::to_string(m.uid));
    auto changes = store::UpdateKezEmailFlags(account.Id, folder.Id, folder.KezUserId,
                                              accounts::GetEmailReadStatus(*m.flags),
                                              accounts::GetEmailFlaggedStatus(*m.flags), m.uid);
    if (changes) PushFlagChanges(*changes);
    // A move copies and marks the source \Deleted without expunging: a copy whose move the
    // store never recorded (the program stopped in between) is hidden like the server's.
    const int deleted = accounts::GetEmailDeletedStatus(*m.flags);
    if (deleted == 0) live.insert(std::to_string(m.uid));
    if (auto at = deleted_mark.find(std::to_string(m.uid)); at != deleted_mark.end() && at->second != deleted) {
      // A copy hidden or shown again changes the folder's list: its line goes out again.
      auto marked = store::UpdateKezEmailDeleted(account.Id, folder.Id, deleted, m.uid);
      if (marked && marked->conversation_view) {
        for (int64_t conversation : marked->conversations) PushSingleConversation(conversation, folder.Id);
      } else if (marked) {
        PushFlagChanges(*marked);
      }
    }
    return Ok();
  });
  if (!st) {
    // Only a complete list tells which messages are gone; flags applied so far stay.
    log::Error(p, "I am crashed.", st.error().message);
    return !client.Broken();
  }
  size_t removed = 0;
  for (const auto& e : stored) {
    if (listed.count(e.UniqueIdentifier)) continue;
    removed += RemoveIfUnchanged(e, account, p) ? 1 : 0;
  }
  if (removed) log::Info(p, "removed", removed, "copies the server no longer holds");
  RemoveDuplicateCopies(account, client, folder, stored, waiting, listed, live,
                        EveryLiveMessageStored(stored, live, state->LowUid), p);
  return true;
}

}  // namespace

std::optional<store::WaitingRoad> WaitingRoadOf(const store::KezEmail& e) {
  if (e.IsLocal || e.MessageId.empty()) return std::nullopt;
  auto road = store::GetKezEmailWaitingRoad(e.Id);
  if (!road || !*road) return std::nullopt;
  auto meta = store::GetKezEmailMetaByEmailId(e.Id);
  if (meta || meta.error().kind != ErrorKind::NotFound) return std::nullopt;
  return *road;
}

bool LeftWaitingForItsCopy(const store::KezEmail& e) {
  auto road = WaitingRoadOf(e);
  if (!road) return false;
  // An older version marked a service-held message's copy moved in the store alone before its
  // append as it marked a moved one: nothing shows that such a copy ever reached a server, until
  // a pass stored its message under a UID in another folder (another client moved it on).
  if (*road != store::WaitingRoad::Unknown || e.KezMessageId.empty()) return true;
  auto elsewhere = store::StoredUnderUidElsewhere(e);
  return elsewhere && *elsewhere;
}

Status SyncDeletedEmails(const store::EmailAccount& account, const std::vector<store::EmailFolder>& folders) {
  const std::string prefix = fmt::format("SyncDeletedEmails.Execute[{}]", account.EmailAccountEmail);
  log::Info(prefix);
  auto fresh = store::GetEmailAccountById(account.Id);
  if (!fresh || fresh->EmailAccountEnabled == 0) return Fail(ErrorKind::Invalid, "Email account is not enabled.");
  auto conn = accounts::BorrowImapConnection(account.Id, prefix);
  if (!conn) {
    log::Error(prefix, "GetImapConnection error", conn.error().message);
    return Fail(conn.error());
  }
  for (const auto& folder : folders) {
    if (!ReconcileFolder(*fresh, **conn, folder, prefix) || conn->C->Broken()) {
      // Nothing more can be asked on this connection; later folders wait for the next run.
      conn->state = 1;
      break;
    }
  }
  (void)conn->Close();
  return Ok();
}

void SyncAllEmails(int64_t user_id, int64_t account_id, const std::vector<int64_t>& folder_ids) {
  log::Info("SyncAllEmails.Exec");
  auto accounts = store::GetEmailAccountsByKezUserId(user_id, "");
  if (!accounts) {
    log::Error("SyncAllEmails.Exec accounts unreadable", accounts.error().message);
    return;
  }
  for (const auto& account : *accounts) {
    if (account.EmailAccountEnabled != 1 || (account_id > 0 && account.Id != account_id)) continue;
    auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
    if (!settings) continue;
    if (settings->IsAuthenticated != 1) {
      PushAuthenticationFailed(account);
      continue;
    }
    log::Info("Fetching email for ", account.EmailAccountEmail, settings->IncomingUsername, settings->Id);
    std::vector<store::EmailFolder> folders;
    if (folder_ids.empty()) {
      auto all = store::GetAllEmailFolders(account.EmailAccountKezUserId, account.Id, "");
      if (!all) {
        log::Error("SyncAllEmails.Exec folders unreadable", all.error().message);
        continue;
      }
      folders = std::move(*all);
    } else {
      for (int64_t id : folder_ids) {
        auto f = store::GetEmailFolderById(id);
        if (f && f->FolderEmailAccountId == account.Id) folders.push_back(std::move(*f));
      }
    }
    if (folders.empty()) continue;
    if (auto st = SyncDeletedEmails(account, folders); !st)
      log::Error("SyncAllEmails.Exec", account.EmailAccountEmail, st.error().message);
  }
}

}  // namespace kez::sync
