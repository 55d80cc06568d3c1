// Service users known locally: the logged-in user and every secure contact (table kez_user),
// and the clean-up of a deleted user's dependent rows.
#pragma once
#include <cstdint>
#include <string>

#include "db/entity.h"
#include "store/base_columns.h"
#include "util/result.h"

namespace kez::store {

struct KezUser {
  int64_t Id = 0;
  int KezId = 0;  // the service's user id; the lookup key everywhere
  std::string FirstName;
  std::string LastName;
  std::string PrimaryEmailAddress;
  std::string AvatarFileName;
  std::string AvatarUrl;
  std::string MediumAvatarUrl;
  int IsKezUser = 0;
  int PrimaryEmailId = 0;
  int ActivePublicKeyId = 0;
  int ActivePrivateKeyId = 0;
  int FullyTrustedBy = 0;
  int PartiallyTrusts = 0;
  int FullyTrusts = 0;
  std::string KezUserStatus;
  bool Otp = false;

  static const db::Table<KezUser>& Table();
};

// The kez_user columns, in table order, added to the description of KezUser or of a query row
// built on it (UserContact), so the field list is written once.
template <class T>
db::Table<T>& AddKezUserColumns(db::Table<T>& t) {
  const BaseColumns<T, KezUser> col(t);
  col("Id", &KezUser::Id);
  col("KezId", &KezUser::KezId);
  col("FirstName", &KezUser::FirstName, {.size = 128});
  col("LastName", &KezUser::LastName, {.size = 128});
  col("PrimaryEmailAddress", &KezUser::PrimaryEmailAddress, {.size = 128});
  col("AvatarFileName", &KezUser::AvatarFileName, {.size = 128});
  col("AvatarUrl", &KezUser::AvatarUrl, {.size = 128});
  col("MediumAvatarUrl", &KezUser::MediumAvatarUrl, {.size = 128});
  col("IsKezUser", &KezUser::IsKezUser);
  col("PrimaryEmailId", &KezUser::PrimaryEmailId);
  col("ActivePublicKeyId", &KezUser::ActivePublicKeyId);
  col("ActivePrivateKeyId", &KezUser::ActivePrivateKeyId);
  col("FullyTrustedBy", &KezUser::FullyTrustedBy);
  col("PartiallyTrusts", &KezUser::PartiallyTrusts);
  col("FullyTrusts", &KezUser::FullyTrusts);
  col("KezUserStatus", &KezUser::KezUserStatus, {.size = 128});
  col("Otp", &KezUser::Otp);
  return t;
}

Result<int64_t> AddKezUser(KezUser& user);
Result<KezUser> GetKezUserById(int64_t id);
Status UpdateKezUserById(const KezUser& user);
// One column of the row by id, for writes that follow a service call: the rest of the row may
// have changed while the call ran (an identity sync, another key step) and stays as it is now.
Status SetKezUserActivePublicKey(int64_t id, int key_id);
Status MarkKezUserVerified(int64_t id);
Status DeleteKezUser(int64_t id);
// First row whose KezId equals the service user id.
Result<KezUser> GetKezUserByKezId(int64_t kez_id);

// Deletes the rows that belong to a deleted service user (local id, service id). Each statement
// runs on its own; a failing one is logged and the rest still run.
void AfterDeleteKezUser(int64_t local_id, int64_t kez_id);

}  // namespace kez::store
