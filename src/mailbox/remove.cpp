// Removing messages and conversations: deletion for good in trash, drafts and junk folders,
// a move to the trash elsewhere, and the local store following the server.
#include <set>

#include <nlohmann/json.hpp>

#include "accounts/folder_names.h"
#include "mailbox/operations.h"
#include "mailbox/removal.h"
#include "push/broadcasts.h"
#include "push/catalogue.h"
#include "store/conversation_list.h"
#include "store/email_group.h"
#include "store/folder_sync_state.h"
#include "store/kez_email_data.h"
#include "sync/body_store.h"
#include "sync/service_import.h"
#include "util/log.h"

namespace kez::mailbox {
namespace {

Status DeleteForGood(Frame& frame, const imap::SeqSet& uids) {
  log::Info(frame.Tag(), "Trash to direct delete");
  if (auto st = frame.Imap().UidStore(uids, imap::StoreOp::Add, {"\\Deleted"}, true); !st) {
    log::Error(frame.Tag(), "Imap mark as deleted error ", st.error().message);
    return st;
  }
  (void)frame.Imap().ExpungeMarked(uids);
  return Ok();
}

// `named` gets the UIDs the server gave the rows' copies in the trash, where it says (COPYUID).
Status MoveToTrash(Frame& frame, const imap::SeqSet& uids, const store::EmailFolder& trash,
                   const std::vector<store::KezEmail>& rows = {}, NamedCopies* named = nullptr) {
  imap::CopyUids copies;
  if (auto st = frame.Imap().UidCopy(uids, trash.FullName, &copies); !st) {
    log::Error(frame.Tag(), "Imap copy error ", st.error().message);
    return st;
  }
  if (named) NoteNamedCopies(rows, copies, *named);
  if (auto st = frame.Imap().UidStore(uids, imap::StoreOp::Add, {"\\Deleted"}, true); !st) {
    log::Error(frame.Tag(), "Imap mark as deleted error ", st.error().message);
    return st;
  }
  if (store::ForceExpunge(frame.Settings())) (void)frame.Imap().ExpungeMarked(uids);
  return Ok();
}

Result<store::EmailFolder> TrashFolder(const Frame& frame) {
  auto trash = store::GetEmailTrashFolder(frame.Account().Id);
  if (!trash || !*trash) {
    log::Error(frame.Tag(), kTrashFolderNotFound);
    return Fail(ErrorKind::NotFound, kTrashFolderNotFound);
  }
  return std::move(**trash);
}

bool DirectDeletable(const store::EmailFolder& f) { return accounts::IsDirectDeletable(f.FolderType); }

// What the row knows of its message, with what its content record keeps (none where it cannot
// be read: its Message-ID then tells alone), for telling its server copy.
mime::RowMessage RowMessageOf(const store::KezEmail& e) {
  auto record = store::GetKezEmailDataByMessageId(e.EmailAccountId, e.MessageId);
  return sync::RowMessageOf(e, record ? &*record : nullptr);
}

// Whether a removal by Message-ID takes only a copy flagged \Draft: the row named is a draft.
bool NamesADraft(const store::KezEmail& e, const store::EmailFolder& folder) {
  return e.IsDraft == 1 || folder.FolderType == accounts::kFolderDrafts;
}

// A row without a UID: the server may hold its copy already (one this program stored that no
// pass has seen yet), found in the row's folder by its Message-ID (its one copy there), and the
// row then goes with that copy. An outbox record that the folder does not hold is on this machine only: it goes from
// the store alone (a copy being stored meanwhile finds its record gone and takes itself back).
// Any other row waits for its UID. Returns the row with the UID when the server holds it.
Result<std::optional<store::KezEmail>> ServerCopyOf(Frame& frame, const store::KezEmail& e, bool& local_only) {
  local_only = false;
  auto folder = store::GetEmailFolderById(e.FolderId);
  if (folder && folder->FolderEmailAccountId == frame.Account().Id && !e.MessageId.empty() &&
      frame.Ctx().find_one_copy) {
    auto uid = KEZ_TRY(frame.Ctx().find_one_copy(frame.Imap(), folder->FullName, RowMessageOf(e),
                                                 NamesADraft(e, *folder)));
    if (uid) {
      store::KezEmail with_uid = e;
      with_uid.UniqueIdentifier = std::to_string(*uid);
      return std::optional<store::KezEmail>(std::move(with_uid));
    }
  }
  auto meta = store::GetKezEmailMetaByEmailId(e.Id);
  if (!meta && meta.error().kind != ErrorKind::NotFound) return Fail(meta.error());
  if (!meta) return Fail(ErrorKind::Invalid, kEmailUidNotSynced);
  local_only = true;
  return std::optional<store::KezEmail>();
}

// Whether the row is a service-held message that a server refused and that its folder on the
// server holds no copy of (none carries its Message-ID there): this machine's alone, the user's
// to remove from the store. A search that fails is returned: nothing is removed on a guess.
Result<bool> HeldAndOnNoServer(Frame& frame, const store::KezEmail& e) {
  if (!sync::HeldCopyRefused(e) || !frame.Ctx().find_copies) return false;
  auto folder = store::GetEmailFolderById(e.FolderId);
  if (!folder || folder->FolderEmailAccountId != frame.Account().Id || folder->FullName.empty()) return false;
  size_t carrying = 0;
  KEZ_TRY(frame.Ctx().find_copies(frame.Imap(), folder->FullName, RowMessageOf(e), &carrying));
  return carrying == 0;
}

// The messages of the identifiers grouped by folder, and the rows that are on this machine only
// (outbox rows and held messages no server took); a found message that must wait for its UID
// refuses the whole call before anything changes.
Result<FolderPlan> PlanMessages(Frame& frame, const std::vector<std::string>& identifiers,
                                std::vector<store::KezEmail>& local_only) {
  FolderPlan plan;
  for (const auto& id : identifiers) {
    auto e = FindAccountEmail(frame.Account(), id);
    if (!e) {
      log::Error(frame.Tag(), "Could not find the email in the db", id);
      continue;
    }
    if (e->UniqueIdentifier.empty()) {
      if (KEZ_TRY(HeldAndOnNoServer(frame, *e))) {
        local_only.push_back(*e);
        continue;
      }
      bool local = false;
      auto held = KEZ_TRY(ServerCopyOf(frame, *e, local));
      if (local) {
        local_only.push_back(*e);
        continue;
      }
      e = std::move(*held);
    }
    (void)plan.Add(frame.Account(), *e);
  }
  return plan;
}

// Rows that no server holds a copy of (outbox rows, held messages no server took): removed from
// the store alone. The number removed.
size_t DeleteLocalOutboxRows(Context& ctx, const store::EmailAccount& account, const std::string& tag,
                             const std::vector<store::KezEmail>& rows) {
  const std::string dir = store::GetEmailDir(account);
  size_t removed = 0;
  for (const auto& e : rows) {
    // Filed meanwhile by its copy (which the server now holds): it is a row of the server's.
    auto meta = store::GetKezEmailMetaByEmailId(e.Id);
    if (!meta && meta.error().kind == ErrorKind::NotFound && !e.KezMessageId.empty()) {
      // Judged again as it goes: appended or moved on the server meanwhile, it stays.
      if (Status st = DeleteHeldMessageNoServerTook(e, dir, true, ctx.hub); !st) {
        log::Error(tag, "the held message changed meanwhile; it stays", e.Identifier, st.error().message);
      } else {
        ++removed;
      }
      continue;
    }
    auto now = store::GetKezEmailById(e.Id);
    if (!meta || !now || !now->UniqueIdentifier.empty() || now->FolderId != e.FolderId) {
      log::Error(tag, "the outbox message changed meanwhile; it stays", e.Identifier);
      continue;
    }
    log::Info(tag, "Deleting the outbox message that is on no server yet, local identifier", e.Identifier);
    DeleteSingleKezEmail(e, dir, true, ctx.hub);
    (void)store::DeleteEmptyConversationFolders(e.ConversationID);
    ++removed;
  }
  return removed;
}

// RemoveEmails (the rows turn into the copies in the trash) and RemoveEncryptedEmails (every
// row leaves the store) share everything else.
Result<std::vector<std::string>> RemoveMessages(Context& ctx, const store::EmailAccount& account,
                                                const std::vector<std::string>& identifiers, bool keep_trash_copy,
                                                const std::string& tag) {
  log::Info(tag, JoinForLog(identifiers));
  Frame frame(ctx, account, tag);
  // Rows that go to the trash move like any other move: held against other moves and against
  // the reconciliation of their folder, which would otherwise take the row the trash now holds
  // for one the server no longer has in the source.
  RowClaims::Held held = ClaimRows(frame, identifiers, false);
  if (Status opened = frame.Open(); !opened) {
    // The server cannot be reached: outbox messages it holds no copy of yet are this machine's
    // alone, and the user may still remove them (a copy stored later finds its record gone and
    // takes itself back). The others wait for the server.
    std::vector<store::KezEmail> local;
    bool others = false;
    for (const auto& id : identifiers) {
      auto e = FindAccountEmail(account, id);
      if (!e) continue;
      if (e->UniqueIdentifier.empty() && store::GetKezEmailMetaByEmailId(e->Id)) {
        local.push_back(*e);
      } else {
        others = true;
      }
    }
    (void)DeleteLocalOutboxRows(ctx, account, tag, local);
    if (others || local.empty()) return Fail(opened.error());
    return std::vector<std::string>{};
  }
  std::vector<store::KezEmail> local_only;
  auto plan = PlanMessages(frame, identifiers, local_only);
  if (!plan) return Fail(plan.error());
  const size_t removed_here = DeleteLocalOutboxRows(ctx, account, tag, local_only);
  if (plan->Empty()) {
    if (local_only.empty()) log::Error(tag, "No email found to delete.");
    // Every row named changed meanwhile and stays: nothing was removed.
    else if (removed_here == 0) return Fail(ErrorKind::Invalid, kEmailUidNotSynced);
    return std::vector<std::string>{};
  }
  bool needs_trash = keep_trash_copy;
  for (auto& g : plan->Groups()) needs_trash = needs_trash || !DirectDeletable(g.folder);
  std::optional<store::EmailFolder> trash;
  if (needs_trash) trash = KEZ_TRY(TrashFolder(frame));

  std::string reload;
  NamedCopies named;
  for (auto& g : plan->Groups()) {
    log::Info("Requesting Folder selection ", g.folder.FullName);
    KEZ_CHECK(frame.Select(g.folder, "Imap folder selection error "));
    if (DirectDeletable(g.folder)) {
      KEZ_CHECK(DeleteForGood(frame, g.uids));
      reload = g.folder.FullName;
    } else {
      log::Info(tag, "Moving to trash folder.");
      log::Info("trashFolderFullName", trash->FullName);
      KEZ_CHECK(MoveToTrash(frame, g.uids, *trash, g.emails, &named));
      reload = trash->FullName;
    }
  }

  const std::string dir = store::GetEmailDir(account);
  std::vector<std::string> in_trash;
  std::set<int64_t> conversations;
  std::set<std::string> taken;
  for (auto& g : plan->Groups()) {
    for (auto& e : g.emails) taken.insert(e.Identifier);
  }
  for (auto& g : plan->Groups()) {
    const bool for_good = DirectDeletable(g.folder);
    for (auto& e : g.emails) {
      log::Info(tag, "Deleting email from ", g.folder.FullName, "local identifier", e.Identifier, "MessageId",
                e.MessageId, "uid", e.UniqueIdentifier);
      if (!keep_trash_copy) {
        DeleteSingleKezEmail(e, dir, true, ctx.hub);
        continue;
      }
      if (auto siblings = store::GetKezEmailSiblings(e); !siblings) {
        log::Error(tag, "GetKezEmailSiblings error", siblings.error().message);
      } else {
        log::Info("len(emailSiblings)", siblings->size());
        // A sibling that is itself being removed keeps its own fate. One beside it in the folder
        // under a UID of its own is another server copy (the message delivered twice), which the
        // server keeps: only the plan's UIDs went, and its row stays for the user to act on.
        for (const auto& s : *siblings) {
          if (taken.count(s.Identifier)) continue;
          if (s.FolderId == e.FolderId && !s.UniqueIdentifier.empty() && s.UniqueIdentifier != e.UniqueIdentifier)
            continue;
          DeleteSingleKezEmail(s, dir, true, ctx.hub);
        }
      }
      if (for_good) {
        DeleteSingleKezEmail(e, dir, true, ctx.hub);
      } else {
        store::KezEmail moved = e;
        if (auto st = MoveRowAsNamed(moved, *trash, named); !st) {
          log::Error(tag, "CloneEmailToNewFolder error", st.error().message);
          return Fail(st.error());
        }
        // The row now lies in the trash under a new identifier: the old one is gone.
        push::PublishEvent(ctx.hub, push::kEmailRemove, nlohmann::json(e.Identifier));
        in_trash.push_back(moved.Identifier);
      }
      if (auto st = store::DeleteEmptyConversationFolders(e.ConversationID); !st) {
        log::Error(tag, "DeleteEmptyConversationFolder error", st.error().message);
        return Fail(st.error());
      }
      if (e.ConversationID > 0) conversations.insert(e.ConversationID);
    }
    if (keep_trash_copy) {
      if (auto st = store::DecreaseEmailFolderMailCount(g.folder.Id, static_cast<uint32_t>(g.emails.size())); !st) {
        log::Error(tag, "email folder update db error", st.error().message);
      }
    }
  }
  if (account.ConversationViewEnabled) {
    for (int64_t c : conversations) push::BroadcastEmailConversationStatusNotification(ctx.hub, c);
  }
  ScheduleReload(ctx, account.Id, reload);
  return in_trash;
}

}  // namespace

Result<std::vector<std::string>> RemoveEmails(Context& ctx, const store::EmailAccount& account,
                                              const std::vector<std::string>& identifiers) {
  return RemoveMessages(ctx, account, identifiers, true, OperationTag("RemoveEmails.Execute", account));
}

Status RemoveEncryptedEmails(Context& ctx, const store::EmailAccount& account,
                             const std::vector<std::string>& identifiers) {
  auto r = RemoveMessages(ctx, account, identifiers, false, OperationTag("RemoveEncryptedEmails.Execute", account));
  if (!r) return Fail(r.error());
  return Ok();
}

Status RemoveConversations(Context& ctx, const store::EmailAccount& account, const std::string& folder_identifier,
                           const std::vector<std::string>& identifiers) {
  const std::string tag = OperationTag("RemoveConversations.Execute", account);
  log::Info(tag);
  Frame frame(ctx, account, tag);
  RowClaims::Held held = ClaimRows(frame, identifiers, true);
  KEZ_CHECK(frame.Open());
  auto current = store::GetEmailFolderByIdentifier(folder_identifier, account.Id, account.EmailAccountKezUserId);
  std::optional<int64_t> only_folder;
  if (current && current->FolderType == accounts::kFolderTrash) only_folder = current->Id;

  FolderPlan plan;
  std::vector<store::KezEmail> no_server;
  size_t named = 0;
  for (const auto& id : identifiers) {
    auto rows = ConversationEmails(frame, id, only_folder);
    if (!rows) return Fail(rows.error());
    named += rows->size();
    for (const auto& e : *rows) {
      // A held message no server took goes from the store alone. Other copies without a UID are
      // not on the server yet, or wait for theirs: they stay as they are.
      if (e.UniqueIdentifier.empty()) {
        if (KEZ_TRY(HeldAndOnNoServer(frame, e))) no_server.push_back(e);
        continue;
      }
      (void)plan.Add(account, e);
    }
  }
  log::Info(tag, "total email to remove", plan.EmailCount(), "held messages no server took", no_server.size());
  auto trash = TrashFolder(frame);
  if (!trash) return Fail(trash.error());

  const std::string dir = store::GetEmailDir(account);
  std::set<int64_t> moved_conversations;
  for (auto& g : plan.Groups()) {
    log::Info(tag, "Selecting folder ", g.folder.FullName);
    KEZ_CHECK(frame.Select(g.folder, "Imap folder selection error "));
    if (DirectDeletable(g.folder)) {
      KEZ_CHECK(DeleteForGood(frame, g.uids));
      for (auto& e : g.emails) DeleteSingleKezEmail(e, dir, true, ctx.hub);
      continue;
    }
    log::Info(tag, "Moving to trash folder.");
    NamedCopies named;
    KEZ_CHECK(MoveToTrash(frame, g.uids, *trash, g.emails, &named));
    for (auto& e : g.emails) {
      store::KezEmail moved = e;
      if (auto st = MoveRowAsNamed(moved, *trash, named); !st) {
        log::Error(tag, "CloneEmailToNewFolder error", st.error().message);
        return Fail(st.error());
      }
      push::PublishEvent(ctx.hub, push::kEmailRemove, nlohmann::json(e.Identifier));
      if (auto st = store::DeleteEmptyConversationFolders(e.ConversationID); !st) {
        log::Error(tag, "DeleteEmptyConversationFolder error", st.error().message);
        return Fail(st.error());
      }
      if (e.ConversationID > 0) moved_conversations.insert(e.ConversationID);
    }
  }
  const size_t removed_here = DeleteLocalOutboxRows(ctx, account, tag, no_server);
  // The conversations whose copies went to the trash now show in other folders.
  for (int64_t c : moved_conversations) push::BroadcastEmailConversationStatusNotification(ctx.hub, c);
  ScheduleReload(ctx, account.Id, trash->FullName);
  // Copies named, none removed: each waits for its UID (or changed meanwhile) and stays.
  if (named > 0 && plan.EmailCount() == 0 && removed_here == 0) return Fail(ErrorKind::Invalid, kEmailUidNotSynced);
  return Ok();
}

Status RemoveEmail(Context& ctx, const store::EmailAccount& account, const store::KezEmail& email,
                   uint32_t read_under) {
  const std::string tag = OperationTag("RemoveEmail.Execute", account);
  log::Info(tag, email.Id);
  if (email.EmailAccountId != account.Id) return Fail(ErrorKind::Invalid, "the message is not of this account");
  const std::string dir = store::GetEmailDir(account);
  if (email.UniqueIdentifier.empty()) {
    DeleteSingleKezEmail(email, dir, true, ctx.hub);
    return Ok();
  }
  auto uid = ParseUid(email.UniqueIdentifier);
  if (!uid) return Fail(ErrorKind::Invalid, "malformed UID " + email.UniqueIdentifier);
  Frame frame(ctx, account, tag);
  KEZ_CHECK(frame.Open());
  auto folder = store::GetEmailFolderById(email.FolderId);
  if (!folder || folder->FolderEmailAccountId != account.Id) {
    // Without the folder's own name no command may address the UID.
    log::Error(tag, "email folder not found", email.FolderId);
    return Fail(ErrorKind::NotFound, "email folder not found");
  }
  // A Message-ID made up for a message that carried none is found on no server copy.
  const bool carried_id = !email.MessageId.empty() && !sync::IsMadeUpMessageId(email.MessageId);
  // The message by the Message-ID it carries, in the folder as the server lists it now: only its
  // one live copy (a draft, where a draft is named). Several copies (another client's later
  // version of a draft keeps the Message-ID) leave every one of them where it is.
  auto find_again = [&](const char* why) -> Result<std::optional<uint32_t>> {
    if (!carried_id || !ctx.find_one_copy) return std::optional<uint32_t>();
    auto found = ctx.find_one_copy(frame.Imap(), folder->FullName, RowMessageOf(email), NamesADraft(email, *folder));
    if (!found) {
      log::Warning(tag, folder->FullName, why, email.MessageId, "not removed:", found.error().message);
    } else if (*found) {
      log::Info(tag, folder->FullName, why, email.MessageId, "found again at UID", **found);
    }
    return found;
  };
  uint32_t target = 0;
  bool found_now = false;
  if (Status selected = frame.Select(*folder, "Imap folder selection error "); !selected) {
    // Renumbered: the stored UID names nothing now. Without a Message-ID of its own the message
    // is left to the folder's next pass.
    if (selected.error().message != kFolderRenumbered) return selected;
    auto found = KEZ_TRY(find_again("renumbered:"));
    if (!found) return selected;
    target = *found;
  } else if (auto now = store::GetKezEmailById(email.Id);
             !now || now->FolderId != email.FolderId || now->UniqueIdentifier != email.UniqueIdentifier) {
    // The numbering checked is the one the folder's last pass kept, and a pass may have taken the
    // server's new one after the row was read: it dropped the row and may have stored another
    // message under the row's UID. The UID names nothing of the row's now.
    if (now && now->FolderId != email.FolderId) {
      // A move took the row, and its server copy, elsewhere meanwhile: what its former folder holds
      // under the Message-ID now (a copy left there) is not what was named, nor is the moved row.
      log::Warning(tag, "the row of UID", *uid, "left", folder->FullName, "since it was read; left alone");
      return Fail(ErrorKind::NotFound, kUidNamesAnother);
    }
    // A row gone proves no renumbering: the reconciliation drops the row of a message another
    // client expunged, and that client's later version of a draft carries the same Message-ID.
    // Only a numbering the folder's pass took since the row was read sends the search elsewhere.
    auto state = store::GetFolderSyncState(folder->Id);
    if (!state) return Fail(state.error());
    if (!store::RenumberedSince(read_under, state->UidValidity)) {
      log::Warning(tag, "the row of UID", *uid, "in", folder->FullName, "changed since it was read, and the folder "
                   "was not renumbered since (or the numbering it was read under is not known); left alone");
      return Fail(ErrorKind::NotFound, kUidNamesAnother);
    }
    auto found = KEZ_TRY(find_again("renumbered since the row was read:"));
    if (!found) {
      log::Warning(tag, "the row of UID", *uid, "in", folder->FullName, "changed since it was read; left alone");
      return Fail(ErrorKind::NotFound, kUidNamesAnother);
    }
    target = *found;
    found_now = true;
  } else {
    log::Info(tag, "emailFolder.Name", folder->Name);
    // Asked for from a remembered row (a replaced draft's removal tried again once its server was
    // back). The UID was read under the folder's UIDVALIDITY of now, so it names this message or
    // none; the Message-ID the message carries is checked too, for a row that a pass has not
    // caught up with. Otherwise the folder's next pass finds the message by what the server
    // lists then.
    if (carried_id && !KEZ_TRY(frame.UidNamesMessage(*uid, RowMessageOf(email)))) {
      log::Warning(tag, "UID", *uid, "of", folder->FullName, "no longer holds", email.MessageId,
                   "; left to the folder's next pass");
      ScheduleReload(ctx, account.Id, folder->FullName);
      return Fail(ErrorKind::NotFound, kUidNamesAnother);
    }
    target = *uid;
  }
  imap::SeqSet uids{target};
  if (DirectDeletable(*folder)) {
    KEZ_CHECK(DeleteForGood(frame, uids));
  } else {
    auto trash = KEZ_TRY(TrashFolder(frame));
    KEZ_CHECK(MoveToTrash(frame, uids, trash));
  }
  DeleteSingleKezEmail(email, dir, true, ctx.hub);
  if (found_now) {
    // Found under the numbering the folder's rows now have: the row a pass stored for it goes too.
    auto holder = store::GetKezEmailByUquieuId(account.Id, std::to_string(target), folder->Id);
    if (holder && holder->MessageId == email.MessageId) DeleteSingleKezEmail(*holder, dir, true, ctx.hub);
  }
  return Ok();
}

}  // namespace kez::mailbox
