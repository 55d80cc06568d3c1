// Bodies sanitised ahead of their first opening, from the same inputs the opening reads.
#include "mailbox/body_preparation.h"

#include <filesystem>

#include "mailbox/list_views.h"
#include "mailbox/safe_bodies.h"
#include "store/email_account.h"
#include "store/kez_email_data.h"
#include "util/files.h"
#include "util/clock.h"
#include "util/log.h"

namespace kez::mailbox {
namespace {

// How often a body still unsettled when its turn comes is looked at again.
constexpr int kAttempts = 3;


}  // namespace

Result<BodyPrepared> PrepareSafeBody(int64_t account_id, const std::string& message_id,
                                     std::shared_ptr<Clock> clock) {
  auto data = store::GetKezEmailDataByMessageId(account_id, message_id);
  if (!data) return BodyPrepared::kNotNeeded;  // removed meanwhile
  // A decrypted body is never kept; the opening shows the HTML file whenever there is one.
  if (data->HtmlMessageFileName.empty() || !data->EncryptedDataFileName.empty()) return BodyPrepared::kNotNeeded;
  std::error_code ec;
  const auto size = std::filesystem::file_size(data->HtmlMessageFileName, ec);
  if (ec || size < kPreparedBodyMinBytes) return BodyPrepared::kNotNeeded;
  auto account = store::GetEmailAccountById(account_id);
  if (!account) return BodyPrepared::kNotNeeded;

  const auto t0 = std::chrono::steady_clock::now();
  SafeBodies bodies(std::move(clock));
  const SafeBodySource source = bodies.Identify(data->HtmlMessageFileName, true);
  if (!source.identity) return BodyPrepared::kNotNeeded;
  if (!source.identity->settled) return BodyPrepared::kNotSettled;
  auto body = ReadFile(data->HtmlMessageFileName);
  if (!body) return Fail(body.error());
  if (body->empty()) return BodyPrepared::kNotNeeded;
  const CidAddresses cids = data->HasAttachments >= 1 ? CidAddressesOf(AttachmentsOf(*data)) : CidAddresses{};
  (void)bodies.Of(source, account_id, account->EmailAccountKezUserId, cids, [&] { return SanitiseBody(*body, cids); });
  log::Info("Prepared the body of", message_id, "for its first opening in", MillisSince(t0), "ms");
  return BodyPrepared::kKept;
}

BodyPreparation::BodyPreparation(size_t max_waiting) : max_waiting_(max_waiting) {}

void BodyPreparation::Queue(int64_t account_id, const std::string& message_id) {
  if (tasks_.Pending() >= max_waiting_) return;
  Schedule(account_id, message_id, 1);
}

size_t BodyPreparation::Waiting() { return tasks_.Pending(); }

void BodyPreparation::Stop() { tasks_.Stop(); }

void BodyPreparation::Schedule(int64_t account_id, const std::string& message_id, int attempt) {
  // A little after the file can be kept; the key makes a body queued twice wait once.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kBodySettleTime) +
                    std::chrono::milliseconds(500);
  tasks_.Schedule(std::to_string(account_id) + "\n" + message_id, wait, [this, account_id, message_id, attempt] {
    auto prepared = PrepareSafeBody(account_id, message_id);
    if (!prepared) {
      log::Error("Preparing the body of", message_id, "failed:", prepared.error().message);
    } else if (*prepared == BodyPrepared::kNotSettled && attempt < kAttempts) {
      Schedule(account_id, message_id, attempt + 1);
    }
  });
}

}  // namespace kez::mailbox
