// Archiving messages and conversations into the account's archive folder, and emptying a
// folder (the trash) for good.
#include <set>

#include "accounts/folder_names.h"
#include "mailbox/operations.h"
#include "mailbox/removal.h"
#include "store/conversation_list.h"
#include "store/email_group.h"
#include "store/kez_email_data.h"
#include "store/oauth_access_token.h"
#include "sync/reconcile.h"
#include "sync/service_import.h"
#include "util/log.h"

namespace kez::mailbox {
namespace {

Result<store::EmailFolder> ArchiveFolder(const std::string& tag, int64_t account_id) {
  auto archive = store::GetEmailArchiveFolder(account_id);
  if (!archive || !*archive) {
    log::Error(tag, kArchiveFolderNotFound);
    return Fail(ErrorKind::NotFound, kArchiveFolderNotFound);
  }
  return std::move(**archive);
}

// Takes a copy to archive: one with a UID that is not in the archive folder already (on
// accounts whose archive is the all-mail folder, nothing is copied onto itself).
void Take(FolderPlan& plan, const store::EmailAccount& account, const store::KezEmail& e, const store::EmailFolder& archive) {
  if (e.UniqueIdentifier.empty() || e.FolderId == archive.Id) return;
  (void)plan.Add(account, e);
}

Status CopyToArchive(Frame& frame, FolderPlan& plan, const store::EmailFolder& archive, const char* select_error) {
  for (auto& g : plan.Groups()) {
    log::Info(frame.Tag(), "Selecting folder ", g.folder.FullName);
    KEZ_CHECK(frame.Select(g.folder, select_error));
    log::Info(frame.Tag(), "Folder status ", g.uids.String());
    if (auto st = frame.Imap().UidCopy(g.uids, archive.FullName); !st) {
      log::Error(frame.Tag(), "Imap copy error ", st.error().message);
      return st;
    }
    if (auto st = frame.Imap().UidStore(g.uids, imap::StoreOp::Add, {"\\Deleted"}, true); !st) {
      log::Error(frame.Tag(), "Imap mark as deleted error ", st.error().message);
      return st;
    }
  }
  return Ok();
}

// The archived copies leave the store; the content their copies share stays.
Status DropArchived(const std::string& tag, FolderPlan& plan) {
  for (auto& g : plan.Groups()) {
    for (auto& e : g.emails) {
      log::Error(tag, "Deleting email ", e.Identifier);
      (void)store::DeleteKezEmailWithoutCommonData(e.Id);
      if (auto st = store::DeleteEmptyConversationFolders(e.ConversationID); !st) {
        log::Error(tag, "DeleteEmptyConversationFolder error", st.error().message);
        return st;
      }
    }
  }
  return Ok();
}

}  // namespace

Status ArchiveConversations(Context& ctx, const store::EmailAccount& account,
                            const std::vector<std::string>& identifiers) {
  const std::string tag = OperationTag("ArchiveConversations.Execute", account);
  log::Info(tag, JoinForLog(identifiers));
  Frame frame(ctx, account, tag);
  KEZ_CHECK(frame.Open());
  std::vector<std::vector<store::KezEmail>> found;
  for (const auto& id : identifiers) {
    auto rows = ConversationEmails(frame, id);
    if (!rows) return Fail(rows.error());
    log::Info(tag, "conversation", id, "has ", rows->size(), "emails");
    found.push_back(std::move(*rows));
  }
  auto archive = ArchiveFolder(tag, account.Id);
  if (!archive) return Fail(archive.error());
  FolderPlan plan;
  for (auto& rows : found) {
    for (auto& e : rows) Take(plan, account, e, *archive);
  }
  log::Info(tag, "total email to archive", plan.EmailCount());
  if (plan.Empty()) return Ok();
  KEZ_CHECK(CopyToArchive(frame, plan, *archive, "Imap seq error "));
  KEZ_CHECK(DropArchived(tag, plan));
  ScheduleReload(ctx, account.Id, plan.Groups().back().folder.FullName);
  return Ok();
}

Status ArchiveEmails(Context& ctx, const store::EmailAccount& account, const std::vector<std::string>& identifiers) {
  const std::string tag = OperationTag("ArchiveEmails.Execute", account);
  log::Info(tag, JoinForLog(identifiers));
  Frame frame(ctx, account, tag);
  KEZ_CHECK(frame.Open());
  auto archive = ArchiveFolder(tag, account.Id);
  if (!archive) return Fail(archive.error());
  FolderPlan plan;
  for (const auto& id : identifiers) {
    if (auto e = FindAccountEmail(account, id)) Take(plan, account, *e, *archive);
  }
  // Google's archive is the all-mail folder: only the inbox can be archived into it.
  if (store::ProviderKey(frame.Settings()) == store::providers::kGoogle) {
    for (auto& g : plan.Groups()) {
      if (g.folder.FolderType != accounts::kFolderInbox) {
        log::Error(tag, "Invalid folder error ");
        return Fail(ErrorKind::Invalid, kNotValidSourceFolder);
      }
    }
  }
  if (plan.Empty()) return Ok();
  KEZ_CHECK(CopyToArchive(frame, plan, *archive, "Imap folder selection error "));
  KEZ_CHECK(DropArchived(tag, plan));
  ScheduleReload(ctx, account.Id, plan.Groups().front().folder.FullName);
  return Ok();
}

Status EmptyTrashFolder(Context& ctx, const store::EmailAccount& account, const store::EmailFolder& folder,
                        const std::vector<std::string>& identifiers) {
  const std::string tag = OperationTag("EmptyTrashFolder.Execute", account);
  log::Info(tag, JoinForLog(identifiers));
  if (folder.FolderEmailAccountId != account.Id || folder.FullName.empty()) {
    return Fail(ErrorKind::Invalid, "the folder is not of this account");
  }
  Frame frame(ctx, account, tag);
  KEZ_CHECK(frame.Open());
  KEZ_CHECK(frame.Select(folder, "trashFolder selection error "));
  log::Info(folder.FullName, "status ", frame.Imap().Selected() ? frame.Imap().Selected()->messages : 0);
  // Read before the search: a copy the removal put in the trash locally (no UID until the trash
  // is read again) exists only once its message was copied there on the server, so every such
  // copy read now stands for a message the search finds and the expunge removes (all but a
  // prepared copy no server holds yet, which stays).
  auto rows = store::GetFolderEmails(store::GetCurrentKezUserId(), folder.Id);
  if (!rows) return Fail(rows.error());
  auto found = frame.Imap().UidSearch(imap::SearchCriteria());
  if (!found) return Fail(found.error());
  if (!found->empty()) {
    imap::SeqSet uids;
    for (uint32_t u : *found) uids.Add(u);
    if (auto st = frame.Imap().UidStore(uids, imap::StoreOp::Add, {"\\Deleted"}, true); !st) {
      log::Error(tag, "Imap mark as deleted error ", st.error().message);
      return st;
    }
    KEZ_CHECK(frame.Imap().ExpungeMarked(uids));
  }

  // Only what the server removed leaves the store: a message that arrived after the search is
  // still on the server and keeps its row.
  const std::set<uint32_t> removed(found->begin(), found->end());
  std::vector<store::KezEmail> gone, no_server_took;
  for (auto& e : *rows) {
    if (e.EmailAccountId != account.Id) continue;
    auto uid = ParseUid(e.UniqueIdentifier);
    // A service-held message's copy prepared here and not yet appended or reported, which the
    // user moved into the trash (only its row moved: no server held it to move), has no server
    // copy behind it, so emptying the trash on the server removed none: it stays, the import
    // appends it where it lies, and the next emptying takes it like any other. Gone now, the
    // import would prepare the message afresh in the inbox the user removed it from. One a server
    // refused is the user's to remove: it goes, remembered as removed. A copy waiting after a move
    // or a filing, or an outbox record, is what it was before.
    if (e.UniqueIdentifier.empty() && sync::HeldCopyRefused(e)) no_server_took.push_back(e);
    else if (e.UniqueIdentifier.empty() ? !sync::PreparedAndOnNoServer(e) : (uid && removed.count(*uid)))
      gone.push_back(e);
  }
  const std::string dir = store::GetEmailDir(account);
  if (!gone.empty()) {
    log::Info("len(kezEmails)", gone.size());
    for (auto& e : gone) DeleteSingleKezEmail(e, dir, false, ctx.hub);
  }
  Status kept = Ok();
  for (auto& e : no_server_took) {
    if (Status st = DeleteHeldMessageNoServerTook(e, dir, false, ctx.hub); !st) {
      log::Error(tag, "the held message changed meanwhile; it stays in the trash", e.Identifier, st.error().message);
      kept = st;
    }
  }
  return kept;
}

}  // namespace kez::mailbox
