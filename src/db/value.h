// Values as they cross the data layer: NULL, integer, real or text. Booleans are stored as 0/1.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace kez::db {

using Value = std::variant<std::monostate, int64_t, double, std::string>;
using Params = std::vector<Value>;
// One row read with a field list: field name (as asked for) -> value.
using FieldMap = std::map<std::string, Value>;

inline Value V(int64_t v) { return Value(v); }
inline Value V(int v) { return Value(static_cast<int64_t>(v)); }
inline Value V(bool v) { return Value(static_cast<int64_t>(v ? 1 : 0)); }
inline Value V(double v) { return Value(v); }
inline Value V(std::string v) { return Value(std::move(v)); }
inline Value V(const char* v) { return Value(std::string(v)); }

// Text form of a value ("" for NULL).
std::string ToText(const Value& v);
// Integer form: texts are parsed, reals truncated, NULL and non-numbers are 0.
int64_t ToInt(const Value& v);
double ToDouble(const Value& v);

}  // namespace kez::db
