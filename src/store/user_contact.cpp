// Column mapping of the secure-contact query row.
#include "store/user_contact.h"

namespace kez::store {

const db::Table<UserContact>& UserContact::Table() {
  static const auto t = [] {
    db::Table<UserContact> t("");
    AddFriendshipLinkColumns(AddKezUserColumns(t));
    return t;
  }();
  return t;
}

}  // namespace kez::store
