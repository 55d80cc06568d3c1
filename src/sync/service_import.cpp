// Import of service-held messages into the INBOX of the user's accounts, the takeover report,
// and the refresh of one stored service-held copy.
#include "sync/service_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "accounts/account_views.h"
#include "accounts/imap_connections.h"
#include "db/all_or_nothing.h"
#include "imap/client.h"
#include "mime/incoming.h"
#include "mime/mail_helpers.h"
#include "net/download.h"
#include "net/http_client.h"
#include "outgoing/sent_copy_refusal.h"
#include "outgoing/server_copies.h"
#include "outgoing/services.h"
#include "service/api.h"
#include "service/api_sdk.h"
#include "service/current_login.h"
#include "store/copy_content.h"
#include "store/email_account.h"
#include "store/kez_email_data.h"
#include "store/message_files.h"
#include "store/oauth_access_token.h"
#include "store/recipient_email.h"
#include "store/removed_held_message.h"
#include "sync/reconcile.h"
#include "sync/sync_services.h"
#include "sync/threading.h"
#include "util/api_log.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::sync {
namespace {

namespace resp = service::response;

// The offset in seconds east of UTC that an RFC 3339 text carries ("Z" or "+hh:mm").
std::optional<int> ZoneOffset(const std::string& t) {
  if (t.empty()) return std::nullopt;
  if (t.back() == 'Z' || t.back() == 'z') return 0;
  if (t.size() < 6) return std::nullopt;
  const std::string z = t.substr(t.size() - 6);
  if ((z[0] != '+' && z[0] != '-') || z[3] != ':') return std::nullopt;
  for (int i : {1, 2, 4, 5})
    if (!std::isdigit(static_cast<unsigned char>(z[i]))) return std::nullopt;
  const int minutes = std::stoi(z.substr(1, 2)) * 60 + std::stoi(z.substr(4, 2));
  return z[0] == '-' ? -minutes * 60 : minutes * 60;
}

// Whole seconds since the epoch of an RFC 3339 text ("2024-03-05T10:20:30+01:00", fractions
// ignored).
std::optional<int64_t> UnixOf(const std::string& t) {
  auto offset = ZoneOffset(t);
  if (!offset || t.size() < 19) return std::nullopt;
  std::tm tm{};
  if (::sscanf(t.c_str(), "%4d-%2d-%2d%*c%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
               &tm.tm_sec) != 6)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(::timegm(&tm)) - *offset;
}

struct Run {
  std::string prefix;
};

// The serials among `serials` that the account's folder already holds. An error when the folder
// cannot be searched: then nothing may be appended there.
Result<std::set<std::string>> SerialsInFolder(const store::EmailAccount& account, const std::string& folder,
                                              const std::vector<std::string>& serials, const std::string& prefix) {
  std::set<std::string> found;
  if (serials.empty()) return found;
  auto conn = accounts::BorrowImapConnection(account.Id, prefix + " ");
  if (!conn) return Fail(conn.error());
  if (auto sel = (*conn)->Select(folder, true); !sel) return Fail(sel.error());
  for (const auto& serial : serials) {
    auto uids = (*conn)->UidSearch(imap::SearchCriteria().Header(kServiceSerialHeader, serial));
    if (!uids) {
      conn->state = 1;
      return Fail(uids.error());
    }
    if (uids->empty()) continue;
    // HEADER searches match substrings: only an exact value counts.
    imap::SeqSet set;
    for (uint32_t u : *uids) set.Add(u);
    const std::string item = std::string("BODY.PEEK[HEADER.FIELDS (") + kServiceSerialHeader + ")]";
    Status st = (*conn)->Fetch(set, {"UID", item}, true, [&](imap::FetchMessage&& m) -> Status {
      for (const auto& [name, text] : m.sections)
        for (const auto& value : mime::RawHeaderFields(text, kServiceSerialHeader))
          if (value == serial) found.insert(serial);
      return Ok();
    });
    if (!st) {
      conn->state = 1;
      return Fail(st.error());
    }
  }
  return found;
}

// What a server is known to hold of a prepared message, as the account's copies of its serial
// show it.
enum class Held {
  // A copy has a UID (read under its folder's numbering, or named by the server), or waits after a
  // move the server answered OK or a filing the server took: the message is only reported.
  kYes,
  // A copy waits in a folder the server renumbered: the server held it under the numbering that
  // went. Neither appended nor reported until the folder's pass has found it again (it then has
  // a UID) or let it go (a later run prepares the message again).
  kUnsettled,
  // No server copy is known: the prepared copy not yet appended, wherever the user has moved its
  // row meanwhile (a move in the store alone puts no copy on a server), or one an older version
  // marked waiting without saying how. The folder its row lies in is searched for the serial, and
  // the message appended there when absent.
  kNo,
};
struct Standing {
  Held held = Held::kNo;
  int64_t folder_id = 0;  // for kNo: where the prepared copy's row lies now
};

Result<Standing> ServerStanding(int64_t account_id, const EncryptedEmailForImap& m) {
  db::ListQuery q;
  q.filter = {{"KezMessageId", db::V(m.emailDetails.SerialNum)}, {"EmailAccountId", db::V(account_id)}};
  auto copies = KEZ_TRY(store::GetAllKezEmail(q));
  Standing out{Held::kNo, m.kezEmail.FolderId};
  for (const auto& c : copies) {
    if (!c.UniqueIdentifier.empty()) return Standing{Held::kYes, c.FolderId};
    const auto road = WaitingRoadOf(c);
    if (road == store::WaitingRoad::Moved || road == store::WaitingRoad::Filed) return Standing{Held::kYes, c.FolderId};
    if (road == store::WaitingRoad::Renumbered) out.held = Held::kUnsettled;
    if (c.Id == m.kezEmail.Id) out.folder_id = c.FolderId;
  }
  return out;
}

// Tells the service that the message of `serial` is taken over for `address`; renewed tokens
// are kept. False (logged) when the service did not take the report.
bool TellTakenOver(const std::string& serial, const std::string& address, const std::string& prefix) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  service::YesNo r = service::UpdateEncryptedEmail(access, refresh, serial, address);
  if (!r.Yes) {
    log::Error(prefix, "takeover report failed for", serial, "status", r.Status);
    return false;
  }
  service::KeepRenewedTokens(r.Renewed);
  return true;
}

// Reports a message as taken over; on success the copy (read again, so that what a download
// stored meanwhile stays) gets the service's id, the synchronised mark and the expiry.
void ReportTakeover(const EncryptedEmailForImap& m, const std::string& address, const std::string& prefix) {
  if (!TellTakenOver(m.emailDetails.SerialNum, address, prefix)) return;
  auto copy = store::GetKezEmailById(m.kezEmail.Id);
  if (!copy) {
    log::Error(prefix, "copy gone before its takeover was recorded", m.emailDetails.SerialNum);
    return;
  }
  copy->ImapSynchId = static_cast<int>(m.emailDetails.Id);
  copy->SynchedWithApi = 1;
  copy->ExpiresAt = m.emailDetails.ExpirationTime.unix_seconds;
  // The service's columns alone: a move or a read mark made meanwhile stays.
  auto written = store::SetKezEmailServiceStateInPlace(*copy);
  if (!written) log::Error(prefix, "copy update error", written.error().message);
  else if (!*written) log::Info(prefix, "copy moved while its takeover was recorded; the next opening reports it again");
}

// The server refused a held message's append: the message stays listed from its copy here,
// unreported, and the next run tries again, unless the refusal cannot pass for this message (over
// the size the server takes), which ends the tries. The user is told once, with the server's
// answer.
void KeepRefusedMessage(const EncryptedEmailForImap& m, const outgoing::CopyRefusal& refusal,
                        const std::string& prefix) {
  auto first = outgoing::NoteCopyRefusal(m.kezEmail.Id, refusal.reason);
  if (!first) log::Error(prefix, "the refusal of", m.emailDetails.SerialNum, "was not noted", first.error().message);
  if (first && *first)
    outgoing::PublishEvent("SENT_COPY_REFUSED", {{"identifier", m.kezEmail.Identifier}, {"reason", refusal.reason}});
  log::Warning(prefix, "the server refuses", m.emailDetails.SerialNum,
               refusal.final ? "for good; it stays on this computer only:" : "for now; it is tried again:",
               refusal.reason);
}

// Appends the prepared messages whose copies lie in the folder (those a search finds there
// already were appended by an earlier run), each on its own, and reports each once the folder
// holds it. The user finds the message where they put its row. A refusal is its message's alone
// (the others go on); a folder that is not the account's, or a search or a connection that fails,
// leaves what is not appended yet to the next run.
void AppendWhereTheyLie(const store::EmailAccount& account, int64_t folder_id,
                        const std::vector<const EncryptedEmailForImap*>& messages, const std::string& address,
                        const std::string& prefix) {
  auto folder = store::GetEmailFolderById(folder_id);
  if (!folder || folder->FolderEmailAccountId != account.Id || folder->FullName.empty()) {
    log::Error(prefix, "the folder of prepared copies is not the account's", folder_id);
    return;
  }
  std::vector<std::string> serials;
  for (const auto* m : messages) serials.push_back(m->emailDetails.SerialNum);
  auto present = SerialsInFolder(account, folder->FullName, serials, prefix);
  if (!present) {
    log::Error(prefix, "failed ", present.error().message);
    return;
  }
  for (const auto* m : messages) {
    if (!present->count(m->emailDetails.SerialNum)) {
      // Removed by the user since it was prepared: its copy went, and no server is to have it.
      if (auto removed = store::HeldMessageRemoved(account.Id, m->emailDetails.SerialNum); !removed || *removed) {
        log::Info(prefix, "removed by the user meanwhile (or unreadable); not appended", m->emailDetails.SerialNum);
        continue;
      }
      if (outgoing::EndedByRefusal(m->kezEmail.Id)) {
        log::Info(prefix, "the server refused", m->emailDetails.SerialNum, "for good; not offered again");
        continue;
      }
      mime::Message message = m->smtpMessage;
      outgoing::CopyRefusal refusal;
      if (Status appended =
              outgoing::AppendOnce(account, message, message.MessageId, folder->FullName, {}, &refusal);
          !appended) {
        if (!refusal.reason.empty()) {
          KeepRefusedMessage(*m, refusal, prefix);
          continue;
        }
        log::Error(prefix, "failed ", appended.error().message);
        return;
      }
      log::Info(prefix, "success", folder->FullName, m->emailDetails.SerialNum);
    }
    ReportTakeover(*m, address, prefix);
  }
}

// The service's full record of a held message for the current login, the call logged either
// way and renewed tokens kept; none unless the service answered 200 with it.
std::optional<resp::EncryptedEmailDetails> FetchDetails(const std::string& serial) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto details = service::GetEncryptedEmail(access, refresh, serial);
  if (details.Status != 200 || !details.Value) {
    LogApiResponse("error", "GET", "encrypted_emails/" + serial, "details not given", details.Status);
    return std::nullopt;
  }
  service::KeepRenewedTokens(details.Renewed);
  LogApiResponse("success", "GET", "encrypted_emails/" + serial, "", details.Status);
  return std::move(*details.Value);
}

// Texts that go into header lines as they are must stay on their line.
bool HeaderSafe(const resp::EncryptedEmailDetails& d) {
  auto one_line = [](const std::string& t) { return t.find_first_of("\r\n") == std::string::npos; };
  if (!one_line(d.Sender.Name) || !one_line(d.Sender.Email) || !one_line(d.TimeSent.text)) return false;
  for (const auto* list : {&d.Recipients.To, &d.Recipients.Cc, &d.Recipients.Bcc})
    for (const auto& r : *list)
      if (!one_line(r.Email)) return false;
  return true;
}

mime::Message BuildMessage(const resp::EncryptedEmailDetails& d, const std::string& message_id) {
  mime::Message m;
  m.From = {d.Sender.Name, d.Sender.Email};
  for (const auto& r : d.Recipients.To) m.To.push_back(r.Email);
  for (const auto& r : d.Recipients.Cc) m.Cc.push_back(r.Email);
  for (const auto& r : d.Recipients.Bcc) m.Bcc.push_back(r.Email);
  m.Subject = d.Subject;
  m.BodyContentType = "text/html";
  m.IsMixed = true;
  m.IsEncrypted = true;
  m.EncryptedParts = d.Message.Body;
  m.MessageId = message_id;
  m.AdditionalHeaders[kServiceSerialHeader] = d.SerialNum;
  m.HardcodedSentTime = Rfc5322FromRfc3339(d.TimeSent.text);
  return m;
}

// Downloads the password file into `path` and makes the message a password-protected one.
Status AttachPasswordFile(mime::Message& m, const std::string& address, const std::string& path,
                          const std::string& prefix, const std::string& serial) {
  log::Info(prefix, "kez message has password attachment");
  auto base = service::APIBaseUrl();
  const std::string url = base ? ServicePasswordFileUrl(address, *base) : "";
  Status saved = Ok();
  if (url.empty()) {
    saved = Fail(ErrorKind::Invalid, "the password file is not an https address of the service");
  } else {
    net::DownloadOptions o;
    o.max_size = kMaxPasswordFileSize;
    o.max_redirects = 0;
    saved = net::SaveRemoteFile(path, url, o);
  }
  if (!saved) {
    log::Error(prefix, "Password file save failed for message", serial, saved.error().message);
    return saved;
  }
  m.IsEncrypted = false;
  m.IsSymmetricEncrypted = true;
  auto bytes = ReadFile(path);
  if (!bytes) {
    log::Error(prefix, "password attachment read error", bytes.error().message);
    return Fail(bytes.error());
  }
  mime::Attachment a;
  a.Filename = kPasswordFileName;
  a.DisplayName = kPasswordFileName;
  a.Data = std::move(*bytes);
  a.XAttachmentId = mime::CreateAttachmentId(false);
  m.PasswordAttachment = std::move(a);
  return Ok();
}

// Lists a prepared copy in the conversation view from its preparation: the message's content is
// here, and its append may wait for the server or never pass. Its conversation is decided as the
// download decides one and kept by it; a copy that has one already keeps it. True when the copy
// got its conversation now (then in `copy`).
Result<bool> ListInConversation(store::KezEmail& copy, const mime::Message& m) {
  store::HeaderValues headers;
  headers["Message-ID"] = m.MessageId;
  headers["From"] = mime::AddressListText({m.From});
  for (const auto& [name, list] : {std::pair{"To", &m.To}, std::pair{"Cc", &m.Cc}}) {
    std::vector<mime::MailAddress> addresses;
    for (const auto& a : *list) addresses.push_back({"", a});
    headers[name] = mime::AddressListText(addresses);
  }
  // Under the write lock: a download pass that finds the copy threads it before or after, never
  // between the look and the write.
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  auto now = KEZ_TRY(store::GetKezEmailById(copy.Id));
  if (now.ConversationID != 0) return false;
  const int64_t conversation =
      KEZ_TRY(getConversationID(now.EmailAccountId, now.FolderId, headers, now.TimeSent, now.Subject));
  if (!KEZ_TRY(store::SetKezEmailConversationInPlace(now, conversation))) return false;
  KEZ_CHECK(tx.Commit());
  copy.ConversationID = conversation;
  copy.FolderId = now.FolderId;
  return true;
}

// Pushes a prepared copy's list line: its conversation's in the conversation view.
void PushPrepared(const store::KezEmail& copy, bool conversation_view) {
  RunInBackground([id = copy.Id, conversation = copy.ConversationID, folder = copy.FolderId, conversation_view] {
    log::Info("go routine Email id", id);
    if (conversation_view) PushSingleConversation(conversation, folder);
    else PushSingleEmail(id);
  });
}

}  // namespace

std::string Rfc5322FromRfc3339(const std::string& rfc3339) {
  auto offset = ZoneOffset(rfc3339);
  auto unix = UnixOf(rfc3339);
  if (!offset || !unix) return "";
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t local = static_cast<std::time_t>(*unix + *offset);
  std::tm tm{};
  ::gmtime_r(&local, &tm);
  const int zone = std::abs(*offset) / 60;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     *offset < 0 ? '-' : '+', zone / 60, zone % 60);
}

std::string ServicePasswordFileUrl(const std::string& address, const std::string& base_url) {
  const std::string base_origin = net::UrlOrigin(base_url);
  if (address.empty() || base_origin.empty() || !StartsWithIgnoreCase(base_origin, "https://")) return "";
  std::string url = address;
  if (net::UrlOrigin(address).empty()) {
    // A path on the service: below its base address. "//host/..." is another host, never a path.
    if (address.starts_with("//")) return "";
    std::string base = base_url;
    if (!base.ends_with("/")) base += "/";
    url = base + (address.starts_with("/") ? address.substr(1) : address);
  }
  if (net::UrlOrigin(url) != base_origin) return "";
  return url;
}

void SyncEncryptedEmailRecipients(const std::string& message_id, const std::vector<resp::EncryptedEmailRecipient>& list,
                                  const std::string& type) {
  for (const auto& r : list) {
    store::EmailUser u;
    u.EmailUserEmailAddress = r.Email;
    u.EmailUserPersonalString = r.Name;
    auto user = store::FirstOrCreateEmailUser(u);
    if (!user) continue;
    store::RecipientEmail row;
    row.EmailUserId = user->Id;
    row.MessageId = message_id;
    row.RecipientType = type;
    row.PublicKeyContent = r.PublicKey;
    row.RecipientPersonalString = r.Name.empty() ? r.Email : r.Name;
    (void)store::CreateOrUpdateRecipientEmail(row);
  }
}

void SyncEncryptedEmailAllRecipients(const resp::EncryptedEmailDetails& d, const std::string& message_id) {
  SyncEncryptedEmailRecipients(message_id, {{d.Sender.Name, d.Sender.Email, "", d.Sender.PublicKey}}, "From");
  SyncEncryptedEmailRecipients(message_id, d.Recipients.To, "To");
  SyncEncryptedEmailRecipients(message_id, d.Recipients.Cc, "Cc");
  SyncEncryptedEmailRecipients(message_id, d.Recipients.Bcc, "Bcc");
}

Result<EncryptedEmailForImap> PrepareEncryptedEmailForImap(const store::KezUser& user,
                                                           const resp::EncryptedEmailListItem& item,
                                                           int64_t account_id, const store::EmailFolder& inbox,
                                                           const std::string& account_folder_name,
                                                           bool conversation_view) {
  const std::string prefix = "PushEncryptedEmailToImap.Exec";
  log::Info(prefix, user.KezId);

  db::ListQuery q;
  q.filter = {{"KezMessageId", db::V(item.SerialNum)},
              {"KezUserId", db::V(static_cast<int64_t>(user.KezId))},
              {"EmailAccountId", db::V(account_id)}};
  q.limit = 1;
  auto stored = store::GetAllKezEmail(q);
  if (!stored) {
    log::Error(prefix, "db error", stored.error().message);
    return Fail(stored.error());
  }
  std::optional<store::KezEmail> existing;
  if (!stored->empty()) {
    existing = stored->front();
    log::Info(prefix, "Email exists", item.SerialNum);
    if (existing->SynchedWithApi == 1) return Fail(ErrorKind::Invalid, kEmailProcessedAlready);
  }

  auto details = FetchDetails(item.SerialNum);
  if (!details) return Fail(ErrorKind::Protocol, kServiceHeldApiError);
  const resp::EncryptedEmailDetails& d = *details;
  if (d.SerialNum != item.SerialNum || !HeaderSafe(d)) {
    log::Error(prefix, "the service's record cannot be written as a message", item.SerialNum);
    return Fail(ErrorKind::Protocol, kServiceHeldApiError);
  }

  if (existing && existing->ImapSynchId >= 1) {
    SyncEncryptedEmailAllRecipients(d, existing->MessageId);
    // Read before the service answered: only the service's columns are written, and only while
    // the copy lies where it was read, so a move made meanwhile is not undone.
    existing->NonKezStatus = d.Status;
    existing->ExpiresAt = d.ExpirationTime.unix_seconds;
    existing->SynchedWithApi = 1;
    (void)store::SetKezEmailServiceStateInPlace(*existing);
    return Fail(ErrorKind::Invalid, kEmailProcessedAlready);
  }

  EncryptedEmailForImap out;
  out.emailDetails = d;
  if (existing) {
    // Prepared by an earlier run but not reported: appended under the Message-ID it was stored
    // with (when its INBOX does not hold it already), so the download finds the same record.
    out.smtpMessage = BuildMessage(d, existing->MessageId);
    auto data = store::GetKezEmailDataByMessageId(account_id, existing->MessageId);
    if (data && !data->PasswordDataFileName.empty()) {
      out.smtpMessage.IsEncrypted = false;
      out.smtpMessage.IsSymmetricEncrypted = true;
      auto bytes = ReadFile(data->PasswordDataFileName);
      if (!bytes) return Fail(bytes.error());
      mime::Attachment a;
      a.Filename = a.DisplayName = kPasswordFileName;
      a.Data = std::move(*bytes);
      a.XAttachmentId = mime::CreateAttachmentId(false);
      out.smtpMessage.PasswordAttachment = std::move(a);
    }
    out.kezEmail = *existing;
    // Prepared by a version that listed it in conversations only once downloaded.
    if (existing->ConversationID == 0) {
      auto listed = ListInConversation(out.kezEmail, out.smtpMessage);
      if (!listed) log::Error(prefix, "no conversation for", item.SerialNum, listed.error().message);
      else if (*listed && conversation_view) PushPrepared(out.kezEmail, true);
    }
    return out;
  }

  const std::string message_id = mime::CleanMessageId(mime::GenerateMessageId(d.Sender.Email));
  out.smtpMessage = BuildMessage(d, message_id);
  const std::string copy_identifier = NewUniqueId();
  const std::string data_identifier = NewUniqueId();
  const fs::path dir = KEZ_TRY(store::MessageAttachmentDir(account_folder_name, data_identifier));
  KEZ_CHECK(MakePrivateDirs(dir));
  const fs::path encrypted_path = dir / kEncryptedBodyFileName;
  KEZ_CHECK(WriteFileAtomic(encrypted_path, d.Message.Body, false));
  std::string password_path;
  if (!d.Message.PasswordAttachment.empty()) {
    password_path = (dir / kPasswordFileName).string();
    Status st = AttachPasswordFile(out.smtpMessage, d.Message.PasswordAttachment, password_path, prefix, d.SerialNum);
    if (!st) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      return Fail(st.error());
    }
  }

  store::KezEmail e;
  e.Identifier = copy_identifier;
  e.FolderId = inbox.Id;
  e.EmailAccountId = account_id;
  e.Subject = d.Subject;
  e.FromPersonalString = d.Sender.Name;
  e.FromEmailAddress = d.Sender.Email;
  e.TimeSent = d.TimeSent.unix_seconds;
  e.ExpiresAt = d.ExpirationTime.unix_seconds;
  e.KezUserId = user.KezId;
  e.MessageId = message_id;
  e.KezMessageId = d.SerialNum;
  e.NonKezStatus = d.Status;

  store::KezEmailData data;
  data.EmailAccountId = account_id;
  data.Identifier = data_identifier;
  data.MessageId = message_id;
  data.KezMessageId = d.SerialNum;
  data.Subject = d.Subject;
  data.FromPersonalString = d.Sender.Name.empty() ? d.Sender.Email : d.Sender.Name;
  data.FromEmailAddress = d.Sender.Email;
  data.ToEmailAddress = item.Mailbox.Email;
  data.TimeSent = d.TimeSent.unix_seconds;
  data.ExpiresAt = d.ExpirationTime.unix_seconds;
  data.KezUserId = user.KezId;
  data.EncryptedDataFileName = encrypted_path.string();
  data.PasswordDataFileName = password_path;
  data.ContentType = "multipart/encrypted;";
  // Both or neither: a copy without its record would be appended without its password part
  // and reported as taken over.
  if (auto st = store::AddKezEmailWithData(e, data); !st) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return Fail(st.error());
  }
  log::Info(prefix, "kezEmailDataInsertId", data.Id);

  SyncEncryptedEmailAllRecipients(d, message_id);
  if (auto listed = ListInConversation(e, out.smtpMessage); !listed)
    log::Error(prefix, "no conversation for", item.SerialNum, listed.error().message);
  if (!conversation_view || e.ConversationID > 0) PushPrepared(e, conversation_view);
  out.kezEmail = e;
  return out;
}

void SynchEncryptedEmailsWithImap() {
  const std::string prefix = "SynchEncryptedEmailsWithImap[" + NewUniqueId() + "]";
  log::Info(prefix, "started");
  auto user = store::GetKezUserByKezId(store::GetCurrentKezUserId());
  if (!user) {
    log::Info(prefix, "User is not logged in");
    return;
  }
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto listed = service::GetEncryptedEmails(access, refresh);
  if (listed.Status != 200 || !listed.Value) {
    LogApiResponse("error", "GET", "encrypted_emails", listed.Error ? listed.Error->Error : "", listed.Status);
    return;
  }
  service::KeepRenewedTokens(listed.Renewed);
  LogApiResponse("success", "GET", "encrypted_emails", "", listed.Status);

  auto accounts = accounts::GetAllEmailAccountWithSettings(user->KezId, "");
  if (!accounts) {
    log::Error(prefix, "accounts error", accounts.error().message);
    return;
  }
  std::map<std::string, const accounts::EmailAccountListItem*> by_address;
  std::map<int64_t, store::EmailFolder> inbox_of;
  for (const auto& a : *accounts) {
    by_address[a.EmailAccountEmail] = &a;
    auto inboxes = store::GetEmailInboxFolders(a.Id);
    if (inboxes && !inboxes->empty()) inbox_of[a.Id] = inboxes->front();
  }

  std::map<std::string, std::vector<EncryptedEmailForImap>> prepared;
  for (const auto& item : *listed.Value) {
    if (item.Status != "received" || item.ImapSynchId != 0) continue;
    auto it = by_address.find(item.Mailbox.Email);
    if (it == by_address.end()) continue;
    const auto& account = *it->second;
    auto inbox = inbox_of.find(account.Id);
    if (inbox == inbox_of.end() || account.IsAuthenticated != 1) continue;
    // A message the user removed before any server took it is dealt with: the service is told
    // so (until it lists the message as taken over), and it is never prepared again.
    auto removed = store::HeldMessageRemoved(account.Id, item.SerialNum);
    if (!removed) {
      log::Error(prefix, "removed messages unreadable", item.SerialNum, removed.error().message);
      continue;
    }
    if (*removed) {
      if (TellTakenOver(item.SerialNum, item.Mailbox.Email, prefix))
        log::Info(prefix, "removed by the user; told the service it is dealt with", item.SerialNum);
      continue;
    }
    log::Info(prefix, "do processEncryptedEmail-> ", item.Id);
    auto m = PrepareEncryptedEmailForImap(*user, item, account.Id, inbox->second, store::GetEmailDir(account),
                                          account.ConversationViewEnabled);
    if (!m) {
      log::Info(prefix, "not prepared", item.SerialNum, m.error().message);
      continue;
    }
    prepared[item.Mailbox.Email].push_back(std::move(*m));
  }

  for (auto& [address, messages] : prepared) {
    auto account = store::GetEmailAccountById(by_address[address]->Id);
    if (!account) continue;
    // What a server already holds (appended by a run whose report failed, found by a download,
    // moved on the server since) is only reported; the rest is appended where its row lies now,
    // by folder, and reported once appended.
    std::map<int64_t, std::vector<const EncryptedEmailForImap*>> by_folder;
    for (const auto& m : messages) {
      auto standing = ServerStanding(account->Id, m);
      if (!standing) {
        log::Error(prefix, "stored copies unreadable", m.emailDetails.SerialNum, standing.error().message);
        continue;
      }
      switch (standing->held) {
        case Held::kYes:
          ReportTakeover(m, address, prefix);
          break;
        case Held::kUnsettled:
          log::Info(prefix, "copy waits in a renumbered folder for its pass", m.emailDetails.SerialNum);
          break;
        case Held::kNo:
          by_folder[standing->folder_id].push_back(&m);
          break;
      }
    }
    for (const auto& [folder_id, waiting] : by_folder) AppendWhereTheyLie(*account, folder_id, waiting, address, prefix);
  }
  log::Info(prefix, "completed");
}

Status SyncWithAPI(store::KezEmail& email) {
  log::Info("SyncWithAPI.exec");
  auto details = FetchDetails(email.KezMessageId);
  if (!details) return Fail(ErrorKind::Protocol, kServiceApiFailure);
  const auto& d = *details;
  email.NonKezStatus = d.Status;
  email.ExpiresAt = d.ExpirationTime.unix_seconds;
  const int earlier_synch_id = email.ImapSynchId;
  if (earlier_synch_id == 0) email.ImapSynchId = static_cast<int>(d.Id);
  SyncEncryptedEmailAllRecipients(d, email.MessageId);
  auto [access2, refresh2] = store::GetKezAPIAccessToken();
  service::YesNo r = service::UpdateEncryptedEmail(access2, refresh2, email.KezMessageId, d.Sender.Email);
  if (r.Yes) {
    service::KeepRenewedTokens(r.Renewed);
    email.SynchedWithApi = 1;
  } else if (earlier_synch_id != 0) {
    return Ok();
  }
  // `email` was read before the two calls: the service's columns go on the row by id, and only
  // while it lies where it was read. A copy the user moved meanwhile keeps its new place (and is
  // synchronised when it is opened there).
  auto written = store::SetKezEmailServiceStateInPlace(email);
  if (!written) return Fail(written.error());
  if (!*written) log::Info("SyncWithAPI.exec copy", email.Id, "moved during the service calls; left where the move put it");
  return Ok();
}

bool PreparedAndOnNoServer(const store::KezEmail& e) {
  if (!e.UniqueIdentifier.empty() || e.KezMessageId.empty() || e.SynchedWithApi == 1 || e.IsLocal) return false;
  auto meta = store::GetKezEmailMetaByEmailId(e.Id);
  if (meta || meta.error().kind != ErrorKind::NotFound) return false;
  return !LeftWaitingForItsCopy(e);
}

bool HeldCopyRefused(const store::KezEmail& e) {
  return e.ImapSynchId == 0 && PreparedAndOnNoServer(e) && outgoing::CopyRefused(e.Id);
}

Status RememberRemovedHeldMessage(const store::KezEmail& e) {
  if (!HeldCopyRefused(e)) {
    return Fail(ErrorKind::Invalid, "the held message changed meanwhile (a server may hold it now); it stays");
  }
  return store::AddRemovedHeldMessage(e.EmailAccountId, e.KezMessageId);
}

}  // namespace kez::sync
