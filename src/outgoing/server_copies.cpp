// The copies of an outbox message on the account's IMAP server, by Message-ID.
#include "outgoing/server_copies.h"

#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <optional>

#include "accounts/imap_connections.h"
#include "mime/incoming.h"
#include "mime/mail_helpers.h"
#include "mime/message_identity.h"
#include "store/folder_sync_state.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::outgoing {

namespace {

bool StartsWithCode(const std::string& text, std::initializer_list<const char*> codes) {
  for (const char* code : codes)
    if (text.starts_with(code)) return true;
  return false;
}

// What the server refused an APPEND with, as a refusal of this message; none for an answer that
// says nothing of the message (the folder is gone and can be made again, the server is busy or
// broken for a while), which is retried until done.
std::optional<CopyRefusal> RefusalOf(const std::string& text) {
  if (StartsWithCode(text, {"[TRYCREATE]", "[NONEXISTENT]", "[UNAVAILABLE]", "[INUSE]", "[SERVERBUG]"}))
    return std::nullopt;
  CopyRefusal r;
  r.reason = text;
  // Servers append how long the command took ("(0.001 + 0.000 secs)."): the same refusal
  // compares equal without it.
  if (auto open = r.reason.rfind(" ("); open != std::string::npos && r.reason.find("secs)", open) != std::string::npos)
    r.reason.erase(open);
  r.final = RefusalCannotPass(text);
  return r;
}

// The largest message the server says an APPEND may carry (APPENDLIMIT=n, RFC 7889); none when
// it names no size for every mailbox or its capabilities cannot be read.
std::optional<uint64_t> AppendLimit(imap::Client& client) {
  constexpr std::string_view kName = "APPENDLIMIT=";
  auto caps = client.Capabilities();
  if (!caps) return std::nullopt;
  for (const auto& cap : *caps) {
    if (!cap.starts_with(kName)) continue;
    const std::string digits = cap.substr(kName.size());
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    return std::stoull(digits);
  }
  return std::nullopt;
}

// The UID of the message's one copy among `uids`, under the selection's UIDVALIDITY; none
// (both 0) when there are several or the selection's numbering is not known.
imap::AppendResult OneCopyOf(imap::Client& client, const std::vector<uint32_t>& uids) {
  auto selected = client.Selected();
  if (uids.size() != 1 || !selected || selected->uid_validity == 0) return {};
  return {selected->uid_validity, uids.front()};
}

// What the server says of the copy `uid` of the selected folder, read from that copy alone
// (mime::ServerFactsOf); empty when its answer does not hold it (the copy went meanwhile).
std::string ServerFactsOfCopy(imap::Client& client, uint32_t uid) {
  std::string facts;
  Status st = client.Fetch(imap::SeqSet{uid}, {"UID", "RFC822.SIZE", "ENVELOPE", "BODY.PEEK[HEADER]"}, true,
                           [&](imap::FetchMessage&& m) -> Status {
                             const std::string* header = m.Section("HEADER");
                             if (m.uid != uid || !header || !m.envelope || !m.size) return Ok();
                             facts = mime::ServerFactsOf(*m.size, m.envelope->date, m.envelope->subject, *header);
                             return Ok();
                           });
  if (!st) return "";
  return facts;
}

}  // namespace

// Over the message size the server takes: it will not be taken however often it goes. A full
// mailbox ([OVERQUOTA]) is not: the user may free space.
bool RefusalCannotPass(const std::string& reason) { return StartsWithCode(reason, {"[LIMIT]", "[TOOBIG]"}); }

// A HEADER search matches substrings, so each hit is told by mime::IsRowsMessage: its Message-ID
// compared whole (the envelope's, or any field raw), and the rest of what the row knows. A stored
// row names its message by its content key, which for a second message under one Message-ID is
// not what the headers carry: the search is for the Message-ID the key stands for.
Result<std::vector<uint32_t>> FindServerCopies(imap::Client& client, const std::string& folder,
                                               const mime::RowMessage& row, bool read_only,
                                               std::vector<uint32_t>* drafts, size_t* carrying, bool* undecided) {
  std::vector<uint32_t> out;
  if (carrying) *carrying = 0;
  if (undecided) *undecided = false;
  const std::string message_id = mime::MessageIdOfContentKey(row.key);
  if (message_id.empty()) return out;
  KEZ_CHECK(client.Select(folder, read_only));
  auto uids = KEZ_TRY(client.UidSearch(imap::SearchCriteria().Header("Message-ID", message_id).NotDeleted()));
  if (uids.empty()) return out;
  std::sort(uids.begin(), uids.end());
  imap::SeqSet set;
  for (uint32_t u : uids) set.Add(u);
  struct Hit {
    uint32_t uid;
    bool draft;
    std::string header;
    mime::MessageAtUid seen;
  };
  std::vector<Hit> hits;
  // The fields that tell the message: its Message-IDs and serial, and its subject and date for a
  // row whose record knows nothing of what the server said of it.
  const std::string fields =
      std::string("BODY.PEEK[HEADER.FIELDS (MESSAGE-ID ") + mime::kServiceSerialHeader + " SUBJECT DATE RECEIVED)]";
  KEZ_CHECK(client.Fetch(set, {"UID", "FLAGS", "RFC822.SIZE", "ENVELOPE", fields}, true,
                         [&](imap::FetchMessage&& m) -> Status {
                           if (m.uid == 0 || !std::binary_search(uids.begin(), uids.end(), m.uid)) return Ok();
                           Hit hit{m.uid, false, {}, {}};
                           for (auto& [name, text] : m.sections) hit.header = std::move(text);
                           const auto& flags = m.flags ? *m.flags : std::vector<std::string>{};
                           hit.draft = std::any_of(flags.begin(), flags.end(),
                                                   [](const std::string& f) { return ToLower(f) == "\\draft"; });
                           if (m.envelope) {
                             hit.seen.envelope_message_id = m.envelope->message_id;
                             if (m.size)
                               hit.seen.facts =
                                   mime::ServerFactsOf(*m.size, m.envelope->date, m.envelope->subject, hit.header);
                           }
                           hits.push_back(std::move(hit));
                           return Ok();
                         }));
  // The hits that carry the row's Message-ID at all; of several, a row whose record knows nothing
  // of what the server said of its message takes only the one its stored message agrees with, and
  // so does one whose record's facts differ from the server's now. A message about to be appended
  // has no stored message to tell by: each copy is its own.
  std::vector<Hit*> carried;
  for (auto& hit : hits) {
    hit.seen.header = hit.header;
    if (mime::IsRowsMessage(mime::RowMessage{.key = row.key}, hit.seen)) carried.push_back(&hit);
  }
  if (carrying) *carrying = carried.size();
  if (row.stored) {
    for (Hit* hit : carried) hit->seen.subject_and_date = mime::SubjectAndDateOf(hit->header);
  }
  for (Hit* hit : carried) {
    hit->seen.carrying = row.stored ? carried.size() : 1;
    if (row.stored) {
      hit->seen.alike = static_cast<size_t>(std::count_if(carried.begin(), carried.end(), [&](const Hit* other) {
        return other->seen.subject_and_date == hit->seen.subject_and_date;
      }));
    }
    if (!mime::IsRowsMessage(row, hit->seen)) {
      if (undecided && hit->seen.alike > 1) {
        mime::MessageAtUid alone = hit->seen;
        alone.alike = 1;
        *undecided = *undecided || mime::IsRowsMessage(row, alone);
      }
      continue;
    }
    out.push_back(hit->uid);
    if (drafts && hit->draft) drafts->push_back(hit->uid);
  }
  return out;
}

Result<std::vector<uint32_t>> FindServerCopies(imap::Client& client, const std::string& folder, const std::string& key,
                                               bool read_only, std::vector<uint32_t>* drafts) {
  return FindServerCopies(client, folder, mime::RowMessage{.key = key}, read_only, drafts);
}

Result<std::optional<uint32_t>> FindTheOneCopy(imap::Client& client, const std::string& folder,
                                               const std::string& message_id, bool draft) {
  return FindTheOneCopy(client, folder, mime::RowMessage{.key = message_id}, draft);
}

Result<std::optional<uint32_t>> FindTheOneCopy(imap::Client& client, const std::string& folder,
                                               const mime::RowMessage& row, bool draft) {
  std::vector<uint32_t> drafts;
  size_t carrying = 0;
  bool undecided = false;
  auto uids = KEZ_TRY(FindServerCopies(client, folder, row, false, &drafts, &carrying, &undecided));
  // A removal acts only where exactly one live copy carries the Message-ID: what tells one of
  // several apart (the server's facts, a subject and date) may take the wrong one for good.
  if (uids.size() > 1 || (!uids.empty() && carrying > 1) || undecided) return Fail(ErrorKind::Invalid, kSeveralCopies);
  // Nothing taken is told with its reason, whichever road asked.
  if (uids.empty()) {
    log::Info("FindTheOneCopy[" + folder + "]", row.key, "no live copy is this message; nothing is taken");
    return std::optional<uint32_t>();
  }
  if (draft && drafts.empty()) {
    log::Info("FindTheOneCopy[" + folder + "]", row.key, "its one copy, UID", uids.front(),
              "is not flagged \\Draft: no draft is taken for it");
    return std::optional<uint32_t>();
  }
  return std::optional<uint32_t>(uids.front());
}

Result<accounts::ImapPool::PooledConnection> BorrowForCopy(const store::EmailAccount& account, const std::string& prefix,
                                                   const std::string& folder) {
  log::Info(prefix, "folderName", folder);
  auto conn = accounts::BorrowImapConnection(account.Id, prefix);
  if (!conn) log::Error(prefix, "imapConnectionPool.Get error", conn.error().message);
  return conn;
}

Status AppendOnce(const store::EmailAccount& account, mime::Message& message, const std::string& message_id,
                  const std::string& folder, const std::vector<std::string>& flags, CopyRefusal* refusal,
                  imap::AppendResult* stored, std::string* facts) {
  const std::string prefix = "CopyEmailToImapFolder.Execute[" + account.EmailAccountEmail + "]";
  auto conn = BorrowForCopy(account, prefix, folder);
  if (!conn) return Fail(conn.error());
  // A copy of this message is one that carries its Message-ID, and the serial of a service-held
  // message where it carries one (another message may carry the Message-ID generated for it).
  mime::RowMessage own{.key = message_id};
  if (auto serial = message.AdditionalHeaders.find(mime::kServiceSerialHeader);
      serial != message.AdditionalHeaders.end() && !Trim(serial->second).empty()) {
    own.serial = Trim(serial->second);
    own.carries_serial = true;
  }
  auto held = FindServerCopies(**conn, folder, own, true);
  if (!held) {
    // Without the answer an APPEND could store the message a second time.
    log::Error(prefix, "looking for an earlier copy failed", folder, held.error().message);
    conn->state = 1;
    return Fail(held.error());
  }
  if (!held->empty()) {
    log::Info(prefix, "the folder holds the message already", folder, message_id);
    if (stored) *stored = OneCopyOf(**conn, *held);
    return Ok();
  }
  const std::string rendered = message.Render();
  // The server said beforehand what it refuses: the message is not uploaded only to hear it.
  auto limit = AppendLimit(**conn);
  if (limit && rendered.size() > *limit) {
    const std::string reason = Sprintf("[TOOBIG] the message (%v bytes) is larger than the server takes (%v bytes)",
                                       rendered.size(), *limit);
    log::Error(prefix, "Storing email to imap error", folder, reason);
    if (refusal) *refusal = {reason, true};
    return Fail(ErrorKind::Protocol, reason);
  }
  auto r = (*conn)->Append(folder, flags, static_cast<int64_t>(std::time(nullptr)), rendered);
  if (!r) {
    log::Error(prefix, "Storing email to imap error", folder, r.error().message);
    // A NO or BAD leaves the connection whole; a broken one never carried the server's answer.
    if (refusal && r.error().kind == ErrorKind::Protocol && !(*conn)->Broken()) {
      if (auto refused = RefusalOf(r.error().message)) *refusal = std::move(*refused);
    }
    conn->state = 1;
    return Fail(r.error());
  }
  if (facts) {
    // The copy the server named, in the selection the APPEND went to while it is numbered so.
    auto selected = (*conn)->Selected();
    if (r->uid != 0 && r->uid_validity != 0 && selected && selected->uid_validity == r->uid_validity)
      *facts = ServerFactsOfCopy(**conn, r->uid);
  }
  if (stored) {
    *stored = *r;
    // A server without APPENDUID: the copy is the one live copy of the message found now.
    if (r->uid == 0 || r->uid_validity == 0) {
      auto found = FindServerCopies(**conn, folder, own, true);
      *stored = found ? OneCopyOf(**conn, *found) : imap::AppendResult{};
    }
  }
  return Ok();
}

namespace {

// Deletes for good the copy FindTheOneCopy takes in the folder (selected read-write on `conn`
// then): its UID, none when it takes none.
Result<std::optional<uint32_t>> DeleteTheOneCopy(accounts::ImapPool::PooledConnection& conn, const std::string& prefix,
                                                 const std::string& folder, const std::string& message_id, bool draft) {
  auto uid = FindTheOneCopy(*conn, folder, message_id, draft);
  if (!uid) {
    if (uid.error().message == kSeveralCopies) {
      log::Warning(prefix, folder, message_id, uid.error().message);
    } else {
      conn.state = 1;
    }
    return Fail(uid.error());
  }
  if (!*uid) return uid;
  imap::SeqSet set{**uid};
  log::Info(prefix, "removing the copy", **uid, "from", folder, message_id);
  if (auto st = conn->UidStore(set, imap::StoreOp::Add, {"\\Deleted"}, true); !st) {
    conn.state = 1;
    return Fail(st.error());
  }
  if (Status gone = conn->ExpungeMarked(set); !gone) {
    conn.state = 1;
    return Fail(gone.error());
  }
  return uid;
}

// DeleteTheOneCopy of a draft, with the UIDVALIDITY of the selection it was found in.
Result<std::optional<imap::AppendResult>> DeleteTheOneDraft(accounts::ImapPool::PooledConnection& conn,
                                                            const std::string& prefix, const std::string& folder,
                                                            const std::string& message_id) {
  using Removed = std::optional<imap::AppendResult>;
  auto uid = KEZ_TRY(DeleteTheOneCopy(conn, prefix, folder, message_id, true));
  if (!uid) return Removed();
  auto now = conn->Selected();
  return Removed(imap::AppendResult{now ? now->uid_validity : 0, *uid});
}

}  // namespace

Status RemoveServerCopy(const store::EmailAccount& account, const std::string& folder, const std::string& message_id,
                        bool draft) {
  const std::string prefix = "RemoveServerCopy[" + account.EmailAccountEmail + "]";
  auto conn = accounts::BorrowImapConnection(account.Id, prefix);
  if (!conn) return Fail(conn.error());
  KEZ_CHECK(DeleteTheOneCopy(*conn, prefix, folder, message_id, draft));
  return Ok();
}

Result<std::optional<imap::AppendResult>> RemoveDraftRenumberedSince(const store::EmailAccount& account,
                                                                    const std::string& folder,
                                                                    const std::string& message_id,
                                                                    uint32_t read_under, uint32_t stored) {
  const std::string prefix = "RemoveDraftRenumberedSince[" + account.EmailAccountEmail + "]";
  using Removed = std::optional<imap::AppendResult>;
  if (read_under == 0 || message_id.empty()) {
    log::Info(prefix, folder, message_id, "the numbering its UID was read under is not known: not proven renumbered, "
              "nothing else is taken for it");
    return Removed();
  }
  auto conn = accounts::BorrowImapConnection(account.Id, prefix);
  if (!conn) return Fail(conn.error());
  if (!store::RenumberedSince(read_under, stored)) {
    // The folder's passes have kept no other numbering (one may be under way, its rows gone
    // already): the server's word decides.
    auto selected = (*conn)->Select(folder, false);
    if (!selected) {
      conn->state = 1;
      return Fail(selected.error());
    }
    if (!store::RenumberedSince(read_under, stored, selected->uid_validity)) {
      log::Info(prefix, folder, message_id, "the folder was not renumbered since the draft's UID was read (UIDVALIDITY",
                read_under, "): the message at its place went, and whatever carries its Message-ID now is not "
                "taken for it");
      return Removed();
    }
  }
  log::Info(prefix, folder, "renumbered since the draft's UID was read under UIDVALIDITY", read_under,
            "; the draft is looked for by its Message-ID", message_id);
  return DeleteTheOneDraft(*conn, prefix, folder, message_id);
}

Result<std::optional<imap::AppendResult>> RemoveDraftNotedWithoutNumbering(const store::EmailAccount& account,
                                                                          const std::string& folder,
                                                                          const std::string& message_id) {
  const std::string prefix = "RemoveDraftNotedWithoutNumbering[" + account.EmailAccountEmail + "]";
  if (message_id.empty()) return std::optional<imap::AppendResult>();
  auto conn = accounts::BorrowImapConnection(account.Id, prefix);
  if (!conn) return Fail(conn.error());
  log::Info(prefix, folder, message_id, "noted without the numbering its UID was read under: the draft is looked for "
            "by its Message-ID");
  return DeleteTheOneDraft(*conn, prefix, folder, message_id);
}

}  // namespace kez::outgoing
