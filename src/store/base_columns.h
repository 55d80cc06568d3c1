// Registering a base record's fields on the description of a record built on it, so a query row
// that extends a stored record shares that record's column list instead of repeating it.
#pragma once
#include "db/table.h"

namespace kez::store {

template <class T, class Base>
class BaseColumns {
 public:
  explicit BaseColumns(db::Table<T>& t) : t_(t) {}
  template <class M>
  void operator()(const char* field, M Base::*member, db::ColumnOpts o = {}) const {
    M T::*own = member;  // a field of the base is a field of every record built on it
    t_.Col(field, own, o);
  }

 private:
  db::Table<T>& t_;
};

}  // namespace kez::store
