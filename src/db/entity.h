// The access family every stored record shares: Add, GetById, GetFirst (by fields), GetAll
// (filters, field lists, sorting, paging), UpdateById, Delete, counts and raw queries read into
// records or query rows. A record type E provides `static const db::Table<E>& Table();`.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/database.h"
#include "db/table.h"
#include "db/value.h"
#include "util/result.h"

namespace kez::db {

// Filter entries: key is a field or column name, optionally followed by "__" and an operator
// (exact, iexact, contains, icontains, startswith, istartswith, endswith, iendswith, gt, gte,
// lt, lte, in, isnull); a "." in the key is read as "__". "in" takes its values in `list`.
struct Condition {
  std::string key;
  Value value;
  std::vector<Value> list;
  Condition(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  Condition(std::string k, std::vector<Value> l) : key(std::move(k)), list(std::move(l)) {}
};
using Filter = std::vector<Condition>;

// How a limit of -1 is read: capped members read it as "no limit given" (the default cap of
// 1000 rows applies and the offset is not used); uncapped members read it as "every row".
enum class LimitMode { Capped, Uncapped };

struct ListQuery {
  Filter filter;
  std::vector<std::string> fields;
  std::vector<std::string> sortby;
  std::vector<std::string> order;
  std::vector<std::string> groupby;
  int64_t offset = 0;
  int64_t limit = 0;
};

inline constexpr int64_t kDefaultRowCap = 1000;
inline constexpr const char* kNoRowError = "<QuerySeter> no row found";
inline constexpr const char* kMissedPkError = "missed pk value";

// Untyped core, working on rows in column order.
namespace detail {
Result<int64_t> Insert(const TableSchema& t, const Row& row);
Result<Row> SelectById(const TableSchema& t, int64_t id);
Result<Row> SelectFirst(const TableSchema& t, const Filter& f);
Status Update(const TableSchema& t, const Row& row);
Status Delete(const TableSchema& t, int64_t id);
Result<std::vector<Row>> SelectList(const TableSchema& t, const ListQuery& q, LimitMode mode);
Result<std::vector<FieldMap>> SelectFields(const TableSchema& t, const ListQuery& q, LimitMode mode);
Result<int64_t> Count(const TableSchema& t, const Filter& f);
std::vector<int> MapColumns(const TableSchema& t, const std::vector<std::string>& columns);
std::vector<int> AllColumns(const TableSchema& t);
}  // namespace detail

template <class E>
Result<int64_t> Add(E& e) {
  const auto& t = E::Table();
  auto id = detail::Insert(t, t.ToRow(e));
  if (id) t.SetId(e, *id);
  return id;
}

template <class E>
Result<E> GetById(int64_t id) {
  const auto& t = E::Table();
  auto row = detail::SelectById(t, id);
  if (!row) return Fail(row.error());
  return t.FromColumns(detail::AllColumns(t), *row);
}

// First row (ascending Id) whose conditions all hold.
template <class E>
Result<E> GetFirst(const Filter& f) {
  const auto& t = E::Table();
  auto row = detail::SelectFirst(t, f);
  if (!row) return Fail(row.error());
  return t.FromColumns(detail::AllColumns(t), *row);
}

template <class E>
Result<std::vector<E>> GetAll(const ListQuery& q, LimitMode mode) {
  const auto& t = E::Table();
  auto rows = detail::SelectList(t, q, mode);
  if (!rows) return Fail(rows.error());
  std::vector<E> out;
  out.reserve(rows->size());
  auto idx = detail::AllColumns(t);
  for (auto& r : *rows) out.push_back(t.FromColumns(idx, r));
  return out;
}

// The list query with a field list: one map per row holding exactly the asked fields.
template <class E>
Result<std::vector<FieldMap>> GetAllFields(const ListQuery& q, LimitMode mode) {
  return detail::SelectFields(E::Table(), q, mode);
}

template <class E>
Status UpdateById(const E& e) {
  const auto& t = E::Table();
  return detail::Update(t, t.ToRow(e));
}

template <class E>
Status Delete(int64_t id) {
  return detail::Delete(E::Table(), id);
}

template <class E>
Result<int64_t> Count(const Filter& f) {
  return detail::Count(E::Table(), f);
}

// Raw SELECT read into records or query rows; columns map to fields by column name.
template <class R>
Result<std::vector<R>> Query(const std::string& sql, const Params& params = {}) {
  auto raw = QueryRaw(sql, params);
  if (!raw) return Fail(raw.error());
  const auto& t = R::Table();
  auto idx = detail::MapColumns(t, raw->columns);
  std::vector<R> out;
  out.reserve(raw->rows.size());
  for (auto& r : raw->rows) out.push_back(t.FromColumns(idx, r));
  return out;
}

// First row of a raw SELECT; none gives the no-row error.
template <class R>
Result<R> QueryOne(const std::string& sql, const Params& params = {}) {
  auto rows = Query<R>(sql, params);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(ErrorKind::NotFound, kNoRowError);
  return std::move(rows->front());
}

// Reads every row of a list query page by page, for internal callers that must see all rows.
template <class E>
Result<std::vector<E>> GetEvery(Filter f, int64_t page = kDefaultRowCap) {
  std::vector<E> out;
  ListQuery q;
  q.filter = std::move(f);
  q.sortby = {"Id"};
  q.order = {"asc"};
  q.limit = page;
  for (int64_t off = 0;; off += page) {
    q.offset = off;
    auto rows = GetAll<E>(q, LimitMode::Uncapped);
    if (!rows) return Fail(rows.error());
    size_t n = rows->size();
    for (auto& r : *rows) out.push_back(std::move(r));
    if (static_cast<int64_t>(n) < page) break;
  }
  return out;
}

// `OrmTotal`: the query row of raw counts.
struct OrmTotal {
  int64_t Total = 0;
  static const db::Table<OrmTotal>& Table();
};

}  // namespace kez::db
