// Moving messages and conversations to another folder (also reporting spam and not spam): a
// copy in the target and \Deleted in each source folder on the server, then the store.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "mailbox/operations.h"
#include "push/catalogue.h"
#include "store/conversation_list.h"
#include "store/email_group.h"
#include "store/folder_sync_state.h"
#include "store/kez_email_data.h"
#include "sync/body_store.h"
#include "util/log.h"

namespace kez::mailbox {
namespace {

Status CheckTarget(const store::EmailAccount& account, const store::EmailFolder& target) {
  if (target.Id <= 0 || target.FolderEmailAccountId != account.Id || target.FullName.empty()) {
    return Fail(ErrorKind::Invalid, "the target folder is not of this account");
  }
  return Ok();
}

// Moves each group's messages into the target: UID MOVE where the server offers it, so the
// message is never held twice, not even when the program stops halfway; otherwise UID COPY and
// \Deleted in the source, leaving out copies already flagged \Deleted (moved by a request just
// before this one), which would otherwise be copied a second time. `named` gets the UIDs the
// server gave the copies in the target, where it says.
Status MoveOnServer(Frame& frame, FolderPlan& plan, const store::EmailFolder& target, const char* copy_error,
                    const char* store_error, NamedCopies& named) {
  auto offers_move = frame.Imap().Supports("MOVE");
  const bool move = offers_move && *offers_move;
  for (auto& g : plan.Groups()) {
    log::Info(frame.Tag(), "Selecting folder ", g.folder.FullName);
    KEZ_CHECK(FolderPlan::SelectFor(frame, g, "Imap folder selection error "));
    imap::CopyUids copies;
    if (move) {
      if (auto st = frame.Imap().UidMove(g.uids, target.FullName, &copies); !st) {
        log::Error(frame.Tag(), copy_error, st.error().message);
        return st;
      }
      NoteNamedCopies(g.emails, copies, named);
      continue;
    }
    auto live = frame.Imap().UidSearch(imap::SearchCriteria().Uid(g.uids).NotDeleted());
    if (!live) {
      log::Error(frame.Tag(), copy_error, live.error().message);
      return Fail(live.error());
    }
    if (live->empty()) continue;
    imap::SeqSet uids;
    for (uint32_t uid : *live) uids.Add(uid);
    if (auto st = frame.Imap().UidCopy(uids, target.FullName, &copies); !st) {
      log::Error(frame.Tag(), copy_error, st.error().message);
      return st;
    }
    NoteNamedCopies(g.emails, copies, named);
    if (auto st = frame.Imap().UidStore(uids, imap::StoreOp::Add, {"\\Deleted"}, true); !st) {
      log::Error(frame.Tag(), store_error, st.error().message);
      return st;
    }
  }
  return Ok();
}

// A moved copy that waits in its folder for the download to give it its new UID, as the server
// holds it now: found among the folder's messages not marked deleted as the one that is its
// message (mime::IsRowsMessage, with what its record knows; the newest when several are), with the
// UIDVALIDITY it was found under. Found so, a folder the server renumbered since its last pass is
// no reason to skip it: no stored UID is used. None for an outbox record or a copy the server does
// not hold: those move in the store alone. A copy whose Message-ID was made up (its message
// carries none), or whose Message-ID only other messages carry there, cannot be told: the move is
// refused, and the folder read again, where its pass lists the message under its UID. A select or
// search that fails fails the move, which would otherwise answer success while the server keeps
// the message where it was.
struct FoundCopy {
  uint32_t uid = 0;
  uint32_t uid_validity = 0;
};
Result<std::optional<FoundCopy>> WaitingCopyUid(Frame& frame, const store::EmailAccount& account,
                                                const store::KezEmail& e) {
  if (e.IsLocal || e.MessageId.empty()) return std::nullopt;
  auto meta = store::GetKezEmailMetaByEmailId(e.Id);
  if (meta) return std::nullopt;
  if (meta.error().kind != ErrorKind::NotFound) return Fail(meta.error());
  auto folder = store::GetEmailFolderById(e.FolderId);
  if (!folder || folder->FolderEmailAccountId != account.Id) return std::nullopt;
  if (sync::IsMadeUpMessageId(e.MessageId)) {
    log::Error(frame.Tag(), "waiting copy without a Message-ID of its own cannot be found", e.Identifier);
    ScheduleReload(frame.Ctx(), account.Id, folder->FullName);
    return Fail(ErrorKind::Invalid, kCopyNotSeenYet);
  }
  if (!frame.Ctx().find_copies) return Fail(ErrorKind::Invalid, "the search for a message's server copies is not bound");
  auto record = store::GetKezEmailDataByMessageId(account.Id, e.MessageId);
  if (!record && record.error().kind != ErrorKind::NotFound) return Fail(record.error());
  size_t carrying = 0;
  auto found = frame.Ctx().find_copies(frame.Imap(), folder->FullName,
                                       sync::RowMessageOf(e, record ? &*record : nullptr), &carrying);
  if (!found) {
    log::Error(frame.Tag(), "search of the waiting copy failed", e.Identifier, found.error().message);
    return Fail(found.error());
  }
  auto selected = frame.Imap().Selected();
  if (found->empty() && carrying > 0) {
    log::Error(frame.Tag(), "the messages of", folder->FullName, "that carry the Message-ID of the waiting copy",
               e.Identifier, "are not its message; the folder is read again");
    ScheduleReload(frame.Ctx(), account.Id, folder->FullName);
    return Fail(ErrorKind::Invalid, kCopyNotSeenYet);
  }
  if (found->empty() || !selected) return std::nullopt;
  return FoundCopy{*std::max_element(found->begin(), found->end()), selected->uid_validity};
}

// Moves the row in the store; only a move that was stored is announced.
bool MoveRow(Context& ctx, const std::string& tag, const store::KezEmail& row, const store::EmailFolder& target,
             store::MovedBy by, bool push_removal, bool push_email, const NamedCopies* named = nullptr) {
  store::KezEmail moved = row;
  if (auto st = named ? MoveRowAsNamed(moved, target, *named) : store::CloneEmailToNewFolder(moved, target, by); !st) {
    log::Error(tag, "CloneEmailToNewFolder error", row.Identifier, st.error().message);
    return false;
  }
  if (push_removal) push::PublishEvent(ctx.hub, push::kEmailRemove, nlohmann::json(row.Identifier));
  if (push_email && ctx.broadcast_single_email) ctx.broadcast_single_email(moved.Id);
  return true;
}

// A row without a UID: a moved copy still waiting for its UID whose server copy was found goes
// into the plan under that UID (the server copy moves along, or the server would keep the
// message where the store no longer has it); the others (outbox records, copies the server does
// not hold) move in the store alone. False for the latter; an error when the server could not
// be asked.
Result<bool> PlanWaitingCopy(Frame& frame, const store::EmailAccount& account, const store::KezEmail& e,
                             FolderPlan& plan) {
  auto copy = KEZ_TRY(WaitingCopyUid(frame, account, e));
  if (!copy) return false;
  store::KezEmail found = e;
  found.UniqueIdentifier = std::to_string(copy->uid);
  return plan.Add(account, found, copy->uid_validity);
}

// How the moved rows are announced: the identifier each leaves, the row as it now lies.
struct Announce {
  bool removal = true;
  bool email = true;
};

// Moves the plan's messages into the target on the server, then the rows in the store: each of
// the plan's under the UID the server named for its copy there, or waiting for one as the
// server's move left it; `local_only` (no server copy exists) in the store alone. Nothing moves in
// the store when the server step fails. A conversation that left a folder whole is no longer
// listed there: its line would find no copy, and the folder's page would come out short of lines.
Status MoveRows(Frame& frame, FolderPlan& plan, const std::vector<store::KezEmail>& local_only,
                const store::EmailFolder& target, const char* copy_error, const char* store_error, Announce announce) {
  NamedCopies named;
  KEZ_CHECK(MoveOnServer(frame, plan, target, copy_error, store_error, named));
  const std::string& tag = frame.Tag();
  std::set<int64_t> conversations;
  for (auto& g : plan.Groups()) {
    for (auto& e : g.emails) {
      log::Error(tag, "Moving email ", e.Subject, "to", target.Identifier);
      if (MoveRow(frame.Ctx(), tag, e, target, store::MovedBy::Server, announce.removal, announce.email, &named))
        conversations.insert(e.ConversationID);
    }
  }
  for (auto& e : local_only) {
    log::Error(tag, "Moving email ", e.Subject, "to", target.Identifier);
    if (MoveRow(frame.Ctx(), tag, e, target, store::MovedBy::StoreAlone, announce.removal, announce.email))
      conversations.insert(e.ConversationID);
  }
  for (int64_t conversation : conversations) {
    if (conversation <= 0) continue;
    if (auto st = store::DeleteEmptyConversationFolders(conversation); !st)
      log::Error(tag, "DeleteEmptyConversationFolder error", st.error().message);
  }
  return Ok();
}

}  // namespace

Status MoveEmails(Context& ctx, const store::EmailAccount& account, const std::vector<std::string>& identifiers,
                  const store::EmailFolder& source, const store::EmailFolder& target) {
  const std::string tag = OperationTag("MoveEmail.Execute", account);
  log::Info(tag, JoinForLog(identifiers), source.FullName, target.FullName);
  KEZ_CHECK(CheckTarget(account, target));
  Frame frame(ctx, account, tag);
  RowClaims::Held held = ClaimRows(frame, identifiers, false);
  KEZ_CHECK(frame.Open());

  FolderPlan plan;
  std::vector<store::KezEmail> local_only;
  std::map<std::string, bool> seen;
  std::string reload;
  for (const auto& id : identifiers) {
    auto e = FindAccountEmail(account, id);
    if (!e || seen.count(e->Identifier)) continue;
    seen[e->Identifier] = true;
    if (e->UniqueIdentifier.empty()) {
      if (KEZ_TRY(PlanWaitingCopy(frame, account, *e, plan))) {
        if (reload.empty()) reload = plan.Groups().back().folder.FullName;
        continue;
      }
      local_only.push_back(*e);
      if (reload.empty()) {
        if (auto f = store::GetEmailFolderById(e->FolderId); f && f->FolderEmailAccountId == account.Id) reload = f->FullName;
      }
    } else if (plan.Add(account, *e) && reload.empty()) {
      reload = plan.Groups().back().folder.FullName;
      for (auto& g : plan.Groups()) {
        if (g.folder.Id == e->FolderId) reload = g.folder.FullName;
      }
    }
  }
  if (plan.Empty() && local_only.empty()) return Ok();
  KEZ_CHECK(MoveRows(frame, plan, local_only, target, "Imap copy error ", "Imap mark as deleted error ", {}));
  if (!reload.empty()) ScheduleReload(ctx, account.Id, reload);
  return Ok();
}

Status MoveConversations(Context& ctx, const store::EmailAccount& account, const std::vector<std::string>& identifiers,
                         const store::EmailFolder& source, const store::EmailFolder& target) {
  const std::string tag = OperationTag("MoveConversations.Execute", account);
  log::Info(tag, "started", JoinForLog(identifiers), source.FullName, target.FullName);
  KEZ_CHECK(CheckTarget(account, target));
  Frame frame(ctx, account, tag);
  RowClaims::Held held = ClaimRows(frame, identifiers, true);
  KEZ_CHECK(frame.Open());

  // Every conversation is resolved before anything changes: an unknown one changes nothing.
  std::vector<std::pair<int64_t, std::vector<store::KezEmail>>> conversations;
  for (const auto& id : identifiers) {
    auto rows = ConversationEmails(frame, id);
    if (!rows) return Fail(rows.error());
    log::Info(tag, "conversation", id, "has ", rows->size(), "emails");
    int64_t conversation_id = rows->empty() ? 0 : rows->front().ConversationID;
    conversations.emplace_back(conversation_id, std::move(*rows));
  }

  FolderPlan plan;
  std::vector<store::KezEmail> local_only;
  for (auto& [conversation_id, rows] : conversations) {
    for (const auto& e : rows) {
      if (!e.UniqueIdentifier.empty()) {
        (void)plan.Add(account, e);
        continue;
      }
      if (!KEZ_TRY(PlanWaitingCopy(frame, account, e, plan))) local_only.push_back(e);
    }
  }
  log::Info(tag, "total email to move", plan.EmailCount());
  // With conversations shown, the conversations' lines announce the moves.
  KEZ_CHECK(MoveRows(frame, plan, local_only, target, "Imap move email error ", "Imap remove emails error ",
                     {.removal = false, .email = !account.ConversationViewEnabled}));
  if (account.ConversationViewEnabled && ctx.broadcast_single_conversation) {
    for (auto& [conversation_id, rows] : conversations) {
      if (conversation_id > 0) ctx.broadcast_single_conversation(conversation_id, target.Id);
    }
  }
  if (source.FolderEmailAccountId == account.Id && !source.FullName.empty()) {
    ScheduleReload(ctx, account.Id, source.FullName);
  }
  return Ok();
}

}  // namespace kez::mailbox
