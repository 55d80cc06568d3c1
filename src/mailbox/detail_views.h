// The opened message and the opened conversation: body as sanitised HTML, protection state,
// reply lists, recipients, attachments with sizes, outbox state and previous/next neighbours.
// Opening is not read-only: a body not yet stored is downloaded, a service-held message is
// synchronised, an encrypted body is decrypted and a detached signature is checked.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/kez_email.h"
#include "store/kez_email_conversation.h"
#include "store/kez_email_data.h"
#include "store/kez_user.h"
#include "sync/decryption.h"
#include "sync/verification.h"
#include "util/result.h"

namespace kez::mailbox {

struct Context;

// What opening needs of other modules. An unset member counts as a failing step (download,
// synchronisation, decryption, read mark) or as "no" (private key, verification).
struct DetailServices {
  // Fetches the body of an undownloaded copy over IMAP and returns the copy as stored after it;
  // pushes nothing itself.
  std::function<Result<store::KezEmail>(const store::KezUser& user, const store::EmailAccount& account,
                                        const store::KezEmail& email)>
      download;
  // Synchronises a service-held copy with the service; changes the copy given.
  std::function<Status(store::KezEmail& email)> sync_with_api;
  // Whether the user has an active private e-mail key.
  std::function<bool(const store::KezUser& user)> has_private_key;
  // Decrypts the stored encrypted body (and updates the content record and attachment rows).
  std::function<Result<sync::DisplayedEmail>(store::KezEmailData& data, const std::string& passphrase,
                                             bool skip_verification)>
      read_encrypted;
  // Checks a detached signature over the signed text.
  std::function<sync::VerificationOutcome(const store::KezUser& user, const std::string& text,
                                          const std::string& signature, const std::string& sender)>
      verify_signature;
  // Confirms the service account with the code a message carried; the HTTP status.
  std::function<long(const std::string& code)> verify_account;
  // The mailbox operations, whose account lanes mark an opened conversation's newest message
  // read and push its new state; nothing once they are stopped.
  std::function<std::shared_ptr<Context>()> mailbox;
  // Runs work that nobody waits for (a typed passphrase remembered beside the request).
  std::function<void(std::function<void()> work)> run_in_background;
};
// The services every view uses unless given others; bound at start.
void SetDetailServices(DetailServices services);
DetailServices GetDetailServices();
// Decryption, signature check, private-key lookup and account confirmation through the sync,
// crypto and service modules, and an owned thread for background work.
DetailServices DefaultDetailServices();
// Waits for the background work of the default services (the stop of the program).
void WaitForViewBackgroundWork();

// The opened message: 43 keys; the empty object when its content record is missing; nothing
// when there is no logged-in user, the copy or its account is another user's, the account or
// folder is missing, or the download fails while nothing of the message is stored (a message
// stored here, also one without a UID yet, opens from what is stored). `encrypted_folder` 1
// navigates the Encrypted folder.
// The passphrase is never logged.
std::optional<nlohmann::ordered_json> FormatKezEmailDetail(const store::KezEmail& email, const std::string& passphrase,
                                                           const std::string& search, int encrypted_folder);
std::optional<nlohmann::ordered_json> FormatKezEmailDetail(const store::KezEmail& email, const std::string& passphrase,
                                                           const std::string& search, int encrypted_folder,
                                                           const DetailServices& services);

// The opened conversation: its folders, its 100 newest messages oldest first (the last opened
// as a message detail, the others as list lines), its aggregate and neighbours. A last message
// whose body could not be fetched, with nothing of it stored, is shown as its list line with the
// failure as its "error" (and the conversation's). An unread last message that opens without
// error is marked read in the background. Nothing when there is no
// logged-in user or the account is another user's.
std::optional<nlohmann::ordered_json> FormatKezEmailConversationDetail(
    const store::KezEmailConversation& conversation, const store::EmailAccount& account,
    const store::KezEmailConversationFolder& link, const std::string& passphrase, const std::string& search,
    int encrypted_folder, store::EmailFolder current_folder);
std::optional<nlohmann::ordered_json> FormatKezEmailConversationDetail(
    const store::KezEmailConversation& conversation, const store::EmailAccount& account,
    const store::KezEmailConversationFolder& link, const std::string& passphrase, const std::string& search,
    int encrypted_folder, store::EmailFolder current_folder, const DetailServices& services);

}  // namespace kez::mailbox
