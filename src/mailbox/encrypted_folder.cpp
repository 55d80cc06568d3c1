// Formatted pages and counts of the Encrypted folder; folders and their conversation counts are
// read once per page.
#include "mailbox/encrypted_folder.h"

#include <map>
#include <nlohmann/json.hpp>

#include "mailbox/list_views.h"
#include "store/email_account.h"
#include "store/oauth_access_token.h"

namespace kez::mailbox {

using nlohmann::ordered_json;

namespace {

// The filter's account must be one of the logged-in user's: the folder never shows another
// user's mail.
Status CheckAccount(const store::EncryptedFilter& filter) {
  // The account id may arrive as a number or as text, so "42" and 42 select the same account. A
  // missing entry, another value type or text that does not start with a number leaves the id at
  // 0.
  auto it = filter.find("EmailAccountId");
  int64_t id = 0;
  if (it != filter.end()) {
    if (auto n = std::get_if<int64_t>(&it->second)) id = *n;
    if (auto s = std::get_if<std::string>(&it->second)) id = std::strtoll(s->c_str(), nullptr, 10);
  }
  auto account = store::GetEmailAccountById(id);
  const int user = store::GetCurrentKezUserId();
  // User id 0 means nobody is logged in and is refused on its own, before owners are compared. An
  // unknown account and another user's account give the same error, so the answer does not reveal
  // which ids exist.
  if (!account || user == 0 || account->EmailAccountKezUserId != user) {
    return Fail(ErrorKind::NotFound, "Email Account not found");
  }
  return Ok();
}

}  // namespace

Result<std::vector<ordered_json>> GetAllFormattedEncryptedKezEmail(const store::EncryptedFilter& filter,
                                                                   const std::vector<std::string>& sortby,
                                                                   const std::vector<std::string>& order,
                                                                   int64_t offset, int64_t limit) {
  KEZ_CHECK(CheckAccount(filter));
  auto rows = store::GetAllEncryptedKezEmail(filter, sortby, order, offset, limit);
  if (!rows) return Fail(rows.error());
  std::map<int64_t, store::EmailFolder> folders;
  ListLines lines;
  // These pointers refer to elements of `rows`, which must therefore not be resized or moved from
  // while they are in use.
  std::vector<const store::KezEmail*> copies;
  for (const auto& e : *rows) copies.push_back(&e);
  lines.Preload(copies);
  std::vector<ordered_json> out;
  out.reserve(rows->size());
  for (const auto& e : *rows) {
    auto it = folders.find(e.FolderId);
    if (it == folders.end()) {
      auto f = store::GetEmailFolderById(e.FolderId);
      // A folder that cannot be read is cached as an empty one, so its messages still get a line.
      // The conversation page below drops such rows instead.
      it = folders.emplace(e.FolderId, f ? *f : store::EmailFolder{}).first;
    }
    out.push_back(lines.Message(e, it->second));
  }
  return out;
}

std::vector<ordered_json> GetAllFormattedEncryptedKezEmailConversations(const store::EncryptedFilter& filter,
                                                                        const std::vector<std::string>& sortby,
                                                                        const std::vector<std::string>& order,
                                                                        int64_t offset, int64_t limit) {
  std::vector<ordered_json> out;
  if (!CheckAccount(filter)) return out;
  auto rows = store::GetAllEncryptedKezEmailConversationItems(filter, sortby, order, offset, limit);
  if (!rows) return out;
  struct Shown {
    store::EmailFolder folder;
    uint32_t count = 0;
  };
  // An empty optional records a folder that was not found. If three rows name the missing folder
  // 7, it is looked up once and all three are skipped.
  std::map<int64_t, std::optional<Shown>> folders;
  ListLines lines;
  // This has to come before the loop, which moves each row away as its line is built.
  lines.Preload(*rows);
  for (auto& row : *rows) {
    auto it = folders.find(row.FolderId);
    if (it == folders.end()) {
      std::optional<Shown> shown;
      if (auto f = store::GetEmailFolderById(row.FolderId)) {
        // The count covers every undeleted conversation of the real folder in this account, not
        // just the encrypted ones. If counting fails, the conversation is still listed, with a
        // count of 0.
        auto total = store::GetAllKezEmailConversationTotal({{"FolderId", db::V(f->Id)},
                                                             {"IsDeleted", db::V(0)},
                                                             {"EmailAccountId", db::V(row.EmailAccountId)}});
        shown = Shown{*f, static_cast<uint32_t>(total.value_or(0))};
      }
      it = folders.emplace(row.FolderId, shown).first;
    }
    // A link may still name a folder that was removed: such a conversation is left out.
    if (!it->second) continue;
    out.push_back(lines.Conversation(std::move(row), it->second->folder, it->second->count));
  }
  return out;
}

Result<int64_t> GetEncryptedKezEmailTotal(const store::EncryptedFilter& filter) {
  KEZ_CHECK(CheckAccount(filter));
  return store::GetEncryptedKezEmailTotal(filter);
}

Result<int64_t> GetEncryptedKezEmailConversationTotal(const store::EncryptedFilter& filter) {
  KEZ_CHECK(CheckAccount(filter));
  // This total comes straight from the store, without the page's check for missing folders, so it
  // need not equal the number of lines shown.
  return store::GetEncryptedKezEmailConversationTotal(filter);
}

}  // namespace kez::mailbox
