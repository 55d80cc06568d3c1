// The field-table JSON codec of the service records: a table per record lists its JSON keys in
// wire order, each bound to a member whose type gives its kind; encoding and the lenient decoding
// of answers both walk that table. Internal to the service module (it carries the JSON library).
#pragma once
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/api_records.h"
#include "util/result.h"

namespace kez::service::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

template <class R>
class Table;

// The table of a record type, built once from the record's description: an overload
// `void Describe(Table<R>&)` that names its members in wire order (api_json.h holds them; it is
// found by argument-dependent lookup, so a description may sit beside its record's type too).
template <class R>
const Table<R>& TableOf();

// A text member that holds any JSON value as its JSON text (a member the client carries unread).
struct AnyJsonTag {};
inline constexpr AnyJsonTag kAnyJson{};

// ---- one value by its C++ type ----
// Reading never fails: a JSON value of another type leaves `out` as it was (callers start from
// the empty value), so one odd member never stops the rest of an answer from being read.
void Read(const Json& j, std::string& out);
void Read(const Json& j, int64_t& out);  // whole numbers within range only: no fractions, no texts
void Read(const Json& j, bool& out);
void Read(const Json& j, DateTime& out);  // RFC 3339 text only
template <class T>
void Read(const Json& j, std::vector<T>& out);
template <class T>
void Read(const Json& j, std::optional<std::vector<T>>& out);
template <class T>
void Read(const Json& j, std::map<std::string, T>& out);
template <class R>
  requires std::is_class_v<R>
void Read(const Json& j, R& out);

OrderedJson Write(const std::string& v);
OrderedJson Write(int64_t v);
OrderedJson Write(bool v);
OrderedJson Write(const DateTime& v);
template <class T>
OrderedJson Write(const std::vector<T>& v);
template <class T>
OrderedJson Write(const std::optional<std::vector<T>>& v);  // unset: null
template <class T>
OrderedJson Write(const std::map<std::string, T>& v);        // members ordered by key
template <class R>
  requires std::is_class_v<R>
OrderedJson Write(const R& v);

// RFC 3339 date-time text to Unix seconds; false for any other text.
bool ParseRfc3339(const std::string& text, int64_t& unix_seconds);

// ---- the table ----
template <class R>
class Table {
 public:
  template <class M>
  Table& Field(const char* key, M R::*member) {
    fields_.push_back({key, [member](const Json& j, R& r) { Read(j, r.*member); },
                       [member](const R& r) { return Write(r.*member); }});
    return *this;
  }
  // A list member with a mark of whether the answer held it as a list: mirrors of such a list
  // delete local rows only when it did, since a missing or garbled member also decodes empty.
  template <class T>
  Table& Field(const char* key, std::vector<T> R::*member, bool R::*listed) {
    fields_.push_back({key,
                       [member, listed](const Json& j, R& r) {
                         Read(j, r.*member);
                         r.*listed = j.is_array();
                       },
                       [member](const R& r) { return Write(r.*member); }});
    return *this;
  }
  Table& Field(const char* key, std::string R::*member, AnyJsonTag) {
    fields_.push_back({key,
                       [member](const Json& j, R& r) { r.*member = j.dump(-1, ' ', false, Json::error_handler_t::replace); },
                       [member](const R& r) {
                         if ((r.*member).empty()) return OrderedJson();
                         return OrderedJson::parse(r.*member, nullptr, false);
                       }});
    return *this;
  }

  // An object fills the members it names; a missing or null member leaves its field as it was,
  // as does any value that is not an object.
  void FromJson(const Json& j, R& out) const {
    if (!j.is_object()) return;
    for (const auto& f : fields_) {
      auto it = j.find(f.key);
      if (it == j.end() || it->is_null()) continue;
      f.read(*it, out);
    }
  }

  // Every member, in the table's order.
  OrderedJson ToJson(const R& r) const {
    OrderedJson j = OrderedJson::object();
    for (const auto& f : fields_) j[f.key] = f.write(r);
    return j;
  }

 private:
  struct Entry {
    const char* key;
    std::function<void(const Json&, R&)> read;
    std::function<OrderedJson(const R&)> write;
  };
  std::vector<Entry> fields_;
};

template <class R>
const Table<R>& TableOf() {
  static const Table<R> table = [] {
    Table<R> t;
    Describe(t);
    return t;
  }();
  return table;
}

// ---- containers and records ----
template <class T>
void Read(const Json& j, std::vector<T>& out) {
  if (!j.is_array()) return;
  out.clear();
  for (const auto& item : j) {
    T value{};
    Read(item, value);
    out.push_back(std::move(value));
  }
}

template <class T>
void Read(const Json& j, std::optional<std::vector<T>>& out) {
  if (!j.is_array()) return;
  std::vector<T> list;
  Read(j, list);
  out = std::move(list);
}

template <class T>
void Read(const Json& j, std::map<std::string, T>& out) {
  if (!j.is_object()) return;
  out.clear();
  for (const auto& [key, item] : j.items()) {
    T value{};
    Read(item, value);
    out[key] = std::move(value);
  }
}

template <class R>
  requires std::is_class_v<R>
void Read(const Json& j, R& out) {
  TableOf<R>().FromJson(j, out);
}

template <class T>
OrderedJson Write(const std::vector<T>& v) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& item : v) arr.push_back(Write(item));
  return arr;
}

template <class T>
OrderedJson Write(const std::optional<std::vector<T>>& v) {
  if (!v) return nullptr;
  return Write(*v);
}

template <class T>
OrderedJson Write(const std::map<std::string, T>& v) {
  OrderedJson obj = OrderedJson::object();
  for (const auto& [key, item] : v) obj[key] = Write(item);
  return obj;
}

template <class R>
  requires std::is_class_v<R>
OrderedJson Write(const R& v) {
  return TableOf<R>().ToJson(v);
}

// ---- whole bodies ----
// An answer's body. One that is not JSON, or whose top level has another shape than `out`
// (an array for a record, an object for a list), leaves `out` untouched.
template <class T>
void Decode(std::string_view body, T& out) {
  Read(Json::parse(body.begin(), body.end(), nullptr, false), out);
}
// A text answer is the body as it came.
inline void Decode(std::string_view body, std::string& out) { out.assign(body); }

// A request body. Fails (kind Parse) when a text is not valid UTF-8.
template <class T>
Result<std::string> Encode(const T& value) {
  try {
    return Write(value).dump();
  } catch (const std::exception& e) {
    return Fail(ErrorKind::Parse, e.what());
  }
}

// The JSON text of a value that must not fail: bytes that are not UTF-8 become U+FFFD.
template <class T>
std::string ToJsonText(const T& value) {
  return Write(value).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace kez::service::json
