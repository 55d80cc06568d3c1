// What the mail store needs from higher layers, filled in by start-up: the secret codec for
// stored passphrases, the mail root folder, and callables into the mailbox, push, jobs and
// service code (which all sit above the store and may not be included from here).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace kez::store {

struct KezEmail;
struct KezEmailData;
struct EmailFolder;
struct KezEmailConversationListItem;

// Encrypts or decrypts a secret for the service user (KezId) that owns it.
using SecretFn = std::function<Result<std::string>(int64_t kez_user_id, const std::string& text)>;
void SetSecretCodec(SecretFn encrypt, SecretFn decrypt);
Result<std::string> EncryptEmailPassword(int64_t kez_user_id, const std::string& text);
Result<std::string> DecryptEmailPassword(int64_t kez_user_id, const std::string& text);

// The mail root ("kez_mail_dir"); every account's mail folder lies below it.
void SetMailRoot(const std::filesystem::path& root);
std::filesystem::path GetMailRoot();

// Callables into the layers above. Unset members are skipped (and logged where a step is lost).
struct MailStoreHooks {
  // Removes one stored copy with everything only it needs (mailbox).
  std::function<void(const KezEmail& email, const std::string& mail_dir_name, bool notify)> delete_single_email;
  // Display forms of list entries (mailbox).
  std::function<nlohmann::ordered_json(const KezEmailConversationListItem& row, const EmailFolder& folder,
                                       uint32_t conversation_count)>
      format_conversation;
  std::function<nlohmann::ordered_json(const KezEmail& email, const EmailFolder& folder)> format_email;
  // Push events (push).
  std::function<void(const KezEmail& email, const KezEmailData& data)> broadcast_email_status;
  std::function<void(int64_t conversation_row_id)> broadcast_conversation_status;
  // Stops the periodic jobs and removes every job row (jobs).
  std::function<void()> remove_background_jobs;
  // Number of the user's active public e-mail keys (crypto).
  std::function<Result<int64_t>(int64_t kez_user_id)> count_active_public_keys;
  // Provider key ("gmail", "other" ...) of an address; an error when it has no single "@" (mime).
  std::function<Result<std::string>(const std::string& address)> domain_of;
  // The signature attachments of an account as a JSON array (outgoing).
  std::function<nlohmann::ordered_json(int64_t account_id, int64_t kez_user_id)> signature_attachments;
  // Web help texts (incoming, outgoing) of the catalogue provider of that name (service).
  std::function<Result<std::pair<std::string, std::string>>(const std::string& provider)> provider_help;
  // Catalogue provider name for the domain part of an address (service).
  std::function<Result<std::string>(const std::string& domain)> provider_for_domain;
};
void SetMailStoreHooks(MailStoreHooks hooks);
const MailStoreHooks& Hooks();

}  // namespace kez::store
