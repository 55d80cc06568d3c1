// Queries and deletes over a list of keys, shared by the store's batch lookups: a page's worth of
// keys is read in one query per chunk, staying under SQLite's limit on bound parameters.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "db/entity.h"
#include "util/result.h"

namespace kez::store {

// The rows of `head` + " (?, …)" + `tail`, run once per chunk of `keys` with `lead` bound ahead
// of the chunk's keys; `head` ends in "IN". Rows come chunk after chunk, each in the query's order.
template <class R>
Result<std::vector<R>> QueryByKeys(std::string_view head, const db::Params& lead, const std::vector<std::string>& keys,
                                   std::string_view tail = {}) {
  constexpr size_t kChunk = 500;  // well under SQLite's limit on bound parameters
  std::vector<R> out;
  for (size_t at = 0; at < keys.size(); at += kChunk) {
    std::string sql(head);
    sql += " (";
    db::Params params = lead;
    for (size_t i = at; i < keys.size() && i < at + kChunk; ++i) {
      sql += i == at ? "?" : ", ?";
      params.push_back(db::V(keys[i]));
    }
    sql += ')';
    sql += tail;
    auto rows = KEZ_TRY(db::Query<R>(sql, params));
    for (auto& r : rows) out.push_back(std::move(r));
  }
  return out;
}

// Deletes the rows of `table` kept for the given body files (empty paths are ignored).
inline Status DeleteByFilePaths(std::string_view table, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (p.empty()) continue;
    KEZ_CHECK(db::Exec("DELETE FROM " + std::string(table) + " WHERE file_path = ?", {db::V(p)}));
  }
  return Ok();
}

}  // namespace kez::store
