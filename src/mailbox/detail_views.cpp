// The message and conversation detail views.
#include "mailbox/detail_views.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "crypto/pgp_key.h"
#include "mailbox/body_previews.h"
#include "mailbox/list_views.h"
#include "mailbox/operations.h"
#include "mailbox/safe_bodies.h"
#include "mailbox/view_map.h"
#include "mime/html_text.h"
#include "mime/incoming.h"
#include "mime/safe_html.h"
#include "service/api.h"
#include "store/conversation_list.h"
#include "store/email_attachment.h"
#include "store/encrypted_folder.h"
#include "store/oauth_access_token.h"
#include "store/recipient_email.h"
#include "sync/pending_bodies.h"
#include "sync/sender_keys.h"
#include "util/api_log.h"
#include "util/files.h"
#include "util/clock.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/owned_threads.h"
#include "util/text.h"

namespace kez::mailbox {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kCouldNotDecrypt = "Could not decrypt email";
constexpr size_t kConversationMessageLimit = 100;

std::mutex services_mu;
std::optional<DetailServices> bound_services;


// Background work owned by the module: finished threads are joined when the next one starts,
// the rest at the stop of the program.
OwnedThreads& Background() {
  static OwnedThreads threads("[views] background work failed:");
  return threads;
}

// The service serial of the message a stored reply answers: relationships.reply-to.data.serial_num.
std::string ReplySerialOf(const store::KezEmailMeta& meta) {
  auto text = ReadFile(meta.RequestDataFilePath);
  if (!text) {
    log::Error(text.error().message);
    return {};
  }
  auto j = nlohmann::json::parse(*text, nullptr, false);
  const nlohmann::json* at = &j;
  for (const char* key : {"relationships", "reply-to", "data", "serial_num"}) {
    if (!at->is_object() || !at->contains(key)) {
      log::Error("the reply request cannot be decoded");
      return {};
    }
    at = &(*at)[key];
  }
  return at->is_string() ? at->get<std::string>() : std::string();
}

std::string JoinList(const std::vector<std::string>& list) { return Join(list, ","); }

// The signed text body as a verified message shows it. The outbox keeps the text of the user's
// own signed message as it is sent (quoted-printable: the signed bytes); it is shown decoded
// when only the decoded form says what the HTML body says.
std::string SignedTextShown(const std::string& text, const std::string& html) {
  const std::string html_words = mime::HtmlToText(html);
  if (sync::SameWords(text, html_words)) return text;
  std::string decoded = QuotedPrintableDecode(text);
  return sync::SameWords(decoded, html_words) ? decoded : text;
}

}  // namespace

DetailServices DefaultDetailServices() {
  DetailServices s;
  s.has_private_key = [](const store::KezUser& user) {
    db::ListQuery q;
    q.filter = {{"PgpKeyKezUserId", db::V(std::to_string(user.KezId))},
                {"KeyType", db::V(std::string("private"))},
                {"IsActive", db::V(std::string("1"))},
                {"Purpose", db::V(std::string("email"))}};
    q.limit = 1;
    auto keys = crypto::GetAllPgpKey(q);
    return keys && !keys->empty();
  };
  s.read_encrypted = [](store::KezEmailData& data, const std::string& passphrase, bool skip) {
    return sync::ReadEncryptedMailParts(data, passphrase, skip, sync::ServiceSenderKeySources());
  };
  s.verify_signature = [](const store::KezUser& user, const std::string& text, const std::string& signature,
                          const std::string& sender) {
    return sync::RetryVerifySignedMessage(user, text, signature, sender, sync::ServiceSenderKeyLookup());
  };
  s.verify_account = [](const std::string& code) -> long {
    auto [access, refresh] = store::GetKezAPIAccessToken();
    return service::VerifyAccount(code, access, refresh).Status;
  };
  s.run_in_background = [](std::function<void()> work) { Background().Start(std::move(work)); };
  return s;
}

void SetDetailServices(DetailServices services) {
  std::lock_guard lk(services_mu);
  bound_services = std::move(services);
}

DetailServices GetDetailServices() {
  std::lock_guard lk(services_mu);
  return bound_services ? *bound_services : DefaultDetailServices();
}

std::optional<ordered_json> FormatKezEmailDetail(const store::KezEmail& email, const std::string& passphrase,
                                                 const std::string& search, int encrypted_folder) {
  return FormatKezEmailDetail(email, passphrase, search, encrypted_folder, GetDetailServices());
}

namespace {

// Whether a content record holds something to show: the body a download stored, or what this
// computer wrote before any download (a message the service holds comes with its encrypted body
// before its IMAP copy has a UID).
bool HoldsStoredMessage(const store::KezEmailData& d) {
  return d.IsDownloaded == 1 || !d.EncryptedDataFileName.empty() || !d.PlainTextMessageFileName.empty() ||
         !d.HtmlMessageFileName.empty();
}

// The opened message; nothing when it cannot be shown, with `failure` (when given) set to why
// when its body could not be downloaded and nothing of it is stored.
std::optional<ordered_json> OpenDetail(const store::KezEmail& email, const std::string& passphrase,
                                       const std::string& search, int encrypted_folder,
                                       const DetailServices& services, std::optional<Error>* failure) {
  log::Info("Decrypt :: Reading email uid: " + email.UniqueIdentifier);
  auto account = store::GetEmailAccountById(email.EmailAccountId);
  if (!account) {
    log::Error("Email Account not found");
    return std::nullopt;
  }
  auto user = CurrentKezUser();
  if (!user) {
    log::Error("Current User not found");
    return std::nullopt;
  }
  // Only the logged-in user's own mail is shown.
  if (account->EmailAccountKezUserId != user->KezId || email.KezUserId != user->KezId) {
    log::Error("Email Account not found");
    return std::nullopt;
  }

  // Body availability.
  store::KezEmail working = email;
  // A message refused as too large opens with its headers and the reason instead of a body.
  std::string refused;
  // A copy whose content record went (a kill, or a removal that once raced with its store) is
  // fetched again like a pending one, and the download makes its record anew.
  if (working.IsDownloaded == 1 && !working.UniqueIdentifier.empty()) {
    if (auto record = store::GetKezEmailDataByMessageId(working.EmailAccountId, working.MessageId);
        !record && record.error().kind == ErrorKind::NotFound) {
      log::Warning("Email without its content record: fetched again", working.Identifier);
      working.IsDownloaded = 0;
      (void)store::MarkKezEmailPendingInPlace(working);
    }
  }
  if (working.IsDownloaded == 0) {
    Result<store::KezEmail> fetched = services.download
                                          ? services.download(*user, *account, working)
                                          : Result<store::KezEmail>(Fail(ErrorKind::Invalid, "no body download"));
    if (!fetched && fetched.error().message.starts_with(sync::kMessageTooLarge)) {
      log::Error("Email Download refused", fetched.error().message);
      refused = fetched.error().message;
    } else if (!fetched) {
      // What is stored answers; the failure only when nothing is.
      auto stored = store::GetKezEmailDataByMessageId(working.EmailAccountId, working.MessageId);
      if (!stored || !HoldsStoredMessage(*stored)) {
        log::Error("Email Download failed", fetched.error().message);
        if (failure) *failure = fetched.error();
        return std::nullopt;
      }
      log::Warning("Email Download failed, opened from what is stored:", fetched.error().message);
    } else {
      working = *fetched;
    }
  } else {
    if (!working.KezMessageId.empty() && working.SynchedWithApi == 0 && services.sync_with_api) {
      // The sync writes what it changed itself, where the row still lies; the row is read again
      // below, so a move made during its service calls is what the opening shows.
      if (auto synced = services.sync_with_api(working); !synced)
        log::Error("SyncWithAPI failed for " + working.KezMessageId, synced.error().message);
    }
    if (auto again = store::GetKezEmailById(working.Id)) working = *again;
  }

  // Records.
  auto meta = store::GetKezEmailMetaByEmailId(working.Id);
  auto found = store::GetKezEmailDataByMessageId(working.EmailAccountId, working.MessageId);
  if (!found) return ordered_json::object();
  store::KezEmailData data = *found;
  const ViewSettings settings = GetViewSettings();

  ViewMap v;
  SetMessageKeys(v, working, data);
  v["is_signed"] = data.IsSigned;
  v["conversation_id"] = working.ConversationID;
  v["error"] = refused.empty() ? ordered_json(false) : ordered_json(refused);
  v["no_privateKey"] = false;
  v["is_encrypted_folder"] = encrypted_folder;
  v["is_local"] = working.IsLocal;
  v["lock_composer"] = false;

  // Outbox state.
  std::string reply_serial;
  if (meta) {
    v["email_type"] = meta->EmailType;
    v["email_state"] = meta->State;
    v["email_status"] = meta->Status;
    v["lock_composer"] = meta->Status == "upload" && meta->State == "kezapi";
    if (meta->EmailType == "kez_api_encrypted_reply") reply_serial = ReplySerialOf(*meta);
  } else {
    v["email_type"] = data.EncryptedDataFileName.empty() ? "regular" : "regular_encrypted";
    v["email_state"] = "upload";
    v["email_status"] = "start";
  }

  // Body, protection and preview. The body stays raw here: it is sanitised once, with its
  // attachment references resolved, when the attachment list is known.
  // A body read from a file may have its sanitised form kept from an earlier opening.
  std::string body;
  SafeBodies safe_bodies;
  std::optional<SafeBodySource> body_source;
  // Each body file is read once per opening: the plain text serves the body, the preview and the
  // signature check; the HTML body, while it is kept raw in `body`, the signature check too.
  std::optional<std::string> plain_text;
  bool plain_text_read = false;
  auto PlainText = [&]() -> const std::optional<std::string>& {
    if (!plain_text_read) {
      plain_text_read = true;
      if (auto text = ReadFile(data.PlainTextMessageFileName)) plain_text = std::move(*text);
    }
    return plain_text;
  };
  bool body_is_html_file = false;
  auto t0 = std::chrono::steady_clock::now();
  if (!data.HtmlMessageFileName.empty()) {
    SafeBodySource source = safe_bodies.Identify(data.HtmlMessageFileName, true);
    if (auto html = ReadFile(data.HtmlMessageFileName)) body = std::move(*html);
    if (!body.empty()) {
      body_source = std::move(source);
      body_is_html_file = true;
    }
    log::Info("Decrypt :: Reading html part took", MillisSince(t0), "ms");
  }
  if (body.empty() && !data.PlainTextMessageFileName.empty()) {
    t0 = std::chrono::steady_clock::now();
    SafeBodySource source = safe_bodies.Identify(data.PlainTextMessageFileName, false);
    if (const auto& text = PlainText()) {
      body = mime::GetHtmlEmailFromPlainText(*text);
      body_source = std::move(source);
    }
    log::Info("Decrypt :: Reading text part took", MillisSince(t0), "ms");
  }
  if (!data.EncryptedDataFileName.empty()) {
    // A message whose whole text is one armored OpenPGP message keeps that text to show while
    // it cannot be opened; any other stored body of an encrypted message is never shown.
    std::string armored;
    std::optional<SafeBodySource> armored_source;
    if (!body_is_html_file && body_source && PlainText() && mime::IsArmoredMessage(*PlainText())) {
      armored = body;
      armored_source = body_source;
    }
    auto show_armored = [&] {
      body = std::move(armored);
      body_source = std::move(armored_source);
    };
    // A decrypted body is never kept; its parts stay for the attachment links, until the message goes.
    body.clear();
    body_source.reset();
    t0 = std::chrono::steady_clock::now();
    log::Info("Decrypt :: Started encryption");
    if (!services.has_private_key || !services.has_private_key(*user)) {
      v["error"] = kCouldNotDecrypt;
      v["no_privateKey"] = true;
      log::Error("Could not decrypt email due to no private key available.");
      show_armored();
    } else {
      v["is_locked"] = 1;
      v["inline_content"] = settings.encrypted_text;
      auto opened = services.read_encrypted
                        ? services.read_encrypted(data, passphrase, sync::MayKeepVerdictOfDecryption(data))
                        : Result<sync::DisplayedEmail>(Fail(ErrorKind::Invalid, "no decryption"));
      if (!opened) {
        v["error"] = kCouldNotDecrypt;
        log::Error("Could not decrypt email " + opened.error().message);
        show_armored();
      } else {
        body = opened->body;
        log::Info("is signed", data.IsSigned);
        log::Info("is verified", data.IsVerified);
        v["is_signed"] = data.IsSigned;
        v["is_verified"] = data.IsVerified;
        if (!opened->subject.empty()) v["subject"] = opened->subject;
      }
    }
    log::Info("Decrypt :: Reading Full encrypted email took", MillisSince(t0), "ms");
    if (working.IsDownloaded == 1 && !working.KezMessageId.empty() && working.ImapSynchId == 0 &&
        services.sync_with_api) {
      store::KezEmail copy = working;
      (void)services.sync_with_api(copy);
    }
  } else {
    t0 = std::chrono::steady_clock::now();
    std::string preview;
    if (!data.PlainTextMessageFileName.empty()) {
      if (const auto& text = PlainText()) preview = mime::HtmlToEscapedText(CutPreview(*text, settings.text_limit));
    }
    if (preview.empty() && !data.HtmlMessageFileName.empty()) {
      // The HTML preview is the list lines' one, kept with the body file.
      if (auto html_preview = BodyPreviews(settings.text_limit).Of(data.HtmlMessageFileName))
        preview = std::move(*html_preview);
    }
    v["inline_content"] = preview;
    if (!data.SignatureDataFileName.empty()) {
      v["is_signed"] = 1;
      const std::string text = PlainText().value_or("");
      if (data.IsVerified == 0 && data.VerificationRetried == 0) {
        auto signature = ReadFile(data.SignatureDataFileName);
        if (!signature) {
          log::Error("signature file read error.");
        } else if (services.verify_signature) {
          const std::string html = body_is_html_file ? body : ReadFile(data.HtmlMessageFileName).value_or("");
          const sync::VerificationOutcome outcome =
              sync::VerifyShownBody(text, html, false, [&](const std::string& signed_text) {
                return services.verify_signature(*user, signed_text, *signature, data.FromEmailAddress);
              });
          // The check may have asked the service for the sender's key: its outcome alone is written.
          if (outcome.verified) {
            data.IsVerified = 1;
            (void)store::SetKezEmailDataVerification(data.Id, data.IsVerified, data.VerificationRetried);
            v["is_verified"] = 1;
          } else if (!outcome.not_checked) {
            data.VerificationRetried = 1;
            (void)store::SetKezEmailDataVerification(data.Id, data.IsVerified, data.VerificationRetried);
          }
        }
      }
      // Under a verified mark the message shows what was signed, its text body: the markup,
      // images and links of an HTML alternative are no part of that.
      if (data.IsVerified == 1 && body_is_html_file && !text.empty()) {
        body = mime::GetHtmlEmailFromPlainText(SignedTextShown(text, body));
        body_source.reset();
      }
    }
    log::Info("Decrypt :: Preparing inline content took", MillisSince(t0), "ms");
  }

  // Folder and service serial.
  auto folder = store::GetEmailFolderById(working.FolderId);
  if (!folder) return std::nullopt;
  std::string serial = working.KezMessageId.empty() ? reply_serial : working.KezMessageId;
  if (working.IsDraft == 1 && !working.InReplyToMessageId.empty()) {
    auto parent = store::GetKezEmailByMessageId(account->Id, working.InReplyToMessageId);
    if (parent && !parent->KezMessageId.empty()) serial = parent->KezMessageId;
  }
  v["kez_message_id"] = serial;
  v["expires_at"] = working.ExpiresAt;

  // Sender.
  const SenderView sender = SenderOf(data, user);
  v["sender_avatar_text"] = sender.avatar_text;
  v["sender_medium_avatar_url"] = sender.medium_avatar_url;
  v["sender_avatar_url"] = sender.avatar_url;
  v["sender_avatar_file_name"] = sender.avatar_file_name;
  v["can_reply_encrypted_email"] = false;
  v["can_reply_all_encrypted_email"] = false;

  // Recipients and reply lists.
  auto recipients = store::GetEmailRecipientsByMessageId(working.MessageId);
  std::vector<store::EmailRecipient> rows = recipients ? *recipients : std::vector<store::EmailRecipient>{};
  log::Info("isMyEmail", sender.own);
  log::Info("len(recipients)", rows.size());
  std::vector<std::string> to, cc, bcc;
  std::string reply_to = data.FromEmailAddress;
  if (sender.own) {
    for (const auto& r : rows) {
      log::Info("r.EmailAddress", r.RecipientType, r.EmailAddress);
      if (r.RecipientType == "To") to.push_back(r.EmailAddress);
      if (r.RecipientType == "Cc") cc.push_back(r.EmailAddress);
      if (r.RecipientType == "Bcc") bcc.push_back(r.EmailAddress);
    }
    if (folder->FolderType == "sent") reply_to = JoinList(to);
  } else {
    for (const auto& r : rows) {
      if (r.EmailAddress == data.FromEmailAddress || r.EmailAddress == account->EmailAccountEmail) continue;
      if (r.RecipientType == "To" || r.RecipientType == "Cc") cc.push_back(r.EmailAddress);
      if (r.RecipientType == "Bcc") bcc.push_back(r.EmailAddress);
    }
  }
  v["reply_to"] = reply_to;
  v["reply_cc"] = JoinList(cc);
  v["reply_bcc"] = JoinList(bcc);
  if (rows.empty()) {
    v["recipients"] = nullptr;
  } else {
    ordered_json list = ordered_json::array();
    for (const auto& r : rows) list.push_back(store::ToJson(r));
    v["recipients"] = std::move(list);
  }

  // Attachments, then the body: "cid:" references are resolved on the parsed document before
  // the sanitiser runs, so an attachment id can never change the markup.
  ordered_json attachments = ordered_json::array();
  CidAddresses by_cid;
  if (data.HasAttachments >= 1) {
    const auto list = AttachmentsOf(data);
    for (const auto& a : list) {
      std::error_code ec;
      auto size = fs::file_size(a.AttachmentPath, ec);
      if (ec) {
        log::Error("attachment read error: ", a.AttachmentPath, ec.message());
        size = 0;
      }
      attachments.push_back(ordered_json{{"id", a.Id}, {"filename", a.FileName}, {"inline", a.Inline},
                                         {"filesize", static_cast<int64_t>(size)}});
    }
    by_cid = CidAddressesOf(list);
    v["has_attachment"] = 1;
  }
  auto sanitise = [&] { return SanitiseBody(body, by_cid); };
  if (body.empty()) {
    v["detailed_content"] = std::string();
  } else if (body_source) {
    v["detailed_content"] = safe_bodies.Of(*body_source, working.EmailAccountId, user->KezId, by_cid, sanitise);
  } else {
    v["detailed_content"] = sanitise();
  }
  v["attachments"] = std::move(attachments);

  v["folder"] = store::ToJson(*folder);
  if (folder->FolderType == "trash") v["is_deleted"] = 1;

  // Service verification code.
  if (!data.KezVerificationCode.empty()) {
    t0 = std::chrono::steady_clock::now();
    auto owner = store::GetKezUserByKezId(working.KezUserId);
    if (owner && owner->IsKezUser == 0 && services.verify_account) {
      long status = services.verify_account(data.KezVerificationCode);
      log::Info("Verifying user status_code ", status);
      if (status == 204) {
        owner->IsKezUser = 1;
        (void)store::MarkKezUserVerified(owner->Id);
        LogApiResponse("success", "PUT", "account/verify", "verification success", 204);
      } else {
        LogApiResponse("error", "PUT", "account/verify", "verification failed", status);
      }
    }
    log::Info("Decrypt :: Signature verification took", MillisSince(t0), "ms");
  }

  // Navigation.
  t0 = std::chrono::steady_clock::now();
  store::Neighbours n = encrypted_folder == 1
                            ? store::GetNextPreviousIdForEncryptedFolder(working, search, folder->FolderEmailAccountId, data)
                            : store::GetNextPreviousId(working, search, data);
  log::Info("Email Details :: GetNextPreviousId took", MillisSince(t0), "ms");
  v["previous_id"] = n.previous ? ordered_json(*n.previous) : ordered_json(false);
  v["next_id"] = n.next ? ordered_json(*n.next) : ordered_json(false);

  log::Info("Showing details for email folder:", folder->FullName, "uid", working.UniqueIdentifier);
  log::Info("is_encrypted:", !data.EncryptedDataFileName.empty());
  log::Info("is_verified:", v["is_verified"] == 1, "has_attachment:", v["has_attachment"] == 1, "is_signed:",
            v["is_signed"] == 1);
  return SortedView(std::move(v));
}

}  // namespace

std::optional<ordered_json> FormatKezEmailDetail(const store::KezEmail& email, const std::string& passphrase,
                                                 const std::string& search, int encrypted_folder,
                                                 const DetailServices& services) {
  return OpenDetail(email, passphrase, search, encrypted_folder, services, nullptr);
}

std::optional<ordered_json> FormatKezEmailConversationDetail(const store::KezEmailConversation& conversation,
                                                             const store::EmailAccount& account,
                                                             const store::KezEmailConversationFolder& link,
                                                             const std::string& passphrase, const std::string& search,
                                                             int encrypted_folder, store::EmailFolder current_folder) {
  return FormatKezEmailConversationDetail(conversation, account, link, passphrase, search, encrypted_folder,
                                          std::move(current_folder), GetDetailServices());
}

std::optional<ordered_json> FormatKezEmailConversationDetail(const store::KezEmailConversation& conversation,
                                                             const store::EmailAccount& account,
                                                             const store::KezEmailConversationFolder& link,
                                                             const std::string& passphrase, const std::string& search,
                                                             int encrypted_folder, store::EmailFolder current_folder,
                                                             const DetailServices& services) {
  const std::string tag = "FormatKezEmailConversationDetail";
  log::Info(tag, "ConversationDetail :: Displaying conversation: ", conversation.Id);
  auto t0 = std::chrono::steady_clock::now();
  auto user = CurrentKezUser();
  if (!user) {
    log::Error("Current User not found");
    return std::nullopt;
  }
  // Only the logged-in user's own conversations are shown.
  auto stored_account = store::GetEmailAccountById(account.Id);
  if (!stored_account || stored_account->EmailAccountKezUserId != user->KezId ||
      conversation.EmailAccountId != account.Id) {
    log::Error("Email Account not found");
    return std::nullopt;
  }
  log::Info(tag, "Current user loaded");
  ViewMap v;
  v["id"] = conversation.ConversationID;
  v["identifier"] = conversation.ConversationID;
  v["subject"] = conversation.Subject;
  v["num_messages"] = 0;
  v["num_unread"] = 0;
  v["error"] = false;
  v["no_privateKey"] = false;

  // Folders.
  auto folders = store::GetKezEmailFoldersByConversationId(
      {{"ConversationId", db::V(conversation.Id)}, {"EmailAccountId", db::V(account.Id)}});
  if (!folders) {
    log::Error("Retrieve folders for conversation error", folders.error().message);
    return SortedView(std::move(v));
  }
  std::map<int64_t, store::EmailFolder> folder_map;
  ordered_json shown = ordered_json::array();
  for (const auto& f : *folders) {
    folder_map[f.Id] = f;
    if (f.FullName != "[Gmail]/All Mail") shown.push_back(store::ToJson(f));
  }
  const bool trash_view = current_folder.FolderType == "trash";
  if (trash_view) shown = ordered_json::array({store::ToJson(current_folder)});
  v["folders"] = shown.empty() ? ordered_json(nullptr) : shown;
  log::Info(tag, "Conversation Folders loaded");

  // Messages: the 100 newest, shown oldest first.
  db::ListQuery q;
  q.filter = {{"KezUserId", db::V(user->KezId)}, {"IsDeleted", db::V(0)}, {"ConversationID", db::V(conversation.Id)}};
  if (trash_view) q.filter.emplace_back("FolderId", db::V(current_folder.Id));
  q.groupby = {"MessageId"};
  q.sortby = {"TimeSent"};
  q.order = {"desc"};
  q.limit = static_cast<int64_t>(kConversationMessageLimit);
  auto emails = store::GetAllKezEmail(q);
  if (!emails) {
    log::Error(emails.error().message);
    return SortedView(std::move(v));
  }
  std::reverse(emails->begin(), emails->end());
  if (emails->empty()) {
    log::Error("No email exists in this thread");
    v["no_email"] = true;
    return SortedView(std::move(v));
  }
  log::Info(tag, "Conversation Emails loaded from db", emails->size(), "emails found");
  log::Info(tag, "loading current user, folders, emails took", MillisSince(t0), "ms");

  t0 = std::chrono::steady_clock::now();
  ordered_json list = ordered_json::array();
  int64_t trashed = 0;
  // The conversation is shown as signed and verified only when the message opened at its end
  // is: a verified message earlier in it vouches for nothing of the newest one's words.
  ordered_json shown_signed = 0, shown_verified = 0;
  ListLines lines;
  {
    std::vector<const store::KezEmail*> shown_as_lines;
    for (size_t i = 0; i + 1 < emails->size(); ++i) shown_as_lines.push_back(&(*emails)[i]);
    lines.Preload(shown_as_lines);
  }
  for (size_t i = 0; i < emails->size(); ++i) {
    const auto& e = (*emails)[i];
    auto f = folder_map.find(e.FolderId);
    if (i + 1 == emails->size()) {
      log::Info("formatting email for details view kezEmail.FolderId", e.FolderId);
      std::optional<Error> failure;
      auto detail = OpenDetail(e, passphrase, search, encrypted_folder, services, &failure);
      if (!detail && failure) {
        // Its body could not be fetched and nothing of it is stored: it stays in the conversation
        // as its line, with why it shows no body (as a message refused for its size does).
        ViewMap line;
        ordered_json listed = lines.Message(e, f == folder_map.end() ? store::EmailFolder{} : f->second);
        for (auto it = listed.begin(); it != listed.end(); ++it) line[it.key()] = std::move(it.value());
        line["error"] = failure->message;
        v["error"] = failure->message;
        list.push_back(SortedView(std::move(line)));
      } else if (detail) {
        v["error"] = detail->contains("error") ? (*detail)["error"] : ordered_json(nullptr);
        v["no_privateKey"] = detail->contains("no_privateKey") ? (*detail)["no_privateKey"] : ordered_json(nullptr);
        if (detail->contains("is_signed") && (*detail)["is_signed"] == 1) shown_signed = 1;
        if (detail->contains("is_verified") && (*detail)["is_verified"] == 1) shown_verified = 1;
        list.push_back(std::move(*detail));
        if (e.IsRead == 0 && v["error"] == false) {
          // Marks the newest message read on the server in the account's lane; nobody waits.
          if (auto ctx = services.mailbox ? services.mailbox() : nullptr) {
            MarkConversationLatestEmailRead(*ctx, tag, account.Id, e.ConversationID, e.Identifier);
          } else {
            log::Error(tag, "email mark as read error", "the mailbox operations are stopped");
          }
        }
      }
    } else {
      log::Info("formatting email for list view kezEmail.FolderId", e.FolderId);
      list.push_back(lines.Message(e, f == folder_map.end() ? store::EmailFolder{} : f->second));
    }
    if (f != folder_map.end() && f->second.FolderType == "trash") ++trashed;
  }
  log::Info(tag, "Formatting", list.size(), "emails took", MillisSince(t0), "ms");
  v["emails"] = std::move(list);

  // Current folder, counted in conversations.
  t0 = std::chrono::steady_clock::now();
  auto total = store::GetAllKezEmailConversationTotal(
      {{"FolderId", db::V(current_folder.Id)}, {"EmailAccountId", db::V(account.Id)}});
  current_folder.MailCount = static_cast<uint32_t>(total.value_or(0));
  v["current_folder"] = store::ToJson(current_folder);
  v["num_messages_trashed"] = trashed;
  log::Info(tag, "GetAllKezEmailConversationTotal took", MillisSince(t0), "ms");

  // Aggregate.
  t0 = std::chrono::steady_clock::now();
  auto meta = store::GetKezEmailConversationMeta(account.Id, conversation.Id);
  if (!meta) {
    log::Error("GetKezEmailConversationMeta error", meta.error().message);
  } else {
    v["has_attachments"] = meta->HasAttachments;
    v["is_locked"] = meta->IsLocked;
    v["is_signed"] = shown_signed;
    v["is_verified"] = shown_verified;
    v["num_messages"] = meta->NumMessages;
    v["has_uid"] = meta->HasUid;
    v["is_read"] = meta->IsRead;
    v["is_flagged"] = meta->IsFlagged;
  }
  log::Info(tag, "GetKezEmailConversationMeta took", MillisSince(t0), "ms");

  // Navigation.
  t0 = std::chrono::steady_clock::now();
  if (encrypted_folder == 1) {
    db::ListQuery lq;
    lq.filter = {{"ConversationID", db::V(std::to_string(conversation.Id))}};
    lq.sortby = {"LatestTimeSent"};
    lq.order = {"desc"};
    lq.limit = 1;
    auto links = store::GetAllKezEmailConversationFolder(lq);
    if (links && !links->empty()) {
      auto n = store::GetNextPreviousIdForEncryptedFolderConversation(conversation, search,
                                                                      links->front().LatestTimeSent);
      v["previous_id"] = n.previous ? ordered_json(*n.previous) : ordered_json(false);
      v["next_id"] = n.next ? ordered_json(*n.next) : ordered_json(false);
    } else {
      v["previous_id"] = nullptr;
      v["next_id"] = nullptr;
    }
  } else {
    auto n = store::GetNextPreviousConversationId(conversation, search, link);
    v["previous_id"] = n.previous ? ordered_json(*n.previous) : ordered_json(false);
    v["next_id"] = n.next ? ordered_json(*n.next) : ordered_json(false);
  }
  log::Info("conversation previous, next calculation took", MillisSince(t0), "ms");
  return SortedView(std::move(v));
}

}  // namespace kez::mailbox

namespace kez::mailbox {
void WaitForViewBackgroundWork() { Background().JoinAll(); }
}  // namespace kez::mailbox
