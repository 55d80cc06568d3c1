// The diagnostic search: its own logged-in connection, the inbox read-only, UID SEARCH SINCE
// 17-Jul-2016, counts and numbers logged, logout on every way out after the dial.
#include "sync/diagnostic_search.h"

#include <string>

#include "accounts/imap_connections.h"
#include "imap/client.h"
#include "store/email_settings.h"
#include "util/log.h"

namespace kez::sync {

Result<std::vector<uint32_t>> Search(const store::EmailAccount& account) {
  log::Info("Imap search");
  log::Info("Search.Execute");
  auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
  if (!settings || settings->IsAuthenticated != 1) return Fail(ErrorKind::Invalid, accounts::kInvalidEmailSettings);
  const std::string prefix = "Search[" + account.EmailAccountEmail + "] ";
  auto client = accounts::DialImapAccount(account, prefix);
  if (!client) {
    log::Error("DialTLS error at:", settings->IncomingServerHost + ":" + std::to_string(settings->IncomingServerPort),
               client.error().message);
    return Fail(client.error());
  }
  log::Info("Connected");
  struct LogoutOnExit {
    imap::Client& c;
    ~LogoutOnExit() { (void)c.Logout(); }
  } logout{**client};

  auto status = (*client)->Select("INBOX", true);
  if (!status) {
    log::Error("Imap seq error ", status.error().message);
    return Fail(status.error());
  }
  log::Info("inbox status", "messages", status->messages, "uidnext", status->uid_next);
  imap::SearchCriteria since;
  since.Since(2016, 7, 17);
  auto uids = (*client)->UidSearch(since);
  if (!uids) {
    log::Error("search error", uids.error().message);
    return std::vector<uint32_t>{};
  }
  std::string numbers;
  for (uint32_t uid : *uids) numbers += (numbers.empty() ? "" : " ") + std::to_string(uid);
  log::Info("total mails", uids->size());
  log::Info("seqNumbers", numbers);
  return *uids;
}

}  // namespace kez::sync
