// Table descriptions: a record type maps to one table, its fields to columns. Each record type
// has one static Table<E> (returned by its Table() function) built from member pointers; the
// same description serves query rows, which are read but never registered.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "db/value.h"
#include "util/text.h"

namespace kez::db {

enum class ColumnType { Integer, BigInt, Bool, Text, Real };

struct ColumnOpts {
  int size = 255;                  // varchar size of text columns (not enforced by SQLite)
  bool unique = false;
  bool bigint = false;             // declare an integer column as bigint
  std::optional<Value> def;        // default other than the zero value
  const char* column = nullptr;    // explicit column name instead of the snake-case field name
};

struct ColumnDef {
  std::string field;
  std::string column;
  ColumnType type;
  int size = 255;
  bool unique = false;
  bool primary = false;
  Value def;
  std::string SqlType() const;
  std::string SqlDefault() const;
};

using Row = std::vector<Value>;  // one value per column, in column order

// The untyped part of a table description, which the generic SQL code works with.
class TableSchema {
 public:
  explicit TableSchema(std::string name) : name_(std::move(name)) {}
  virtual ~TableSchema() = default;
  const std::string& Name() const { return name_; }
  const std::vector<ColumnDef>& Columns() const { return cols_; }
  const std::vector<std::vector<std::string>>& UniqueGroups() const { return uniques_; }
  const std::vector<std::vector<std::string>>& Indexes() const { return indexes_; }
  // Column index of a field or column name, or -1.
  int Find(std::string_view field_or_column) const;
  int PrimaryIndex() const;

 protected:
  std::string name_;
  std::vector<ColumnDef> cols_;
  std::vector<std::vector<std::string>> uniques_;  // column names unique together
  std::vector<std::vector<std::string>> indexes_;  // column names of plain indexes
};

template <class E>
class Table : public TableSchema {
 public:
  explicit Table(std::string name) : TableSchema(std::move(name)) {}

  template <class M>
  Table& Col(const char* field, M E::*member, ColumnOpts o = {}) {
    ColumnDef c;
    c.field = field;
    c.column = o.column ? o.column : SnakeCase(field);
    c.size = o.size;
    c.unique = o.unique;
    c.primary = c.field == "Id";
    if constexpr (std::is_same_v<M, bool>) {
      c.type = ColumnType::Bool;
      c.def = o.def ? *o.def : Value(int64_t{0});
      get_.push_back([member](const E& e) { return Value(int64_t{e.*member ? 1 : 0}); });
      set_.push_back([member](E& e, const Value& v) { e.*member = ToInt(v) != 0; });
    } else if constexpr (std::is_integral_v<M>) {
      c.type = o.bigint ? ColumnType::BigInt : ColumnType::Integer;
      c.def = o.def ? *o.def : Value(int64_t{0});
      get_.push_back([member](const E& e) { return Value(static_cast<int64_t>(e.*member)); });
      set_.push_back([member](E& e, const Value& v) { e.*member = static_cast<M>(ToInt(v)); });
    } else if constexpr (std::is_floating_point_v<M>) {
      c.type = ColumnType::Real;
      c.def = o.def ? *o.def : Value(0.0);
      get_.push_back([member](const E& e) { return Value(static_cast<double>(e.*member)); });
      set_.push_back([member](E& e, const Value& v) { e.*member = static_cast<M>(ToDouble(v)); });
    } else {
      static_assert(std::is_same_v<M, std::string>, "column members are integers, booleans, reals or std::string");
      c.type = ColumnType::Text;
      c.def = o.def ? *o.def : Value(std::string());
      get_.push_back([member](const E& e) { return Value(e.*member); });
      set_.push_back([member](E& e, const Value& v) { e.*member = ToText(v); });
    }
    cols_.push_back(std::move(c));
    return *this;
  }
  // Fields (by field name) whose values are unique together.
  Table& UniqueTogether(const std::vector<std::string>& fields) {
    uniques_.push_back(ColumnsOf(fields));
    return *this;
  }
  // Fields by name; an entry holding "(" is an SQL expression over columns (e.g. "LOWER(subject)"),
  // taken as written, for queries that filter on that same expression.
  Table& Index(const std::vector<std::string>& fields) {
    indexes_.push_back(ColumnsOf(fields));
    return *this;
  }

  Row ToRow(const E& e) const {
    Row r;
    r.reserve(get_.size());
    for (auto& g : get_) r.push_back(g(e));
    return r;
  }
  // Fills a record from result columns matched by column name (or field name); other fields keep their zero value.
  E FromColumns(const std::vector<int>& col_index, const Row& row) const {
    E e{};
    for (size_t i = 0; i < col_index.size() && i < row.size(); ++i) {
      if (col_index[i] >= 0) set_[col_index[i]](e, row[i]);
    }
    return e;
  }
  void SetId(E& e, int64_t id) const {
    int p = PrimaryIndex();
    if (p >= 0) set_[p](e, Value(id));
  }
  int64_t GetId(const E& e) const {
    int p = PrimaryIndex();
    return p >= 0 ? ToInt(get_[p](e)) : 0;
  }

 private:
  std::vector<std::string> ColumnsOf(const std::vector<std::string>& fields) const {
    std::vector<std::string> out;
    for (auto& f : fields) {
      if (f.find('(') != std::string::npos) {
        out.push_back(f);
        continue;
      }
      int i = Find(f);
      out.push_back(i >= 0 ? cols_[i].column : SnakeCase(f));
    }
    return out;
  }
  std::vector<std::function<Value(const E&)>> get_;
  std::vector<std::function<void(E&, const Value&)>> set_;
};

}  // namespace kez::db
