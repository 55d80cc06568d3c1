// The incremental download pass: the folder loop over one pooled connection, the choice of UIDs,
// the header phase, the body phase in bounded batches, and the pushes and follow-up requests.
#include "sync/download_pass.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "accounts/folder_names.h"
#include "accounts/imap_connections.h"
#include "mime/incoming.h"
#include "mime/mail_helpers.h"
#include "store/copy_content.h"
#include "store/email_attachment.h"
#include "store/email_group.h"
#include "store/folder_sync_state.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "store/kez_user.h"
#include "store/recipient_email.h"
#include "sync/body_store.h"
#include "sync/decryption.h"
#include "sync/email_data.h"
#include "sync/folder_lock.h"
#include "sync/interrupted_passes.h"
#include "sync/large_messages.h"
#include "sync/message_files_write.h"
#include "sync/message_parts.h"
#include "sync/pending_bodies.h"
#include "sync/row_claims.h"
#include "sync/sync_services.h"
#include "sync/threading.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/bounded_queue.h"
#include "util/encoding.h"
#include "util/text.h"

namespace kez::sync {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kOffice365Host = "outlook.office365.com";
// What a coalesced request asks of the follow-up pass.
constexpr uint32_t kFollowUpBodies = 1;
constexpr uint32_t kFollowUpPrefetch = 2;
// Work waiting for each of the storer's two threads, the bytes of fetched bodies that may wait to
// be stored (at least one body, whatever its size), and how many stored messages one commit
// covers at most.
constexpr size_t kStoreQueued = 64;
constexpr uint64_t kBodyBytesAhead = 24ull << 20;
constexpr size_t kBodiesPerCommit = 64;
// Body FETCH commands sent ahead of their answers.
constexpr size_t kBodyFetchesInFlight = 3;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct PassOptions {
  uint32_t seq_from = 0, seq_to = 0;
  bool prefetch = false;
  bool headers_only = false;
  bool start_download_in_background = false;
  bool older_unlisted = false;  // the range is a page's next older block (UidChoiceInput)
  bool Range() const { return seq_from != 0 || seq_to != 0; }
};

// What every folder of one call shares.
struct CallContext {
  const store::EmailAccount& account;
  const store::EmailSettings& settings;
  const store::KezUser& user;
  imap::Client& client;
  SyncLimits limits;
};

// One message waiting for its body, with the size the header fetch reported.
struct PendingBody {
  uint32_t uid = 0;
  uint64_t size = 0;
};

// The per-folder state shared by the phases.
// Messages left pending because their files could not be written, with the first reason (a full
// disk fails them one after another; the pass says so once).
struct NotWritten {
  std::set<uint32_t> uids;
  std::optional<Error> first;
  void Note(uint32_t uid, const Error& e) {
    uids.insert(uid);
    if (!first) first = e;
  }
  void Take(const NotWritten& other) {
    uids.insert(other.uids.begin(), other.uids.end());
    if (!first) first = other.first;
  }
};

struct FolderState {
  store::EmailFolder folder;
  uint32_t uid_validity = 0;  // the folder's, as the pass selected it
  std::string prefix;
  bool first_batch = false;
  uint32_t page = 50;
  std::vector<int64_t> new_email_ids;
  std::vector<PendingBody> not_downloaded;  // newest first
  std::set<int64_t> pushed_conversations;
  std::set<int64_t> body_conversations;
  // The UIDs fetched again because their files could not be written before: always stored.
  std::set<uint32_t> retry;
  // Written by the storer's writer: the messages whose files could not be written in this pass.
  NotWritten not_written;
  // Written by the pass's thread: the large messages whose file could not be written.
  NotWritten not_spooled;
  // Written by the pass's thread: the messages whose body the server answered with nothing (moved
  // or deleted by another client since their UIDs were listed); fetched again like the above.
  std::set<uint32_t> not_sent;
  // The folder's UIDs the server listed as not deleted for this pass, ascending (the pass's own
  // list, set before any header is stored).
  const std::vector<uint32_t>* listed = nullptr;
  // How many messages of the slice whose headers are stored carry each Message-ID (cleaned).
  std::map<std::string, size_t> carrying;
  // Of those carried by several, how many carry each subject and date too.
  std::map<std::pair<std::string, std::pair<std::string, int64_t>>, size_t> alike;
};

struct HeaderItem {
  uint32_t uid = 0;
  std::vector<std::string> flags;
  std::optional<imap::Envelope> envelope;
  std::string header;
  uint64_t size = 0;
  // The header block parsed; FetchHeaders sets it for every item with an envelope.
  std::optional<Result<mime::IncomingMessage>> parsed;
};

void PushNewCopyAfterHeader(const CallContext& c, FolderState& fs, const store::KezEmail& e) {
  const uint32_t per_page = c.limits.EmailPerPage;
  if (c.account.ConversationViewEnabled) {
    if (fs.pushed_conversations.size() < per_page || fs.pushed_conversations.count(e.ConversationID)) {
      RunInBackground([conv = e.ConversationID, fid = fs.folder.Id] { PushSingleConversation(conv, fid); });
      fs.pushed_conversations.insert(e.ConversationID);
    }
  } else {
    log::Info(fs.prefix, "invoking BroadcastSingleEmail after downloading header with id", e.Id);
    RunInBackground([id = e.Id] { PushSingleEmail(id); });
  }
}

// After the commit of the writes under way, so the web application can read what it is told of.
void PushDownloadedNow(const CallContext& c, const store::KezEmail& e, const store::KezEmailData& d) {
  AfterWrites([conversation_view = c.account.ConversationViewEnabled, e, d] {
    if (conversation_view) PushSingleConversation(e.ConversationID, e.FolderId);
    else PushEmailStatus(e, d);
  });
}

// The bodies of the first page are the ones likely opened soon: they are made ready for their
// first opening once the writes under way are committed.
void PrepareFirstOpening(const store::KezEmail& e) {
  AfterWrites([account = e.EmailAccountId, message_id = e.MessageId] { PrepareStoredBody(account, message_id); });
}

// Whether a content record holds the message's content: brought by a download, or written by
// this program itself (an import keeps the service's encrypted body in a file before the server
// has the message). A record made from the headers alone names no file, at most a bare marker.
bool HoldsContent(const store::KezEmailData& d) {
  if (d.IsDownloaded == 1) return true;
  for (const std::string* name : {&d.HtmlMessageFileName, &d.PlainTextMessageFileName, &d.EncryptedDataFileName}) {
    std::error_code ec;
    if (std::filesystem::path(*name).is_absolute() && std::filesystem::is_regular_file(*name, ec)) return true;
  }
  return false;
}

// The stored copy a fetched message without a copy of its UID belongs to (`seen`: the message as
// the header fetch read it), among the copies of the folder waiting for their UID that carry its
// serial or Message-ID. First the one whose mark keeps this UID as the server named it, under the
// numbering the pass reads: a UID the server names is taken as named. Else the first whose message
// this is (IsCopysMessage, with what its record knows), unless its mark keeps another UID named
// under this numbering (its copy is that one); a mark that keeps a UID named under another
// numbering loses it. A copy waiting for another message under the same Message-ID keeps waiting,
// and the message is listed as its own. Else the copy the serial, the Message-ID or the UID finds
// where it holds this UID.
Result<store::KezEmail> MatchCopyWithoutUid(int64_t account_id, const FolderState& fs, uint32_t uid,
                                            const std::string& serial, const std::string& message_id,
                                            const mime::MessageAtUid& seen) {
  const std::string uid_text = std::to_string(uid);
  auto waiting = store::GetKezEmailsWaitingForUid(account_id, fs.folder.Id, serial, message_id);
  if (!waiting) return Fail(waiting.error());
  std::vector<const store::KezEmail*> unnamed;
  for (const auto& row : *waiting) {
    auto kept = store::GetKezEmailNamedCopy(row.Id);
    if (!kept) return Fail(kept.error());
    const auto [validity, named] = *kept;
    if (validity != 0 && validity == fs.uid_validity) {
      if (named != uid) continue;
      log::Info(fs.prefix, "UID", uid, "is the one the server named for the waiting copy", row.Id);
      return row;
    }
    if (validity != 0) {
      log::Info(fs.prefix, "the UID named for the waiting copy", row.Id, "was named under UIDVALIDITY", validity,
                "and the folder is numbered", fs.uid_validity, "now: the note goes");
      if (auto dropped = store::NoteNamedCopy(row.Id, 0, 0); !dropped) return Fail(dropped.error());
    }
    unnamed.push_back(&row);
  }
  for (const store::KezEmail* row : unnamed) {
    auto record = store::GetKezEmailDataByMessageId(account_id, row->MessageId);
    if (!record && record.error().kind != ErrorKind::NotFound) return Fail(record.error());
    if (IsCopysMessage(*row, record ? &*record : nullptr, seen)) return *row;
    log::Info(fs.prefix, "UID", uid, "carries the Message-ID of the waiting copy", row->Id,
              "but is not its message: the copy keeps waiting");
  }
  auto found = store::GetKezEmailByUidOrKezMessageId(account_id, fs.folder.Id, uid_text, serial, message_id);
  if (found && found->UniqueIdentifier != uid_text) return Fail(ErrorKind::NotFound, db::kNoRowError);
  return found;
}

// A copy stored without writing the message's parts (its content was already there) takes up the
// attachment rows its account kept for the message since its last copy went (an archive).
void TakeUpAttachments(const std::string& p, int64_t copy_id) {
  if (auto taken = store::TakeUpAttachmentRows(copy_id); !taken)
    log::Error(p, "attachment rows not taken up by copy", copy_id, taken.error().message);
}

// What the server says of a copy in the header fetch (mime::ServerFactsOf): empty for an answer
// that does not hold it (no envelope, size or header fields: a message expunged or moved while it
// was fetched), from which no content record is chosen, replaced or taught.
std::string ServerFactsOf(const HeaderItem& item) {
  if (!item.envelope) return "";
  return mime::ServerFactsOf(item.size, item.envelope->date, item.envelope->subject, item.header);
}

// A record that does not know what the server says of its message learns it from a copy of its
// own, listed under its UID.
void LearnServerFacts(const std::string& p, const store::KezEmail& copy, const std::string& facts) {
  if (facts.empty()) return;
  if (auto learnt = store::SetKezEmailDataServerFacts(copy.EmailAccountId, copy.MessageId, facts); !learnt)
    log::Warning(p, "server facts of the content record not kept", learnt.error().message);
}

// The content record a new copy of a message joins, and the key its row is stored under.
struct ContentChoice {
  std::string key;
  std::optional<store::KezEmailData> record;    // the record under `key`, when one holds the message
  std::optional<store::KezEmailData> replaced;  // a record of a message the server no longer lists, to replace
};

// Whether every copy of the account stored under `key` lies in this folder under a UID that the
// server no longer lists there (the earlier version of a draft, expunged as a later one was saved,
// or flagged \Deleted for it). A copy in another folder, one waiting for its UID, or one a move
// works on now (its UID goes from this folder's listing before its row leaves the folder) is not
// known to be gone: its message stays.
bool CopiesGoneFromFolder(const CallContext& c, const FolderState& fs, const std::string& key) {
  if (!fs.listed) return false;
  auto ids = store::GetKezEmailIdsByMessageIds(c.account.Id, {key});
  if (!ids) return false;
  std::set<int64_t> all(ids->begin(), ids->end());
  // Held while the rows are read: a move that took one meanwhile is seen as having moved it.
  RowClaims::Held unmoved = MovingRows().TryClaim(all);
  if (!unmoved) return false;
  for (int64_t id : all) {
    auto copy = store::GetKezEmailById(id);
    if (!copy) return false;
    uint32_t uid = 0;
    const std::string& text = copy->UniqueIdentifier;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (copy->FolderId != fs.folder.Id || ec != std::errc() || end != text.data() + text.size() || uid == 0) return false;
    if (std::binary_search(fs.listed->begin(), fs.listed->end(), uid)) return false;
  }
  return true;
}

// Whether a content record that does not know what the server says of its message holds the
// message a new copy brings, as far as the stored message tells: the date and subject of its
// header. A record this program filed itself, or one stored before the server's facts were kept,
// is thus never shared with another message under its Message-ID, nor taught that message's
// facts; it learns its own from its own copies (ProcessHeader).
bool StoredMessageIs(const store::KezEmailData& record, const std::string& subject, int64_t time_sent) {
  return record.Subject == subject && record.TimeSent == time_sent;
}

// A Message-ID proves a shared message only where the server's facts agree with those of the copy
// that brought the record, or, for a record that does not know them, where its stored message
// agrees and no other message of the slice under the Message-ID agrees alike (`alike`: how many
// do, this one among them). Another message under the Message-ID of one whose copies are all gone
// takes its record's place (a later version of a draft); one beside a message that stays (a reused
// Message-ID) gets a record of its own, under a key of its facts, which its copies in other
// folders find again, also once the first message went. Both keys are read in one query.
ContentChoice ChooseContent(const CallContext& c, const FolderState& fs, const std::string& message_id,
                            const std::string& facts, const std::string& subject, int64_t time_sent, size_t alike) {
  ContentChoice out{message_id, std::nullopt, std::nullopt};
  const std::string distinct = mime::DistinctContentKey(message_id, facts);
  auto found = store::GetKezEmailDataByMessageIds(c.account.Id, {message_id, distinct});
  if (!found) {
    log::Error(fs.prefix, "content record of", message_id, "unreadable", found.error().message);
    return out;
  }
  auto plain = found->find(message_id), own = found->find(distinct);
  // Facts that differ keep a new copy apart even where the server may have restated the size: a
  // copy of the same message is then fetched once more, which costs less than another message's
  // words shown under its row.
  auto same = [&](const store::KezEmailData& d) {
    return d.ServerFacts.empty() ? StoredMessageIs(d, subject, time_sent) && alike <= 1 : d.ServerFacts == facts;
  };
  if (plain != found->end() && same(plain->second)) {
    out.record = std::move(plain->second);
  } else if (own != found->end()) {
    out.key = distinct;
    out.record = std::move(own->second);
  } else if (plain == found->end()) {
    // A message not stored yet.
  } else if (CopiesGoneFromFolder(c, fs, message_id)) {
    out.replaced = std::move(plain->second);
  } else {
    out.key = distinct;
  }
  return out;
}

// The files of a content record another message took the place of go once that is committed
// (the files of the message that replaced it are written under a stem of their own). A batch
// whose commit failed left the record: its files stay.
void RemoveReplacedFilesAfterCommit(const CallContext& c, const store::KezEmailData& gone) {
  AfterWrites([gone, dir = store::GetEmailDir(c.account)] {
    std::lock_guard opening(MessageLock(gone.Id));
    auto now = store::GetKezEmailDataByMessageId(gone.EmailAccountId, gone.MessageId);
    if (now ? now->Id == gone.Id : now.error().kind != ErrorKind::NotFound) return;
    RemoveContentFiles("[replaced content]", gone, dir);
  });
}

// One fetched header: refresh the stored copy or create it with its content record. A new copy
// that the pushes may announce goes to `created`.
void ProcessHeader(const CallContext& c, FolderState& fs, const HeaderItem& item, std::vector<store::KezEmail>& created) {
  const std::string& p = fs.prefix;
  if (!item.envelope) {
    log::Error("empty envelop for the message uid:", item.uid);
    return;
  }
  const int read = accounts::GetEmailReadStatus(item.flags);
  const int deleted = accounts::GetEmailDeletedStatus(item.flags);
  const int flagged = accounts::GetEmailFlaggedStatus(item.flags);
  // FetchHeaders parses the header block of every item that came with an envelope. A message
  // whose header cannot be read is still listed, with what could be read of it (nothing): mail
  // on the server never vanishes from the list without a word.
  static const mime::IncomingMessage kNothingRead;
  const mime::IncomingMessage* parsed = &kNothingRead;
  if (*item.parsed) {
    parsed = &**item.parsed;
    if (parsed->Headers.empty())
      log::Warning(p, "message uid", item.uid, "has no header fields: it is listed with what could be read");
  } else {
    log::Warning(p, "mail reader exception: message uid", item.uid, "is listed without its header",
                 item.parsed->error().message);
  }
  const std::string serial = TrustedServiceSerial(parsed->GetHeader("KEZ-Message-ID"), c.account.Id);
  std::string message_id = mime::CleanMessageId(item.envelope->message_id);
  const std::string in_reply_to = mime::CleanMessageId(parsed->GetHeader("In-Reply-To"));
  const int64_t time_sent = mime::extractEmailTimeSent(parsed->GetHeader("Date"), parsed->GetHeader("Received"));
  const std::string subject = mime::ExtractEmailSubject(parsed->GetHeader("Subject"), item.header);
  const std::string uid_text = std::to_string(item.uid);

  std::optional<store::KezEmail> row;
  // The message as this fetch read it: its envelope (which the rows were keyed by), its header
  // block, and below what the server says of it and how many fetched messages carry its Message-ID.
  mime::MessageAtUid seen;
  seen.envelope_message_id = item.envelope->message_id;
  seen.header = item.header;
  seen.subject_and_date = std::make_pair(subject, time_sent);
  // The row that already holds this UID is this message's: matching by Message-ID alone could
  // give the UID to a second row of the same message (a moved copy still waiting for its UID),
  // and the message would then be stored twice. It is told by its Message-ID alone: the UID,
  // under the numbering the pass checked, is its proof.
  auto found = store::GetKezEmailByUquieuId(c.account.Id, uid_text, fs.folder.Id);
  if (!found || !IsCopysMessage(*found, nullptr, seen)) {
    // A new UID answered without what the server says of its message (expunged or moved while it
    // was fetched) proves nothing: no stored copy or content record is chosen from it. A message
    // that is still there comes again with the next pass; one without a Message-ID matches none.
    if (!message_id.empty() && ServerFactsOf(item).empty()) {
      log::Warning(p, "message uid", item.uid, "was answered without its size, envelope or header fields (moved or "
                   "expunged meanwhile?): left for the next pass");
      return;
    }
    seen.facts = ServerFactsOf(item);
    if (auto n = fs.carrying.find(message_id); n != fs.carrying.end()) seen.carrying = n->second;
    if (auto n = fs.alike.find({message_id, *seen.subject_and_date}); n != fs.alike.end()) seen.alike = n->second;
    found = MatchCopyWithoutUid(c.account.Id, fs, item.uid, serial, message_id, seen);
  }
  if (found) {
    row = *found;
  } else if (found.error().kind != ErrorKind::NotFound) {
    log::Error("GetKezEmailByUidOrKezMessageId error for (", c.account.Id, uid_text, serial, message_id,
               fs.folder.Id, ")", found.error().message);
  }
  if (message_id.empty()) {
    log::Info(p, "Message-ID header is missing for[header]", uid_text);
    message_id = mime::CleanMessageId(mime::GenerateMessageId(kGeneratedIdAddress));
    log::Info(p, "new auto generated message id[header]", message_id);
  }
  if (!row && c.settings.IncomingServerHost == kOffice365Host) {
    const std::string office = parsed->GetHeader("X-Microsoft-Original-Message-ID");
    if (!office.empty()) {
      const std::string office_id = mime::CleanMessageId(office);
      mime::MessageAtUid as_filed = seen;
      as_filed.envelope_message_id = office_id;
      as_filed.facts = ServerFactsOf(item);
      if (auto r = MatchCopyWithoutUid(c.account.Id, fs, item.uid, serial, office_id, as_filed)) {
        row = *r;
        row->MessageId = message_id;
        // The attachment rows follow the copy and its content to the server's Message-ID, before
        // the record does (they are told by the record that names their files).
        if (auto moved = store::RenameAttachmentRowsMessageId(row->EmailAccountId, office_id, message_id); !moved)
          log::Error(p, "attachment rows not renamed", moved.error().message);
        if (auto d = store::GetKezEmailDataByMessageId(row->EmailAccountId, office_id)) {
          d->MessageId = message_id;
          (void)store::UpdateKezEmailDataById(*d);
        }
      }
    }
  }
  store::HeaderValues headers = ThreadingHeaders(*parsed);
  headers["Message-ID"] = message_id;

  if (row) {
    store::KezEmail& e = *row;
    e.IsRead = read;
    e.IsDeleted = deleted;
    if (e.MessageId.empty()) e.MessageId = message_id;
    if (e.ConversationID == 0) {
      auto conv = getConversationID(c.account.Id, fs.folder.Id, headers, time_sent, subject);
      if (!conv) {
        log::Error(p, "conversation id retrieve failed", conv.error().message);
        return;
      }
      e.ConversationID = *conv;
    }
    if (!e.UniqueIdentifier.empty()) {
      if (!serial.empty() && (e.ImapSynchId == 0 || e.SynchedWithApi == 0)) e.KezMessageId = serial;
      (void)store::UpdateKezEmailById(e);
      // The copy under its own UID, as the folder is numbered now: what the server says of it is
      // what its record holds, for a record that did not know it (one this program filed itself,
      // or one stored before the facts were kept).
      LearnServerFacts(p, e, ServerFactsOf(item));
    } else {
      // A copy waiting for its UID, now seen on the server: one this program stored itself (a
      // sent message, an import) has its content; a moved one keeps what it had, and a body not
      // fetched yet is fetched as any other.
      e.UniqueIdentifier = uid_text;
      e.TimeSent = time_sent;
      auto d = store::GetKezEmailDataByMessageId(e.EmailAccountId, e.MessageId);
      e.IsDownloaded = d && HoldsContent(*d) ? 1 : 0;
      (void)store::UpdateKezEmailById(e);
      if (e.IsDownloaded == 1) TakeUpAttachments(p, e.Id);
      if (d) {
        // The copy this program stored the record for: what the server says of it is the record's.
        if (d->ServerFacts.empty()) d->ServerFacts = ServerFactsOf(item);
        d->TimeSent = time_sent;
        d->IsDownloaded = e.IsDownloaded;
        (void)store::UpdateKezEmailDataById(*d);
        PushDownloadedNow(c, e, *d);
      }
    }
    if (e.IsDownloaded != 1) fs.not_downloaded.push_back({item.uid, item.size});
    return;
  }

  // A new copy: its content record is the one of the same message, which the Message-ID alone
  // does not prove.
  const std::string facts = ServerFactsOf(item);
  auto new_record = [&](const std::string& key) {
    store::KezEmailData d = NewKezEmailDataWithEmailHeader(c.user, c.account.Id, *parsed, key);
    d.KezMessageId = serial;
    d.Subject = subject;  // the list and the detail show the subject the copy was filed under
    d.ServerFacts = facts;
    return d;
  };
  ContentChoice content = ChooseContent(c, fs, message_id, facts, subject, time_sent, seen.alike);
  const std::string& key = content.key;
  if (content.replaced) {
    store::KezEmailData d = new_record(key);
    // The replaced record's files are marked as a write of their stem: a stop before they are
    // removed below leaves them to be settled (they are no record's then) by the next pass.
    std::optional<MessageFilesWrite> leaving;
    if (!content.replaced->Identifier.empty())
      leaving.emplace(c.account.Id, store::GetEmailDir(c.account), content.replaced->Identifier, key);
    if (auto replaced = store::ReplaceContentRecord(*content.replaced, d); !replaced) {
      log::Error(p, "content record of a message gone from the server not replaced", replaced.error().message);
      return;
    }
    log::Info(p, "UID", uid_text, "is not the message stored under its Message-ID, whose copies the server no longer "
              "lists: it takes the content record's place");
    RemoveReplacedFilesAfterCommit(c, *content.replaced);
    content.record = std::move(d);
  }
  int is_draft = 0;
  if (fs.folder.FolderType == "drafts") {
    is_draft = 1;
  } else if (fs.folder.FullName == "[Gmail]/All Mail" && !message_id.empty()) {
    is_draft = store::CheckDraftEmailExistsByMessageId(c.account.Id, c.user.KezId, key) ? 1 : 0;
  }
  if (auto st = store::StoreEmailRecipientsFromEmailHeader(key, headers, p); !st)
    log::Error(p, "StoreEmailRecipientsFromEmailHeader failed", st.error().message);
  const std::string identifier = NewUniqueId();
  auto conv = getConversationID(c.account.Id, fs.folder.Id, headers, time_sent, subject);
  if (!conv) {
    log::Error(p, "conversation id retrieve failed", conv.error().message);
    return;
  }
  auto [name, address] = SenderOf(*parsed);

  store::KezEmail e;
  e.ConversationID = *conv;
  e.Identifier = identifier;
  e.UniqueIdentifier = uid_text;
  e.FromEmailAddress = address;
  e.FromPersonalString = name;
  e.FolderId = fs.folder.Id;
  e.EmailAccountId = c.account.Id;
  e.TimeSent = time_sent;
  e.IsRead = read;
  e.IsFlagged = flagged;
  e.IsDeleted = deleted;
  e.IsDraft = is_draft;
  e.IsDownloaded = 0;
  e.Subject = subject;
  e.KezUserId = c.user.KezId;
  e.MessageId = key;
  e.KezMessageId = serial;
  e.InReplyToMessageId = in_reply_to;
  auto id = store::AddKezEmail(e);
  if (!id) {
    log::Info(p, "new kez email insertion failed(only header)", id.error().message);
    return;
  }
  e.Id = *id;
  if (is_draft == 1 && fs.folder.FolderType == "drafts")
    store::MarkEmailGroupAsDraft(c.account.Id, c.account.EmailAccountKezUserId, key, 1);
  const std::optional<store::KezEmailData>& data = content.record;
  if (!data) {
    store::KezEmailData d = new_record(key);
    if (auto r = store::AddKezEmailData(d); !r) {
      log::Info(p, "new KezEmailData insertion failed(only header)", r.error().message);
      return;
    }
  } else if (data->IsDownloaded == 1) {
    TakeUpAttachments(p, e.Id);
    return;  // another copy already brought the content
  }
  fs.new_email_ids.push_back(e.Id);
  created.push_back(e);
  fs.not_downloaded.push_back({item.uid, item.size});
}

// The fetch of the header phase: what the server answered for the selection, in the order it
// came. Touches neither the store nor the folder state, so it may run while the previous slice's
// bodies are still being stored.
struct FetchedHeaders {
  std::vector<uint32_t> selection;
  std::vector<HeaderItem> items;
  std::set<uint32_t> seen;
};

FetchedHeaders FetchHeaders(const CallContext& c, const std::string& p, std::vector<uint32_t> selection) {
  FetchedHeaders out;
  out.selection = std::move(selection);
  log::Info(p, "Requesting imap for ", out.selection.size(), " messages in the folder ");
  imap::SeqSet set;
  std::set<uint32_t> wanted(out.selection.begin(), out.selection.end());
  for (uint32_t u : out.selection) set.Add(u);
  auto started = Clock::now();
  log::Info(p, "imapClient.UidFetch");
  Status st = c.client.Fetch(set, {"ENVELOPE", "UID", "FLAGS", "RFC822.SIZE", "BODY[HEADER]"}, true,
                             [&](imap::FetchMessage&& m) -> Status {
                               // FETCH data the server sends on its own (flag changes, other
                               // messages) is not an answer to this command.
                               const std::string* header = m.Section("HEADER");
                               if (!wanted.count(m.uid) || !header || !out.seen.insert(m.uid).second) return Ok();
                               HeaderItem item;
                               item.uid = m.uid;
                               if (m.flags) item.flags = std::move(*m.flags);
                               item.envelope = std::move(m.envelope);
                               item.header = std::move(m.sections["HEADER"]);
                               item.size = m.size.value_or(0);
                               out.items.push_back(std::move(item));
                               return Ok();
                             });
  if (!st) log::Info(p, "uid fetches error", st.error().message);
  log::Info(p, "Imap returned ", out.items.size(), " messages");
  log::Info(p, "Imap email fetch :: took", Seconds(started));
  // Parsing needs nothing from the store: it is done here, while the storer may still be busy.
  for (auto& item : out.items)
    if (item.envelope) item.parsed = mime::ReadEnvelopeRetry(item.header);
  return out;
}

// Before the fetched headers are stored: a content record that does not know what the server says
// of its message, met by a new copy under its Message-ID, learns it from a copy of its own that this
// folder still lists, fetched for that copy's UID under the pass's numbering (a copy in the
// fetched slice says it already). The new copy is then told apart by the server's word; a record
// none of whose copies this folder lists is told by its stored message (ChooseContent). Runs on
// the pass's thread, whose connection is free between the fetches.
void LearnFactsOfRecordsMet(const CallContext& c, const FolderState& fs, const FetchedHeaders& fetched) {
  const std::string& p = fs.prefix;
  if (!fs.listed || fetched.items.empty()) return;
  uint32_t low = fetched.items.front().uid;
  for (const auto& item : fetched.items) low = std::min(low, item.uid);
  auto stored = store::GetKezEmailUidsInFolder(c.account.Id, fs.folder.Id, low);
  if (!stored) return;
  std::map<uint32_t, std::string> facts_in_slice;
  std::vector<std::string> met;
  for (const auto& item : fetched.items) {
    const std::string facts = ServerFactsOf(item);
    if (facts.empty()) continue;
    facts_in_slice[item.uid] = facts;
    const std::string message_id = mime::CleanMessageId(item.envelope->message_id);
    if (!message_id.empty() && !stored->count(item.uid)) met.push_back(message_id);
  }
  if (met.empty()) return;
  auto records = store::GetKezEmailDataByMessageIds(c.account.Id, met);
  if (!records) return;
  for (const auto& [key, record] : *records) {
    if (!record.ServerFacts.empty()) continue;
    auto ids = store::GetKezEmailIdsByMessageIds(c.account.Id, {key});
    if (!ids) continue;
    // The record's copies this folder lists under their UIDs.
    std::vector<uint32_t> own;
    for (int64_t id : *ids) {
      auto copy = store::GetKezEmailById(id);
      if (!copy || copy->FolderId != fs.folder.Id || copy->UniqueIdentifier.empty()) continue;
      uint32_t uid = 0;
      const std::string& text = copy->UniqueIdentifier;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
      if (ec == std::errc() && end == text.data() + text.size() && uid != 0 &&
          std::binary_search(fs.listed->begin(), fs.listed->end(), uid))
        own.push_back(uid);
    }
    if (own.empty()) continue;
    std::string facts;
    for (uint32_t uid : own)
      if (auto at = facts_in_slice.find(uid); at != facts_in_slice.end()) facts = at->second;
    if (facts.empty()) {
      imap::SeqSet set;
      for (uint32_t uid : own) set.Add(uid);
      std::map<uint32_t, std::string> said;
      Status st = c.client.Fetch(set, {"UID", "RFC822.SIZE", "ENVELOPE", "BODY.PEEK[HEADER]"}, true,
                                 [&](imap::FetchMessage&& m) -> Status {
                                   const std::string* header = m.Section("HEADER");
                                   if (!header || !m.envelope || !m.size) return Ok();
                                   if (std::find(own.begin(), own.end(), m.uid) == own.end()) return Ok();
                                   said[m.uid] = mime::ServerFactsOf(*m.size, m.envelope->date, m.envelope->subject, *header);
                                   return Ok();
                                 });
      if (!st) {
        log::Warning(p, "what the server says of the stored copies of", key, "not read:", st.error().message);
        if (c.client.Broken()) return;
        continue;
      }
      for (const auto& [uid, text] : said)
        if (!text.empty()) facts = text;
    }
    if (facts.empty()) continue;
    log::Info(p, "the content record of", key, "learns what the server says of its message from its own copy");
    if (auto learnt = store::SetKezEmailDataServerFacts(c.account.Id, key, facts); !learnt)
      log::Warning(p, "server facts of the content record not kept", learnt.error().message);
  }
}

// The rest of the header phase: the copies and content records of the fetched headers, their
// threading, and the pushes; leaves the UIDs still without a body in `fs.not_downloaded`.
void StoreHeaders(const CallContext& c, FolderState& fs, FetchedHeaders& fetched) {
  const std::string& p = fs.prefix;
  for (uint32_t u : fetched.selection)
    if (!fetched.seen.count(u)) log::Info(p, "Can't fetch mail header...", u);

  auto started = Clock::now();
  std::vector<HeaderItem>& items = fetched.items;
  // Oldest first, so a reply finds the conversation its parent has already joined.
  std::sort(items.begin(), items.end(), [](const HeaderItem& a, const HeaderItem& b) { return a.uid < b.uid; });
  std::vector<store::KezEmail> created;
  fs.carrying.clear();
  fs.alike.clear();
  for (const auto& item : items) {
    if (item.envelope) ++fs.carrying[mime::CleanMessageId(item.envelope->message_id)];
  }
  for (const auto& item : items) {
    if (!item.envelope) continue;
    const std::string message_id = mime::CleanMessageId(item.envelope->message_id);
    if (fs.carrying[message_id] > 1) ++fs.alike[{message_id, mime::SubjectAndDateOf(item.header)}];
  }
  {
    // One commit for the slice's rows; the pushes below start after it.
    WriteBatch batch;
    for (const auto& item : items) ProcessHeader(c, fs, item, created);
  }
  // The pushes and the bodies go newest first: the page's limit picks what the user sees first.
  if (fs.first_batch) {
    for (auto it = created.rbegin(); it != created.rend(); ++it) PushNewCopyAfterHeader(c, fs, *it);
  }
  std::sort(fs.not_downloaded.begin(), fs.not_downloaded.end(),
            [](const PendingBody& a, const PendingBody& b) { return a.uid > b.uid; });
  log::Info(p, "processing imap messages :: took", Seconds(started));
}

// A slice's header phase and what follows it before the bodies: the pending-download request
// and the log of what still needs a body. Gives the UIDs still without a body, newest first.
std::vector<PendingBody> SliceHeaderStep(const CallContext& c, FolderState& fs, const PassOptions& o, FetchedHeaders& fetched) {
  const std::string& p = fs.prefix;
  fs.new_email_ids.clear();
  fs.not_downloaded.clear();
  StoreHeaders(c, fs, fetched);
  if (o.start_download_in_background && !fs.new_email_ids.empty()) {
    auto put = Clock::now();
    log::Info(p, "startDownloadInBackground is not implemented by background task.", fs.new_email_ids.size());
    PublishPendingEmailHeaderDownload(c.account.EmailAccountKezUserId, c.account.Id, fs.folder.Id, fs.new_email_ids);
    log::Info(p, "PublishPendingEmailHeaderDownloadProcess :: took", Seconds(put));
  }
  log::Info(p, "len(notDownloadedUids)", fs.not_downloaded.size());
  fs.body_conversations.clear();
  return fs.not_downloaded;
}

// Whether the body of a copy still pending is stored in this pass.
bool WantsPendingBody(const CallContext& c, const FolderState& fs, uint32_t uid, int64_t conversation) {
  if (!c.account.ConversationViewEnabled || fs.retry.count(uid)) return true;
  if (fs.pushed_conversations.count(conversation) || fs.body_conversations.count(conversation)) return true;
  return fs.first_batch && fs.body_conversations.size() < c.limits.EmailPerPage;
}

// A message whose storing may call the service (a serial of a service-held message, a
// verification code, a detached signature whose sender key is looked up): stored outside the
// write batch, so no transaction stays open across a network call.
bool MayCallService(const mime::IncomingMessage& parsed) {
  if (!Trim(parsed.GetHeader("KEZ-Message-ID")).empty() || !parsed.GetHeader("X-KEZ-Verify").empty()) return true;
  auto signature_like = [](const mime::IncomingPart& part) { return part.Role == mime::PartRole::Signature; };
  return std::any_of(parsed.Inlines.begin(), parsed.Inlines.end(), signature_like) ||
         std::any_of(parsed.Attachments.begin(), parsed.Attachments.end(), signature_like);
}

// A fetched message and, when it came with its text, that text parsed. A large message came
// into a file: its text stays there, and only its header block is kept as `head`.
struct FetchedBody {
  imap::FetchMessage m;
  std::optional<SpooledMessage> spooled;
  std::string head;
  std::optional<Result<mime::IncomingMessage>> parsed;

  // The raw text the store reads (for a message in a file, its header block).
  const std::string* Raw() const { return spooled ? &head : m.Section(""); }
};

void ParseFetchedBody(FetchedBody& b) {
  if (b.spooled) {
    ReadSpooled read = ReadSpooledMessage(*b.spooled);
    b.head = std::move(read.head);
    b.parsed = std::move(read.parsed);
    b.spooled->file = UnnamedFile();  // the parse holds what it still needs of the file
  } else if (const std::string* raw = b.m.Section("")) {
    b.parsed = mime::ReadEnvelopeRetry(*raw);
  }
}

// A message left pending because its files could not be written: fetched again by a later pass.
// One message at a time fails on a full disk; the pass says so once, at its end.
void NoteNotWritten(FolderState& fs, uint32_t uid, const Error& e) {
  if (IsNotWritten(e)) fs.not_written.Note(uid, e);
}

// The folder's UIDs to fetch again: those noted before and those of this pass whose copies are
// still pending (a copy stored since, or gone, needs nothing more).
std::set<uint32_t> StillNotWritten(const CallContext& c, const FolderState& fs, const std::set<uint32_t>& before) {
  std::set<uint32_t> out;
  std::set<uint32_t> candidates = before;
  candidates.insert(fs.not_written.uids.begin(), fs.not_written.uids.end());
  candidates.insert(fs.not_sent.begin(), fs.not_sent.end());
  for (uint32_t uid : candidates) {
    auto copy = store::GetKezEmailByUquieuId(c.account.Id, std::to_string(uid), fs.folder.Id);
    if (copy ? copy->IsDownloaded != 1 : copy.error().kind != ErrorKind::NotFound) out.insert(uid);
  }
  return out;
}

void ProcessBody(const CallContext& c, FolderState& fs, const FetchedBody& body, WriteBatch& batch) {
  const std::string& p = fs.prefix;
  const imap::FetchMessage& m = body.m;
  const std::string* raw = body.Raw();
  if (!raw || !body.parsed) {
    log::Info(p, "Server didn't returned message body");
    return;
  }
  const Result<mime::IncomingMessage>& parsed = *body.parsed;
  if (!parsed) {
    // A message read from a file whose parse could not write its copy (a full disk) is fetched
    // again later, like one whose files could not be written.
    if (IsNotWritten(parsed.error())) {
      NoteNotWritten(fs, m.uid, parsed.error());
      return;
    }
    log::Error(p, "mime parser failed to read the message body", parsed.error().message);
    return;
  }
  const bool own_commit = MayCallService(*parsed);
  if (own_commit) batch.Commit();
  struct Reopen {
    WriteBatch& batch;
    bool on;
    ~Reopen() {
      if (on) batch.Begin();
    }
  } reopen{batch, own_commit};
  const MessageFlags f = FlagsOf(m);
  const std::string subject = mime::ExtractEmailSubject(parsed->GetHeader("Subject"), *raw);
  const std::string uid_text = std::to_string(m.uid);
  auto copy = store::GetKezEmailByUquieuId(c.account.Id, uid_text, fs.folder.Id);
  if (copy && copy->IsDownloaded == 1) {
    store::KezEmail e = *copy;
    log::Info(p, "Already downloaded email. email.ConversationID", e.ConversationID);
    bool changed = e.IsRead != f.read;
    e.IsRead = f.read;
    if (e.ConversationID == 0) {
      store::HeaderValues headers = ThreadingHeaders(*parsed);
      headers["Message-ID"] = e.MessageId;
      auto conv = getConversationID(c.account.Id, fs.folder.Id, headers, e.TimeSent, subject);
      if (!conv) {
        log::Error(p, "conversation id retrieve failed", conv.error().message);
        return;
      }
      e.ConversationID = *conv;
      changed = true;
    }
    if (changed) (void)store::UpdateKezEmailById(e);
    if (auto d = store::GetKezEmailDataByMessageId(e.EmailAccountId, e.MessageId)) PushDownloadedNow(c, e, *d);
    return;
  }
  if (copy) {
    if (!WantsPendingBody(c, fs, m.uid, copy->ConversationID)) return;  // stays pending: fetched when opened
    log::Info(p, "Invoking DownloadPendingEmail");
    auto stored = DownloadPendingEmail(c.user, *copy, m, fs.first_batch, c.account, *raw, p, &*parsed);
    if (!stored) NoteNotWritten(fs, m.uid, stored.error());
    if (stored && fs.first_batch) PrepareFirstOpening(*copy);
    if (c.account.ConversationViewEnabled) fs.body_conversations.insert(copy->ConversationID);
    return;
  }
  auto stored = StoreNewFullMessage(c.user, c.account, fs.folder, m, *parsed, *raw, p);
  if (!stored) NoteNotWritten(fs, m.uid, stored.error());
  if (!stored || stored->copy.Id <= 0 || !fs.first_batch) return;
  const store::KezEmail& e = stored->copy;
  PrepareFirstOpening(e);
  if (c.account.ConversationViewEnabled) {
    if (fs.body_conversations.size() < c.limits.EmailPerPage || fs.pushed_conversations.count(e.ConversationID)) {
      RunInBackground([conv = e.ConversationID, fid = fs.folder.Id] { PushSingleConversation(conv, fid); });
      fs.body_conversations.insert(e.ConversationID);
    }
  } else {
    RunInBackground([id = e.Id] { PushSingleEmail(id); });
  }
}

// The size of a message fetched into a file, as far as the file tells.
uint64_t SpooledBytes(const SpooledMessage& spooled) {
  struct stat st {};
  if (spooled.file.fd() < 0 || ::fstat(spooled.file.fd(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// What the storer works through, in order: a slice's headers, or a fetched body.
struct StoreWork {
  std::optional<FetchedHeaders> headers;
  std::promise<std::vector<PendingBody>> listed;  // the headers' UIDs still without a body
  FetchedBody body;
  uint64_t bytes = 0;
};

// Stores a folder pass's slices in order while the pass's thread goes on reading: each slice's
// headers (only once every body of the slices before is stored, so threading sees the same rows
// as a pass that waited), then that slice's bodies. One thread parses the bodies (the MIME parse
// is most of the work) and hands them to a second one that writes headers, files and rows,
// committing in batches. One per folder pass, so the writer's database connection and prepared
// statements serve every slice. No transaction stays open while there is nothing to store.
class BodyStorer {
 public:
  BodyStorer(const CallContext& c, FolderState& fs, const PassOptions& o)
      : c_(c), fs_(fs), o_(o), fetched_(kStoreQueued), parsed_(kStoreQueued) {
    writer_ = std::jthread([this] { Write(); });
    parser_ = std::jthread([this] { Parse(); });
  }
  ~BodyStorer() {
    fetched_.Close();
    if (parser_.joinable()) parser_.join();
    if (writer_.joinable()) writer_.join();
  }
  BodyStorer(const BodyStorer&) = delete;
  BodyStorer& operator=(const BodyStorer&) = delete;

  // The next slice's headers; its UIDs still without a body come out of the future once stored.
  std::future<std::vector<PendingBody>> PushHeaders(FetchedHeaders headers) {
    StoreWork w;
    w.headers = std::move(headers);
    auto listed = w.listed.get_future();
    Hand(std::move(w));
    return listed;
  }
  // A fetched body of the latest slice; waits while too much is waiting to be stored. Bodies the
  // slice's headers did not list are dropped.
  void Push(imap::FetchMessage m) {
    StoreWork w;
    const std::string* raw = m.Section("");
    w.bytes = raw ? raw->size() : 0;
    w.body.m = std::move(m);
    Queue(std::move(w));
  }
  // A large message fetched into a file: its text costs no memory while it waits, but the disk it
  // holds (the file, then the parts its parse keeps in files) is bounded like memory is.
  void Push(SpooledMessage spooled) {
    StoreWork w;
    w.bytes = SpooledBytes(spooled);
    w.body.m = spooled.fetched;
    w.body.spooled = std::move(spooled);
    Queue(std::move(w));
  }
  // Returns once everything handed over is stored and committed.
  void WaitStored() {
    std::unique_lock lk(mu_);
    settled_cv_.wait(lk, [&] { return settled_ == handed_; });
  }

 private:
  void Queue(StoreWork w) {
    {
      std::unique_lock lk(mu_);
      room_cv_.wait(lk, [&] { return bytes_ahead_ == 0 || bytes_ahead_ + w.bytes <= kBodyBytesAhead; });
      bytes_ahead_ += w.bytes;
    }
    Hand(std::move(w));
  }
  void Hand(StoreWork w) {
    {
      std::lock_guard lk(mu_);
      ++handed_;
    }
    const uint64_t bytes = w.bytes;
    if (!fetched_.Push(std::move(w))) Done(1, bytes);
  }
  // `n` items are done (stored and committed, or dropped); `bytes` of bodies left memory.
  void Done(uint64_t n, uint64_t bytes) {
    std::lock_guard lk(mu_);
    settled_ += n;
    bytes_ahead_ -= std::min(bytes_ahead_, bytes);
    settled_cv_.notify_all();
    room_cv_.notify_all();
  }

  void Parse() {
    while (auto w = fetched_.Pop()) {
      if (!w->headers) {
        try {
          ParseFetchedBody(w->body);
        } catch (const std::exception& e) {
          log::Error(fs_.prefix, "mime parser failed to read the message body", e.what());
          w->body.parsed.reset();
        }
      }
      const uint64_t bytes = w->bytes;
      if (!parsed_.Push(std::move(*w))) Done(1, bytes);
    }
    parsed_.Close();
  }

  void Write() {
    const std::string& p = fs_.prefix;
    std::optional<WriteBatch> batch;
    // The message files written with the batch's rows: marked and settled as one.
    std::optional<MessageFilesBatch> files;
    uint64_t in_batch = 0, bytes_in_batch = 0;
    std::set<uint32_t> listed;  // the latest slice's UIDs whose bodies are stored
    auto commit = [&] {
      batch.reset();  // commits, then runs the work held for after it
      files.reset();  // settles the files of what was just committed
      Done(in_batch, bytes_in_batch);
      in_batch = bytes_in_batch = 0;
    };
    for (;;) {
      // Nothing waiting: what is done so far becomes visible before this thread waits.
      std::optional<StoreWork> w = parsed_.TryPop();
      if (!w) {
        if (batch || in_batch > 0) commit();
        w = parsed_.Pop();
        if (!w) break;
      }
      if (w->headers) {
        // The slice's rows follow every body of the slices before, committed.
        if (batch || in_batch > 0) commit();
        std::vector<PendingBody> pending;
        try {
          pending = SliceHeaderStep(c_, fs_, o_, *w->headers);
        } catch (const std::exception& e) {
          log::Error(p, "storing fetched headers failed", e.what());
        }
        listed.clear();
        for (const auto& pb : pending) listed.insert(pb.uid);
        w->listed.set_value(std::move(pending));
        Done(1, 0);
        continue;
      }
      ++in_batch;
      bytes_in_batch += w->bytes;
      if (listed.count(w->body.m.uid)) {
        if (!batch) batch.emplace();
        if (!files) files.emplace(c_.account.Id, store::GetEmailDir(c_.account));
        try {
          ProcessBody(c_, fs_, w->body, *batch);
        } catch (const std::exception& e) {
          log::Error(p, "storing a fetched message failed", e.what());
        }
      }
      w.reset();  // its memory goes before the next one is taken
      if (in_batch >= kBodiesPerCommit) commit();
    }
    if (batch || in_batch > 0) commit();
  }

  const CallContext& c_;
  FolderState& fs_;
  const PassOptions& o_;
  BoundedQueue<StoreWork> fetched_;
  BoundedQueue<StoreWork> parsed_;
  std::mutex mu_;
  std::condition_variable settled_cv_, room_cv_;
  uint64_t handed_ = 0, settled_ = 0, bytes_ahead_ = 0;
  std::jthread writer_, parser_;
};

// A body the server answered with nothing is not stored: the copy stays pending, and the UID is
// asked for again by the next pass (a message moved away meanwhile is fetched under its new UID
// by the pass of the folder it went to).
void NoteNotSent(FolderState& fs, uint32_t uid) {
  log::Info(fs.prefix, "UID", uid, kNoBody, "(moved or deleted meanwhile?): it stays pending");
  fs.not_sent.insert(uid);
}

// Fetches the bodies of `wanted` (newest first) in batches bounded by count and size, with a few
// commands in flight, and hands each message to the storer; returns once the last answer is read,
// while the storer may still be storing. The UIDs asked for go to `asked`. False when the
// connection failed, so nothing more is asked of it.
bool FetchBodies(const CallContext& c, FolderState& fs, const std::vector<PendingBody>& wanted_list,
                 BodyStorer& storer, std::set<uint32_t>& asked) {
  const std::string& p = fs.prefix;
  log::Info(p, "Requesting imap for ", wanted_list.size(), "messages full body in the folder ");
  auto started = Clock::now();

  std::vector<imap::SeqSet> sets;
  std::set<uint32_t> wanted;
  // A large message is left out of the batches (in one it could break the connection and cost
  // the whole batch, and it would be held whole): it comes alone into a file after them. One
  // too large to download stays without its body, and opening it says why.
  const uint64_t max_response = c.client.MaxResponseBytes();
  std::vector<PendingBody> fitting, alone;
  for (const auto& pb : wanted_list) {
    switch (RoadFor(pb.size, max_response)) {
      case BodyRoad::Whole:
        fitting.push_back(pb);
        continue;
      case BodyRoad::Alone:
        alone.push_back(pb);
        continue;
      case BodyRoad::TooLarge:
        asked.insert(pb.uid);
        log::Warning(p, "UID", pb.uid, "of", pb.size, "bytes left without its body:", MessageTooLargeText());
        continue;
    }
  }
  for (size_t at = 0; at < fitting.size();) {
    imap::SeqSet set;
    size_t count = 0;
    uint64_t bytes = 0;
    while (at < fitting.size() && count < std::max<uint32_t>(1, c.limits.BodyBatchCount)) {
      const auto& pb = fitting[at];
      if (count > 0 && bytes + pb.size > c.limits.BodyBatchBytes) break;
      bytes += pb.size;
      wanted.insert(pb.uid);
      asked.insert(pb.uid);
      set.Add(pb.uid);
      ++count;
      ++at;
    }
    sets.push_back(std::move(set));
  }
  std::set<uint32_t> seen;
  bool ok = true;
  if (!sets.empty()) {
    Status st = c.client.FetchEach(sets, {"UID", "FLAGS", "BODY[]"}, true,
                                   [&](imap::FetchMessage&& m) -> Status {
                                     if (!wanted.count(m.uid) || !m.Section("")) return Ok();
                                     if (BroughtNoMessage(m, "", false)) {
                                       NoteNotSent(fs, m.uid);
                                       return Ok();
                                     }
                                     if (!seen.insert(m.uid).second) return Ok();
                                     storer.Push(std::move(m));
                                     return Ok();
                                   },
                                   kBodyFetchesInFlight);
    if (!st) {
      log::Info(p, "imap UidFetch error messages full body in the folder ", st.error().message);
      if (c.client.Broken()) ok = false;
    }
  }
  for (size_t i = 0; ok && i < alone.size(); ++i) {
    const PendingBody& pb = alone[i];
    asked.insert(pb.uid);
    // One whose fetch failed costs its size again only after a pause that grows.
    const LargeMessageKey key{c.account.Id, fs.folder.Id, fs.uid_validity, pb.uid};
    if (auto left = LargeMessagePauseLeft(key)) {
      log::Info(p, "UID", pb.uid, "of", pb.size, "bytes could not be fetched before; asked for again in", left->count(), "s");
      continue;
    }
    log::Info(p, "UID", pb.uid, "of", pb.size, "bytes comes alone into a file");
    auto spooled = FetchIntoFile(c.client, pb.uid);
    // A failure of the server's answers, not of the disk or the connection, waits before the next
    // ask.
    if (spooled) NoteLargeMessageFetched(key);
    else if (spooled.error().kind != ErrorKind::Io && !c.client.Broken()) NoteLargeMessageFailed(key);
    if (!spooled && spooled.error().kind == ErrorKind::Io) {
      // Its file could not be written (a full disk): fetched again by a later pass, said once.
      fs.not_spooled.Note(pb.uid, spooled.error());
      continue;
    }
    if (!spooled && IsNoBody(spooled.error())) {
      NoteNotSent(fs, pb.uid);
      continue;
    }
    if (!spooled) {
      log::Warning(p, "UID", pb.uid, "left without its body:", spooled.error().message);
      if (c.client.Broken()) ok = false;
      continue;
    }
    // Like a batch's bodies, it is stored only when its slice listed it.
    seen.insert(pb.uid);
    storer.Push(std::move(*spooled));
  }
  log::Info(p, "Imap returned ", seen.size(), " messages with body");
  log::Info(p, "Imap emails body fetch :: took", Seconds(started));
  return ok;
}

void PrefetchNextPageHeaders(int64_t account_id, int64_t folder_id, uint32_t seq_from, uint32_t seq_to) {
  auto account = store::GetEmailAccountById(account_id);
  auto settings = store::GetEmailSettingsByEmailAccountId(account_id);
  auto folder = store::GetEmailFolderById(folder_id);
  if (!account || !settings || !folder) return;
  log::Info("starting prefetchNextEmails");
  (void)SyncEmails(*account, *settings, {*folder}, seq_from, seq_to, false, true, false);
}

// The copies of service-held messages a renumbering left waiting (KeepServiceHeldCopiesWaiting),
// once the pass has stored what it read: one the pass saw again has its UID back. When the server
// gave the pass the header of every message the folder lists, one still waiting is a message the
// folder no longer holds, and goes as any stale copy goes (its content record with its last copy).
// Otherwise it waits for the pass that reads it (or the reconciliation, which looks for a waiting
// copy on the server).
void SettleWaitingServiceCopies(const CallContext& c, const FolderState& fs, const std::vector<int64_t>& waiting,
                                const std::vector<uint32_t>& listed, const std::set<uint32_t>& read) {
  const std::string& p = fs.prefix;
  const bool read_all = std::all_of(listed.begin(), listed.end(), [&](uint32_t u) { return read.count(u) > 0; });
  for (int64_t id : waiting) {
    RowClaims::Held held = MovingRows().TryClaim({id});
    if (!held) continue;  // a move works on it: where it goes decides
    auto now = store::GetKezEmailById(id);
    if (!now || now->FolderId != fs.folder.Id || !now->UniqueIdentifier.empty()) continue;
    if (!read_all) {
      log::Info(p, "service-held copy", now->Identifier, "not read again yet; it waits");
      continue;
    }
    log::Info(p, "service-held copy", now->Identifier, "is no longer in the renumbered folder; it goes");
    RemoveStaleCopy(*now, c.account);
  }
}

// One pass over one folder; false when the connection failed.
bool FolderPass(const CallContext& c, store::EmailFolder folder, const PassOptions& o) {
  FolderState fs;
  fs.folder = folder;
  fs.prefix = c.account.EmailAccountEmail + " folder: [" + folder.FullName + "]-> ";
  fs.first_batch = !o.Range();
  const std::string& p = fs.prefix;
  log::Info("Reading ..", folder.FullName);

  auto mbox = c.client.Select(folder.FullName, true);
  if (!mbox) {
    log::Error(p, "Folder selection error", mbox.error().message, "imapClient State",
               static_cast<int>(c.client.GetState()));
    return !c.client.Broken();
  }
  if (mbox->messages == 0) {
    log::Error(p, "No Message in this folder");
    return true;
  }
  log::Info(p, "mbox.Messages", mbox->messages);

  // A copy whose content record went is fetched again with this pass's first round: listed
  // from the copy alone meanwhile, it gets its record and body back without being opened.
  if (auto lost = store::ReopenCopiesWithoutRecord(folder.Id); !lost) {
    log::Error(p, "copies without their content record not looked for", lost.error().message);
  } else if (*lost > 0) {
    log::Warning(p, *lost, "stored message(s) without their content record: fetched again");
  }
  auto state = store::GetFolderSyncState(folder.Id);
  if (!state) {
    log::Error(p, "folder sync state unreadable", state.error().message);
    return true;
  }
  std::vector<int64_t> held_waiting;
  if (store::RenumberedSince(state->UidValidity, state->UidValidity, mbox->uid_validity)) {
    // The server renumbered the mailbox: stored UIDs now name other messages (or none), so the
    // folder's copies go and it is fetched again as new.
    log::Warning(p, "UIDVALIDITY changed from", state->UidValidity, "to", mbox->uid_validity,
                 ": the folder is fetched again");
    // A service-held message's copy stands for more than its UID: its serial, expiry and takeover
    // state, and a content record that only the service could give again. It waits for this pass
    // to see the message under the new numbering and takes its UID back then.
    if (auto kept = store::KeepServiceHeldCopiesWaiting(c.account.Id, folder.Id); !kept) {
      log::Error(p, "copies of service-held messages not kept", kept.error().message);
    } else {
      held_waiting = std::move(*kept);
      if (!held_waiting.empty()) log::Info(p, held_waiting.size(), "service-held message(s) wait to be seen again");
    }
    if (auto stale = store::GetKezEmailsWithUidInFolder(c.account.Id, folder.Id)) {
      for (const auto& e : *stale) RemoveStaleCopy(e, c.account);
    }
    state->LowUid = 0;
    state->RetryUids.clear();
    fs.folder.LastUid = 0;
  }
  if (mbox->uid_validity != 0) state->UidValidity = mbox->uid_validity;
  fs.uid_validity = mbox->uid_validity;
  (void)store::SaveFolderSyncState(*state);

  auto found = c.client.UidSearch(imap::SearchCriteria().NotDeleted());
  if (!found) {
    log::Error(p, "Not Deleted Search error", found.error().message);
    return !c.client.Broken();
  }
  std::vector<uint32_t> uids = std::move(*found);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  log::Info(p, "total not deleted mails", uids.size());
  if (uids.empty()) {
    log::Error(p, "No email found without deleted flag");
    return true;
  }
  const uint32_t total = static_cast<uint32_t>(uids.size());
  fs.listed = &uids;

  UidChoiceInput in;
  in.seq_from = o.seq_from;
  in.seq_to = o.seq_to;
  in.page = c.limits.EmailPerPage * ((c.account.ConversationViewEnabled && fs.first_batch) ? 4 : 1);
  in.chunk = std::max<uint32_t>(1, c.limits.CatchUpChunk);
  in.low_uid = state->LowUid;
  in.older_unlisted = o.older_unlisted;
  fs.page = in.page;
  const std::set<uint32_t> retry_before = state->Retry();
  if (!o.Range()) fs.retry = retry_before;

  // Made at the first body phase; stores the bodies of every slice of this folder.
  std::optional<BodyStorer> storer;
  bool connection_ok = true;
  bool complete = false;
  bool retry_asked = false;
  size_t last_missing = SIZE_MAX;
  // The UIDs whose headers the server gave this pass, kept only while service-held copies wait.
  std::set<uint32_t> read;
  for (;;) {
    if (o.older_unlisted) {
      auto stored = store::GetKezEmailUidsInFolder(c.account.Id, folder.Id, 0);
      if (!stored) {
        log::Error(p, "stored UIDs unreadable", stored.error().message);
        break;
      }
      in.stored_uids = std::move(*stored);
    } else if (!o.Range()) {
      auto count = store::GetAllKezEmailTotal(
          {{"FolderId", db::V(folder.Id)}, {"KezUserId", db::V(static_cast<int64_t>(c.account.EmailAccountKezUserId))}});
      in.has_stored = count && *count >= 1;
      auto stored = store::GetKezEmailUidsInFolder(c.account.Id, folder.Id, in.low_uid);
      if (!stored) {
        log::Error(p, "stored UIDs unreadable", stored.error().message);
        break;
      }
      in.stored_uids = std::move(*stored);
    }
    in.uids = uids;
    UidChoice choice = ChooseUids(in);
    if (!retry_asked && !fs.retry.empty() && !o.headers_only) {
      retry_asked = true;
      // The bodies that could not be written before come again with the first round, wherever
      // they lie in the folder.
      std::set<uint32_t> merged(choice.selection.begin(), choice.selection.end());
      for (uint32_t uid : fs.retry)
        if (std::binary_search(uids.begin(), uids.end(), uid)) merged.insert(uid);
      choice.selection.assign(merged.begin(), merged.end());
    }
    if (choice.range_clamped) log::Error("paginate seqTo is out of range...");
    if (o.Range()) {
      log::Info(p, "paginate seqFrom", o.seq_from, "paginate seqTo", std::min<uint32_t>(o.seq_to, total));
    } else {
      log::Info(p, "seqFromX", total > in.page ? total - in.page : 1, " seqToX", total);
      if (choice.catch_up) log::Info(p, "use uid range...", choice.selection.front(), choice.selection.back());
    }
    if (choice.selection.empty()) {
      log::Info(p, "Don't need to fetch any email.");
      complete = true;
      break;
    }
    // A chunk that stored nothing new would come back the same: the rest waits for a later pass.
    const size_t missing_now = choice.missing_left + (choice.catch_up ? choice.selection.size() : 0);
    if (choice.catch_up && missing_now >= last_missing) break;
    last_missing = missing_now;

    // A long range (a whole mailbox asked for at once) goes in slices of the chunk's size, oldest
    // first, so the headers held at one time stay bounded whatever the mailbox's size. The next
    // slice's headers are fetched while this slice's last bodies are still being stored, and are
    // stored themselves only once those are: threading sees every row of the slices before.
    const size_t slice = std::max<size_t>(in.chunk, 1);
    auto slice_at = [&](size_t from) {
      return std::vector<uint32_t>(choice.selection.begin() + from,
                                   choice.selection.begin() + std::min(choice.selection.size(), from + slice));
    };
    auto fetch = [&](std::vector<uint32_t> selection) {
      FetchedHeaders f = FetchHeaders(c, p, std::move(selection));
      LearnFactsOfRecordsMet(c, fs, f);
      if (!held_waiting.empty()) read.insert(f.seen.begin(), f.seen.end());
      return f;
    };
    FetchedHeaders fetched = fetch(slice_at(0));
    for (size_t from = 0; from < choice.selection.size();) {
      if (o.headers_only) {
        SliceHeaderStep(c, fs, o, fetched);
        if (c.client.Broken()) {
          connection_ok = false;
          break;
        }
      } else {
        if (!storer) storer.emplace(c, fs, o);
        const bool broken = c.client.Broken();
        // The slice's new messages (no copy in the folder yet) surely want their bodies: those are
        // fetched at once, while the storer is still on the slice before and then on these
        // headers. What else the headers list comes after.
        std::vector<PendingBody> guess;
        if (!broken && !fetched.items.empty()) {
          uint32_t low = fetched.items.front().uid;
          for (const auto& item : fetched.items) low = std::min(low, item.uid);
          if (auto stored = store::GetKezEmailUidsInFolder(c.account.Id, folder.Id, low)) {
            for (const auto& item : fetched.items)
              if (item.envelope && !stored->count(item.uid)) guess.push_back({item.uid, item.size});
          }
          std::sort(guess.begin(), guess.end(), [](const PendingBody& a, const PendingBody& b) { return a.uid > b.uid; });
        }
        auto listed = storer->PushHeaders(std::move(fetched));
        if (broken) {
          listed.wait();
          connection_ok = false;
          break;
        }
        std::set<uint32_t> asked;
        bool ok = guess.empty() || FetchBodies(c, fs, guess, *storer, asked);
        std::vector<PendingBody> rest;
        for (const auto& pb : listed.get())
          if (!asked.count(pb.uid)) rest.push_back(pb);
        if (ok && !rest.empty()) ok = FetchBodies(c, fs, rest, *storer, asked);
        if (!ok) {
          connection_ok = false;
          break;
        }
      }
      from += slice;
      if (from < choice.selection.size()) fetched = fetch(slice_at(from));
    }
    // What the next round reads from the store, and the folder's progress, count every body.
    if (storer) storer->WaitStored();
    if (!connection_ok) break;
    if (!o.Range()) in.low_uid = choice.low_uid;
    if (o.Range() || !choice.catch_up) {
      complete = true;
      break;
    }
  }
  if (!held_waiting.empty() && connection_ok && complete) SettleWaitingServiceCopies(c, fs, held_waiting, uids, read);
  fs.not_written.Take(fs.not_spooled);
  if (fs.not_written.first) {
    log::Warning(p, fs.not_written.uids.size(), "message(s) left pending, their files could not be written:",
                 fs.not_written.first->Text(), "- they are fetched again by the next pass");
  }
  log::Info(p, "Done!");

  uint32_t last_uid = fs.folder.LastUid;
  // A pass over a range keeps the folder's progress as it was, but what it could not write is
  // fetched again as any pass's is.
  state->SetRetry(StillNotWritten(c, fs, retry_before));
  state->LowUid = in.low_uid;
  (void)store::SaveFolderSyncState(*state);
  // The mailbox's UIDNEXT is recorded only once everything below it that the pass keeps is stored.
  if (!o.Range() && complete && mbox->uid_next != 0) last_uid = mbox->uid_next;
  if (fs.folder.MailCount != total || fs.folder.LastUid != last_uid || folder.LastUid != last_uid) {
    fs.folder.MailCount = total;
    fs.folder.LastUid = last_uid;
    (void)store::UpdateEmailFolderCounters(folder.Id, total, last_uid);
  }

  if (o.prefetch) {
    log::Info(p, "do prefetchNextEmails");
    auto [from, to] = PrefetchRange(total, c.limits.EmailPerPage, c.limits.PrefetchEmailCount);
    if (to > 0)
      RunInBackground([a = c.account.Id, f = folder.Id, from, to] { PrefetchNextPageHeaders(a, f, from, to); });
  }
  PushFolderWithConversationTotal(fs.folder, c.account.Id);
  return connection_ok;
}

// A pass whose connection failed is run again once the account's server answers.
void NoteInterrupted(int64_t account_id, int64_t folder_id, const PassOptions& o) {
  NoteInterruptedPass(account_id, {folder_id, o.seq_from, o.seq_to, o.prefetch, o.headers_only,
                                   o.start_download_in_background, o.older_unlisted});
}

// The folder under its pass lock, with the follow-ups requested meanwhile. A range pass comes
// with its folder's turn already taken (`turn`), or waits for it here.
bool LockedFolderPass(const CallContext& c, const store::EmailFolder& folder, const PassOptions& o,
                      std::optional<FolderPassGuard> turn = std::nullopt) {
  std::optional<FolderPassGuard> guard = std::move(turn);
  if (!guard && o.Range()) {
    guard = AcquireFolderPass(c.account.Id, folder.Id);
  } else if (!guard) {
    uint32_t flags = (o.headers_only ? 0 : kFollowUpBodies) | (o.prefetch ? kFollowUpPrefetch : 0);
    guard = AcquireOrCoalesceFolderPass(c.account.Id, folder.Id, flags);
    if (!guard) {
      log::Info(c.account.EmailAccountEmail, "folder: [" + folder.FullName + "]->",
                "a pass is running; it makes one more afterwards");
      return true;
    }
  }
  bool ok = FolderPass(c, folder, o);
  PassOptions last = o;
  while (ok) {
    auto follow = guard->TakeFollowUp();
    if (!follow) break;
    PassOptions next;
    next.headers_only = !(*follow & kFollowUpBodies);
    next.prefetch = (*follow & kFollowUpPrefetch) != 0;
    auto fresh = store::GetEmailFolderById(folder.Id);
    last = next;
    ok = FolderPass(c, fresh ? *fresh : folder, next);
  }
  if (!ok) NoteInterrupted(c.account.Id, folder.Id, last);
  return ok;
}

}  // namespace

UidChoice ChooseUids(const UidChoiceInput& in) {
  UidChoice out;
  out.low_uid = in.low_uid;
  const auto& u = in.uids;
  const size_t j = u.size();
  if (j == 0) return out;
  if (in.older_unlisted && in.seq_to != 0) {
    const uint32_t from = std::max<uint32_t>(in.seq_from, 1);
    size_t want = in.seq_to >= from ? in.seq_to - from + 1 : 0;
    for (auto x = u.rbegin(); x != u.rend() && want > 0; ++x) {
      if ((in.low_uid != 0 && *x >= in.low_uid) || in.stored_uids.count(*x)) continue;
      out.selection.push_back(*x);
      --want;
    }
    std::reverse(out.selection.begin(), out.selection.end());
    return out;
  }
  if (in.seq_from != 0 || in.seq_to != 0) {
    if (j == 1) {
      out.selection = u;
      return out;
    }
    uint32_t to = in.seq_to;
    if (to > j) {
      out.range_clamped = true;
      to = static_cast<uint32_t>(j);
    }
    const uint32_t from = std::max<uint32_t>(in.seq_from, 1);
    if (from <= to) out.selection.assign(u.begin() + (from - 1), u.begin() + to);
    return out;
  }
  const size_t page = std::min<size_t>(std::max<uint32_t>(in.page, 1), j);
  std::vector<uint32_t> newest(u.end() - page, u.end());
  if (!in.has_stored) {
    out.selection = newest;
    out.low_uid = newest.front();
    return out;
  }
  uint32_t low = in.low_uid;
  if (low == 0) {
    // Stored before the low mark was kept: everything above the highest stored UID is new.
    low = newest.front();
    if (!in.stored_uids.empty()) low = std::min<uint32_t>(low, *in.stored_uids.rbegin() + 1);
  }
  out.low_uid = low;
  std::vector<uint32_t> missing;
  for (uint32_t x : u)
    if (x >= low && !in.stored_uids.count(x)) missing.push_back(x);
  if (missing.empty()) {
    out.selection = newest;
    return out;
  }
  const size_t chunk = std::min<size_t>(std::max<uint32_t>(in.chunk, 1), missing.size());
  out.catch_up = true;
  out.selection.assign(missing.end() - chunk, missing.end());
  out.missing_left = missing.size() - chunk;
  return out;
}

std::pair<uint32_t, uint32_t> PrefetchRange(uint32_t mail_count, uint32_t per_page, uint32_t prefetch_count) {
  if (per_page >= mail_count) return {0, 0};
  const uint32_t to = mail_count - per_page;
  return {to > prefetch_count ? to - prefetch_count : 1, to};
}

namespace {

// SyncEmails and SyncOlderBlock: the folders' passes with `o` over one pooled connection.
Status RunPasses(const store::EmailAccount& account, const store::EmailSettings& settings,
                 const std::vector<store::EmailFolder>& folders, const PassOptions& o) {
  const bool prefetch_next_emails = o.prefetch, fetch_headers_only = o.headers_only,
             start_download_in_background = o.start_download_in_background;
  if (folders.empty()) {
    log::Error("SyncEmails.Execute empty folders error");
    return Fail(ErrorKind::Invalid, "Empty folders");
  }
  log::Info("SyncEmails.Execute for", settings.IncomingUsername, "folder ", folders.front().FullName,
            "prefetchNextEmails", prefetch_next_emails, "fetchHeadersOnly", fetch_headers_only,
            "startDownloadInBackground", start_download_in_background, "ConversationViewEnabled",
            account.ConversationViewEnabled, "Current active account:", account.EmailAccountEmail);
  auto stored = store::GetEmailAccountById(account.Id);
  if (!stored || stored->EmailAccountEnabled == 0) return Fail(ErrorKind::Invalid, "Email account is not enabled.");
  EnsureAccountMailFolder(store::GetEmailDir(account), "SyncEmails.Execute");
  // A store this process did not finish (it was stopped mid-way) left files its rows may not name.
  SettleInterruptedWrites(account.Id, store::GetEmailDir(account));
  auto user = store::GetKezUserByKezId(account.EmailAccountKezUserId);
  if (!user) return Fail(ErrorKind::NotFound, "User does not exist");

  const std::string call_prefix =
      fmt::format("SyncEmails.Execute[{}] folder: {}", settings.IncomingUsername, folders.front().FullName);
  log::Info(call_prefix, "Invoking imapConnectionPool.Get()");
  // The folders from `from` on were not passed because the server could not be reached.
  auto note_unreached = [&](size_t from) {
    for (size_t i = from; i < folders.size(); ++i)
      if (folders[i].Restricted != 1) NoteInterrupted(account.Id, folders[i].Id, o);
  };
  // A range pass (a later page's older block, the prefetch) of one folder waits for that folder's
  // turn before it takes one of the account's few connections: range passes of one folder
  // waiting in turn while each held a connection would leave none for another folder's, which
  // then waited behind them or gave up.
  std::optional<FolderPassGuard> turn;
  if (o.Range() && folders.size() == 1 && folders.front().Restricted != 1)
    turn = AcquireFolderPass(account.Id, folders.front().Id);
  auto conn = accounts::BorrowImapConnection(account.Id, call_prefix);
  if (!conn) {
    log::Error(call_prefix, "GetImapConnection error", conn.error().message);
    if (conn.error().kind == ErrorKind::Network || conn.error().kind == ErrorKind::Timeout) note_unreached(0);
    return Fail(conn.error());
  }
  log::Info(call_prefix, "firstBatchFetch", !o.Range());

  CallContext c{account, settings, *user, **conn, GetSyncLimits()};
  for (size_t i = 0; i < folders.size(); ++i) {
    const auto& folder = folders[i];
    if (folder.Restricted == 1) continue;
    if (!LockedFolderPass(c, folder, o, std::exchange(turn, std::nullopt))) log::Warning(call_prefix, "connection lost; the next pass goes on");
    if (conn->C->Broken()) {
      // Nothing more can be asked on this connection; later folders wait for the next pass.
      conn->state = 1;
      note_unreached(i + 1);
      break;
    }
  }
  RunInBackground([u = account.EmailAccountKezUserId, a = account.Id, folders] {
    PublishEmailSyncRequest(u, a, folders);
  });
  (void)conn->Close();
  return Ok();
}

}  // namespace

Status SyncEmails(const store::EmailAccount& account, const store::EmailSettings& settings,
                  const std::vector<store::EmailFolder>& folders, uint32_t seq_from, uint32_t seq_to,
                  bool prefetch_next_emails, bool fetch_headers_only, bool start_download_in_background) {
  return RunPasses(account, settings, folders,
                   {.seq_from = seq_from,
                    .seq_to = seq_to,
                    .prefetch = prefetch_next_emails,
                    .headers_only = fetch_headers_only,
                    .start_download_in_background = start_download_in_background});
}

Status SyncOlderBlock(const store::EmailAccount& account, const store::EmailSettings& settings,
                      const store::EmailFolder& folder, uint32_t seq_from, uint32_t seq_to,
                      bool start_download_in_background) {
  return RunPasses(account, settings, {folder},
                   {.seq_from = seq_from,
                    .seq_to = seq_to,
                    .headers_only = true,
                    .start_download_in_background = start_download_in_background,
                    .older_unlisted = true});
}

}  // namespace kez::sync
