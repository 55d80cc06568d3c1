// The mailbox operation frame, the per-folder grouping of rows and the delayed folder reloads.
#include "mailbox/operation_frame.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "mime/incoming.h"
#include "mime/mail_helpers.h"
#include "push/catalogue.h"
#include "store/email_group.h"
#include "store/folder_sync_state.h"
#include "store/kez_email_conversation.h"
#include "store/oauth_access_token.h"
#include "util/log.h"

namespace kez::mailbox {

// `thread_` is declared last in the class, so the mutex, the queue and the lanes are already
// constructed when the new thread enters Run and uses them. A member that Run needs has to stay
// declared above it.
DelayedTasks::DelayedTasks() : thread_([this](std::stop_token st) { Run(st); }) {}

DelayedTasks::~DelayedTasks() { Stop(); }

bool DelayedTasks::Schedule(const std::string& key, std::chrono::milliseconds delay, std::function<void()> task,
                           int64_t lane) {
  std::lock_guard lk(mu_);
  // The entry already waiting keeps its own due time, so later changes do not push it back: with a
  // 5 s delay, changes at 0 s and 3 s give one run at about 5 s.
  if (stopped_ || waiting_.count(key)) return false;
  waiting_.emplace(key, Entry{std::chrono::steady_clock::now() + delay, std::move(task), lane});
  // Run compares this count to tell a new entry from a wakeup without cause while it sleeps
  // towards a due time.
  ++scheduled_;
  cv_.notify_all();
  return true;
}

size_t DelayedTasks::Pending() {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

size_t DelayedTasks::Lanes() { return lanes_.Keys(); }

void DelayedTasks::Stop() {
  // What waits is taken out under the lock and let go after it: a task's captures may own
  // things whose release must not run under it.
  std::map<std::string, Entry> dropped;
  {
    // The flag is set under the same lock that empties the queue, so no Schedule call can add an
    // entry between the two steps that would then never run.
    std::lock_guard lk(mu_);
    stopped_ = true;
    dropped.swap(waiting_);
  }
  lanes_.Close();
  thread_.request_stop();
  cv_.notify_all();
  // A thread cannot join itself, so a Stop reached from the scheduler thread skips the join. The
  // joinable test lets Stop be called again, as the destructor does after an explicit Stop.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // No new lane starts once closed; the lanes' threads end after the task they run now.
  lane_threads_.JoinAll();
}

// The lock is held throughout, except inside the waits and while a due task is handed to its lane.
// Tasks do not run on this thread, so a slow one does not delay the due times of the others.
void DelayedTasks::Run(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (waiting_.empty()) {
      // This wait also returns on a stop request, with the map possibly still empty. Going round
      // the loop tests both again before `begin()` is dereferenced.
      cv_.wait(lk, st, [&] { return !waiting_.empty(); });
      continue;
    }
    // The map is ordered by key, not by time, so the earliest entry has to be searched for. Among
    // equal due times the first key wins.
    auto next = waiting_.begin();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->second.due < next->second.due) next = it;
    }
    // The due time is copied because the wait below releases the lock: Stop may take the entry out
    // and destroy it meanwhile, which would leave a reference into it dangling.
    const auto due = next->second.due;
    if (std::chrono::steady_clock::now() < due) {
      // A new key may fall due earlier: it ends the wait, and the loop looks again.
      const uint64_t seen = scheduled_;
      cv_.wait_until(lk, st, due, [&] { return scheduled_ != seen; });
      continue;
    }
    // The key is free again before the task runs: a change during a reload gets its own.
    Entry entry = std::move(next->second);
    waiting_.erase(next);
    // The lane's thread starts outside the lock: the lock is not held while threads come and go.
    lk.unlock();
    (void)lanes_.Run(entry.lane, 1, std::move(entry.task));
    // The loop reads `waiting_` again at its top, so the lock must be back before the next round.
    lk.lock();
  }
}

// This runs some time after the change that asked for it, so it is given only the account id and
// folder name and reads the account, folder and settings afresh. An account disabled in the
// meantime no longer matches the filter and nothing is synchronised.
void ReloadEmailbox(Context& ctx, int64_t account_id, const std::string& full_name) {
  log::Info("ReloadEmailbox", account_id, full_name);
  const int user = store::GetCurrentKezUserId();
  db::ListQuery aq;
  aq.filter = {{"EmailAccountKezUserId", db::V(std::to_string(user))},
               {"EmailAccountEnabled", db::V(std::string("1"))},
               {"Id", db::V(std::to_string(account_id))}};
  aq.limit = 1;
  auto accounts = store::GetAllEmailAccount(aq);
  if (!accounts || accounts->size() != 1) return;
  const store::EmailAccount& account = accounts->front();

  db::ListQuery fq;
  fq.filter = {{"FullName", db::V(full_name)},
               {"FolderEmailAccountId", db::V(account.Id)},
               {"KezUserId", db::V(user)}};
  fq.limit = 1;
  auto folders = store::GetAllEmailFolder(fq);
  if (!folders || folders->empty()) return;

  auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
  if (!settings) return;
  if (settings->IsAuthenticated == 1) {
    log::Info("Reloading ", full_name);
    // `sync_folder` has no default in Context, unlike `borrow`, and calling an empty std::function
    // would throw.
    if (!ctx.sync_folder) {
      log::Error("ReloadEmailbox", "no folder synchronisation bound");
      return;
    }
    (void)ctx.sync_folder(account, *settings, folders->front());
    // Returning here whatever the synchronisation gave keeps the authentication event for settings
    // that are not authenticated; a failed synchronisation does not raise it.
    return;
  }
  push::PublishEvent(ctx.hub, push::kEmailAuthenticationFailed,
                     push::Dictionary({{"success", false},
                                       {"email_account_id", account.Id},
                                       {"email_address", account.EmailAccountEmail},
                                       {"use_oauth", false}}));
}

void ScheduleReload(Context& ctx, int64_t account_id, const std::string& full_name) {
  // Account 7 and folder INBOX give "reload:7:INBOX". The account id is part of the key because
  // folders of the same name exist in several accounts and must not absorb each other's reloads.
  const std::string key = "reload:" + std::to_string(account_id) + ":" + full_name;
  // The task holds the context by reference but its own copy of the id and the name, so the
  // caller's strings may go away while the context may not.
  ctx.delayed.Schedule(
      key, ctx.reload_delay, [&ctx, account_id, full_name] { ReloadEmailbox(ctx, account_id, full_name); }, account_id);
}

Frame::Frame(Context& ctx, const store::EmailAccount& account, std::string tag)
    : ctx_(ctx), account_(account), tag_(std::move(tag)) {}

// The settings are checked first, so an account that cannot log in takes no connection from the
// pool. The select and fetch methods use `conn_` without testing it, so they may be called only
// after Open has succeeded.
Status Frame::Open() {
  auto settings = store::GetEmailSettingsByEmailAccountId(account_.Id);
  if (!settings || settings->IsAuthenticated != 1) return Fail(ErrorKind::Auth, accounts::kInvalidEmailSettings);
  settings_ = std::move(*settings);
  auto conn = ctx_.borrow(account_.Id, tag_);
  if (!conn) {
    log::Error(tag_, "imapConnectionPool.Get error", conn.error().message);
    return Fail(conn.error());
  }
  conn_ = std::move(*conn);
  return Ok();
}

Result<uint32_t> Frame::SelectAsIs(const store::EmailFolder& folder, std::string_view failure_text) {
  auto sel = conn_->Select(folder.FullName, false);
  if (!sel) {
    log::Error(tag_, failure_text, sel.error().message);
    return Fail(sel.error());
  }
  return sel->uid_validity;
}

Status Frame::Select(const store::EmailFolder& folder, std::string_view failure_text) {
  return CheckStoredNumbering(folder, KEZ_TRY(SelectAsIs(folder, failure_text)), failure_text);
}

Status Frame::CheckStoredNumbering(const store::EmailFolder& folder, uint32_t validity, std::string_view failure_text) {
  // Read from the row's folder state on every select (no round trip): a pass may have kept a new
  // UIDVALIDITY since the rows were planned.
  auto renumbered = store::FolderRenumbered(folder.Id, validity);
  // An unreadable state is a failure, not "unchanged": going on could apply stored UIDs to other
  // messages.
  if (!renumbered) {
    log::Error(tag_, failure_text, "folder state unreadable", renumbered.error().message);
    return Fail(renumbered.error());
  }
  if (*renumbered) {
    log::Warning(tag_, "folder", folder.FullName, "renumbered on the server (UIDVALIDITY now", validity,
                 "): nothing is done by its stored UIDs; the folder is read again");
    ScheduleReload(ctx_, account_.Id, folder.FullName);
    return Fail(ErrorKind::Invalid, kFolderRenumbered);
  }
  return Ok();
}

Result<bool> Frame::UidNamesMessage(uint32_t uid, const mime::RowMessage& row) {
  // A UID FETCH for a message that no longer exists succeeds with no data, so the callback may not
  // run at all. `same` then stays false, which is the answer for a message that is gone.
  imap::SeqSet one{uid};
  bool same = false;
  // PEEK keeps the fetch from marking the message as read.
  const std::string fields =
      std::string("BODY.PEEK[HEADER.FIELDS (MESSAGE-ID ") + mime::kServiceSerialHeader + " SUBJECT DATE RECEIVED)]";
  KEZ_CHECK(conn_->Fetch(one, {"UID", "RFC822.SIZE", "ENVELOPE", fields}, true, [&](imap::FetchMessage&& m) -> Status {
    // A server may send FETCH data for other messages unasked, such as flag changes, and these
    // must not be compared with the row.
    if (m.uid != uid) return Ok();
    std::string header;
    // Only one body section is requested, so its text is taken whatever name the server returns it
    // under.
    for (auto& [name, text] : m.sections) header = std::move(text);
    mime::MessageAtUid seen;
    seen.header = header;
    seen.subject_and_date = mime::SubjectAndDateOf(header);
    if (m.envelope) {
      seen.envelope_message_id = m.envelope->message_id;
      // The facts need both the size and the envelope; when either is absent the comparison works
      // with what remains.
      if (m.size) seen.facts = mime::ServerFactsOf(*m.size, m.envelope->date, m.envelope->subject, header);
    }
    same = mime::IsRowsMessage(row, seen);
    return Ok();
  }));
  return same;
}

// A failed read and an unknown identifier both come back as nullopt, so callers cannot tell them
// apart.
std::optional<store::KezEmail> FindAccountEmail(const store::EmailAccount& account, const std::string& identifier) {
  if (identifier.empty()) return std::nullopt;
  auto row = store::GetKezEmailByIdentifier(identifier);
  if (!row) return std::nullopt;
  if (row->EmailAccountId != account.Id || row->KezUserId != account.EmailAccountKezUserId) return std::nullopt;
  return std::move(*row);
}

Result<std::vector<store::KezEmail>> ConversationEmails(const Frame& frame, const std::string& conversation_identifier,
                                                        std::optional<int64_t> folder_id) {
  auto conversation = store::GetKezEmailConversationByConversationId(conversation_identifier);
  if (!conversation || conversation->EmailAccountId != frame.Account().Id) {
    log::Error(frame.Tag(), "Could not find the email conversation in the db", conversation_identifier);
    return Fail(ErrorKind::NotFound, kConversationDoesNotExist);
  }
  db::ListQuery q;
  q.filter = {{"KezUserId", db::V(store::GetCurrentKezUserId())},
              {"EmailAccountId", db::V(frame.Account().Id)},
              {"IsDeleted", db::V(0)},
              {"ConversationID", db::V(conversation->Id)}};
  if (folder_id) q.filter.emplace_back("FolderId", db::V(*folder_id));
  // Without a folder filter, copies of one message in several folders come back as a single row.
  q.groupby = {"MessageId"};
  q.limit = -1;
  auto rows = store::GetAllKezEmail(q);
  if (!rows) {
    log::Error(frame.Tag(), "GetAllKezEmail error", rows.error().message);
    return Fail(ErrorKind::Db, kRetrievingConversationFailed);
  }
  return rows;
}

// Two rows can name one server message: a moved copy still waiting for its UID, and the row its
// new folder's pass stored for that UID before the moved row was there to match (until the
// reconciliation drops one). Two requests naming one row each would move or remove the message
// at once on two connections, where the server may keep two copies (a MOVE is a copy and an
// expunge) or refuse one of them. So every row of the account holding the same Message-ID is
// claimed with the named ones, and such requests take turns.
RowClaims::Held ClaimRows(Frame& frame, const std::vector<std::string>& identifiers, bool conversations) {
  std::set<int64_t> ids;
  std::set<std::string> message_ids;
  auto add = [&](const store::KezEmail& e) {
    ids.insert(e.Id);
    // An empty Message-ID is left out, since it would tie together unrelated rows that merely lack
    // one.
    if (!e.MessageId.empty()) message_ids.insert(e.MessageId);
  };
  for (const auto& id : identifiers) {
    if (!conversations) {
      // An identifier that names no row is passed over, so the claim may cover fewer rows than
      // were asked for.
      if (auto e = FindAccountEmail(frame.Account(), id)) add(*e);
      continue;
    }
    if (auto rows = ConversationEmails(frame, id)) {
      for (const auto& e : *rows) add(e);
    }
  }
  // If the named rows are 11 and 12 and row 40 shares the Message-ID of 11, the claim covers 11,
  // 12 and 40.
  if (auto same = store::GetKezEmailIdsByMessageIds(frame.Account().Id, {message_ids.begin(), message_ids.end()})) {
    ids.insert(same->begin(), same->end());
  } else {
    log::Error(frame.Tag(), "other copies of the messages not read; only the named rows are claimed", same.error().message);
  }
  return frame.Ctx().moving.Claim(std::move(ids));
}

bool FolderPlan::Add(const store::EmailAccount& account, const store::KezEmail& email, uint32_t found_under) {
  auto uid = ParseUid(email.UniqueIdentifier);
  if (!uid) return false;
  // A repeated row counts as taken, but its UID and `found_under` are not applied again.
  if (identifiers_.count(email.Identifier)) return true;
  auto it = index_.find(email.FolderId);
  if (it == index_.end()) {
    auto folder = store::GetEmailFolderById(email.FolderId);
    if (!folder || folder->FolderEmailAccountId != account.Id) {
      log::Error("folder of message", email.Identifier, "not found for account", account.EmailAccountEmail);
      return false;
    }
    groups_.push_back(Group{std::move(*folder), {}, {}});
    // The index stores a position, not a pointer, because `groups_` may move its elements as it
    // grows.
    it = index_.emplace(email.FolderId, groups_.size() - 1).first;
  }
  Group& g = groups_[it->second];
  g.uids.Add(*uid);
  g.emails.push_back(email);
  // One group can hold both kinds of UID, in which case SelectFor makes both checks on it.
  if (found_under != 0) g.found_under = found_under;
  else g.stored_uids = true;
  // Recorded last, so a refused row is not counted by EmailCount and may be offered again.
  identifiers_[email.Identifier] = true;
  return true;
}

Status FolderPlan::SelectFor(Frame& frame, const Group& g, std::string_view failure_text) {
  // One SELECT serves both checks, so they judge the same UIDVALIDITY. UIDs found under 1700 are
  // refused when the folder now answers 1701, even if the stored numbering matches.
  const uint32_t validity = KEZ_TRY(frame.SelectAsIs(g.folder, failure_text));
  if (g.stored_uids) KEZ_CHECK(frame.CheckStoredNumbering(g.folder, validity, failure_text));
  if (store::RenumberedSince(g.found_under, 0, validity)) {
    log::Warning(frame.Tag(), "folder", g.folder.FullName, "renumbered on the server while its messages were looked for");
    ScheduleReload(frame.Ctx(), frame.Account().Id, g.folder.FullName);
    return Fail(ErrorKind::Invalid, kFolderRenumbered);
  }
  return Ok();
}

std::optional<uint32_t> ParseUid(const std::string& unique_identifier) {
  if (unique_identifier.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(unique_identifier.data(), unique_identifier.data() + unique_identifier.size(), v);
  // The whole string must be a number from 1 to 4294967295. "42" gives 42; "42a" stops before the
  // end, "4294967296" overflows, "-1" has a sign that an unsigned parse refuses, and "0" is no
  // valid UID, so all four give none.
  if (ec != std::errc() || p != unique_identifier.data() + unique_identifier.size() || v == 0) return std::nullopt;
  return v;
}

std::string OperationTag(std::string_view head, const store::EmailAccount& account) {
  return std::string(head) + "[" + account.EmailAccountEmail + "]";
}

std::string JoinForLog(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
  return out + "]";
}

// `target_of` is looked up by source UID, and UIDs are unique only within a folder, so `rows` must
// come from the one folder that was copied from and still carry their UIDs there. Row 12 with UID
// "42", a mapping of 42 to 7 and UIDVALIDITY 99 give `out[12] = {99, 7}`. Entries from earlier
// calls stay, so one map can collect several folders.
void NoteNamedCopies(const std::vector<store::KezEmail>& rows, const imap::CopyUids& named, NamedCopies& out) {
  if (named.uid_validity == 0) return;
  for (const auto& e : rows) {
    auto uid = ParseUid(e.UniqueIdentifier);
    if (!uid) continue;
    if (auto at = named.target_of.find(*uid); at != named.target_of.end()) out[e.Id] = {named.uid_validity, at->second};
  }
}

Status MoveRowAsNamed(store::KezEmail& row, const store::EmailFolder& target, const NamedCopies& named) {
  auto at = named.find(row.Id);
  std::optional<store::FolderSyncState> state;
  // Without a named UID the state is not read and `state` stays empty, which makes both later
  // tests false.
  if (at != named.end()) {
    auto read = store::GetFolderSyncState(target.Id);
    if (!read) return Fail(read.error());
    state = std::move(*read);
  }
  // With {99, 7} named, a stored UIDVALIDITY of 99 stores the row under UID "7"; 0 leaves the UID
  // empty and notes the pair below; 50 leaves it empty without a note, since 7 may mean another
  // message there.
  const bool numbered_so = state && state->UidValidity != 0 && state->UidValidity == at->second.first;
  KEZ_CHECK(store::CloneEmailToNewFolder(row, target, store::MovedBy::Server,
                                         numbered_so ? std::to_string(at->second.second) : ""));
  if (state && state->UidValidity == 0) KEZ_CHECK(store::NoteNamedCopy(row.Id, at->second.first, at->second.second));
  return Ok();
}

}  // namespace kez::mailbox
