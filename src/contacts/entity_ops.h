// Writers of the contacts records that touch only an existing row: the row is read by its id
// first, and the read's error (no row) is returned without writing.
#pragma once
#include <cstdint>

#include "db/entity.h"

namespace kez::contacts::detail {

template <class E>
Status UpdateExisting(const E& e) {
  auto old = db::GetById<E>(E::Table().GetId(e));
  if (!old) return Fail(old.error());
  return db::UpdateById(e);
}

template <class E>
Status DeleteExisting(int64_t id) {
  auto old = db::GetById<E>(id);
  if (!old) return Fail(old.error());
  return db::Delete<E>(id);
}

}  // namespace kez::contacts::detail
