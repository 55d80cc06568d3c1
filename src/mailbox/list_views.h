// The JSON objects of message and conversation list lines, and the formatted pages built from
// them; also the parts every message view shares (preview, sender avatars, attachment list).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/entity.h"
#include "store/conversation_list.h"
#include "store/email_account.h"
#include "store/email_group.h"
#include "store/email_attachment.h"
#include "store/email_folder.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "store/kez_user.h"

namespace kez::mailbox {

// The configured texts and limits the views use; set once at start.
struct ViewSettings {
  int64_t text_limit = 500;                           // characters of a preview
  std::string encrypted_text = "Encrypted by Kestrune";  // preview of an encrypted message
};
void SetViewSettings(const ViewSettings& settings);
ViewSettings GetViewSettings();

// Message list line of one copy in `folder` (the folder that holds it): 25 keys, written in
// ascending key order; the empty object when the copy's content record cannot be read. Never
// decrypts and never touches the network.
nlohmann::ordered_json FormatKezEmail(const store::KezEmail& email, const store::EmailFolder& folder);

// Conversation list line: the row's conversation with its newest message in `folder` (looked up
// when the row carries none), the folder shown with `conversation_count` as its mail count, and
// the flags aggregated over the conversation. 29 keys (27 when the aggregate cannot be read);
// the empty object when there is no message or no content record.
nlohmann::ordered_json FormatKezEmailConversation(store::KezEmailConversationListItem row,
                                                  const store::EmailFolder& folder, uint32_t conversation_count);

// The lines of one page: what every line reads alike (the current user, the user's accounts, the
// senders' contact records, the configured limits) is read once, and the content records and
// kept previews of the page's copies in a few queries instead of a few per line. The output of
// each line is that of the single-line functions above.
class ListLines {
 public:
  ListLines();
  ~ListLines();
  ListLines(const ListLines&) = delete;
  ListLines& operator=(const ListLines&) = delete;
  // Reads ahead the content records and kept previews of these copies.
  void Preload(const std::vector<const store::KezEmail*>& copies);
  // Reads ahead the content records and kept previews of the rows' copies and the aggregates of
  // their conversations.
  void Preload(const std::vector<store::KezEmailConversationListItem>& rows);
  nlohmann::ordered_json Message(const store::KezEmail& email, const store::EmailFolder& folder);
  nlohmann::ordered_json Conversation(store::KezEmailConversationListItem row, const store::EmailFolder& folder,
                                      uint32_t conversation_count);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Message list lines of these copies, all in `folder`.
std::vector<nlohmann::ordered_json> FormatKezEmailPage(const std::vector<store::KezEmail>& rows,
                                                       const store::EmailFolder& folder);
// A page of a folder's message list as list lines (the query's rows as whole copies).
Result<std::vector<nlohmann::ordered_json>> GetAllFormattedKezEmail(const db::ListQuery& query,
                                                                    const store::EmailFolder& folder);
// A page of a folder's conversation list as list lines, the folder shown with `total`. A search
// ("Subject__contains") needs the message join, which also matches the senders of the folder.
Result<std::vector<nlohmann::ordered_json>> GetAllFormattedKezEmailConversation(
    const store::ConversationFilter& filter, const std::vector<std::string>& sortby,
    const std::vector<std::string>& order, int64_t offset, int64_t limit, const store::EmailFolder& folder,
    uint32_t total, bool with_message = false);

// ---- Parts shared with the detail views.

// Preview of some bytes: the text without markup, HTML-escaped, then cut to `limit` characters
// when it is longer than `limit` bytes.
std::string PreviewOf(std::string_view bytes, int64_t limit);
// The cut alone: longer than `limit` bytes gives the first `limit` characters.
std::string CutPreview(std::string text, int64_t limit);

struct SenderView {
  std::string avatar_text;
  std::string medium_avatar_url;
  std::string avatar_url;
  std::string avatar_file_name;
  bool own = false;          // sent from one of the current user's accounts
  bool can_reply_encrypted = false;
};
// The current user's record (resource owner of the current login), when there is one.
std::optional<store::KezUser> CurrentKezUser();
// The sender rules for the messages of one view: the user's accounts are read once and each
// sender address's contact record once.
class SenderLookup {
 public:
  explicit SenderLookup(std::optional<store::KezUser> user);
  SenderView Of(const store::KezEmailData& data);

 private:
  std::optional<store::KezUser> user_;
  bool accounts_read_ = false;
  std::vector<store::EmailAccount> accounts_;
  std::map<std::string, std::optional<store::UserContact>> contacts_;
};
// The sender rules: initials, the brand picture of the domain, then the user's own avatars for
// an address of one of the user's accounts (exact bytes), else a trusted contact's avatars.
SenderView SenderOf(const store::KezEmailData& data, const std::optional<store::KezUser>& user);
// The attachment rows of the message in the content record's account, store order.
std::vector<store::EmailAttachment> AttachmentsOf(const store::KezEmailData& data);

}  // namespace kez::mailbox
