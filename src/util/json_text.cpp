// Compact JSON text: strings that are well-formed UTF-8 are copied in runs between the characters
// that need an escape; anything else (text that is not UTF-8, floating-point numbers, binary
// values) is written by the library itself, so the result never differs from its own.
#include "util/json_text.h"

#include <array>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

namespace kez {
namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool WellFormedUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Eight plain ASCII bytes at a time.
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    auto cont = [&](ptrdiff_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return end - p > i && p[i] >= lo && p[i] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (!cont(1, lo, hi) || !cont(2)) return false;
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// The escape of each byte below 0x80 that needs one; empty for the others.
const std::array<std::string, 128>& Escapes() {
  static const std::array<std::string, 128> table = [] {
    std::array<std::string, 128> t;
    for (int c = 0; c < 0x20; ++c) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      t[c] = buf;
    }
    t['\b'] = "\\b";
    t['\t'] = "\\t";
    t['\n'] = "\\n";
    t['\f'] = "\\f";
    t['\r'] = "\\r";
    t['"'] = "\\\"";
    t['\\'] = "\\\\";
    return t;
  }();
  return table;
}

template <typename Json>
void AppendString(std::string& out, const std::string& s) {
  if (!WellFormedUtf8(s)) {
    out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  const auto& escapes = Escapes();
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || escapes[c].empty()) continue;
    out.append(s, run, i - run);
    out += escapes[c];
    run = i + 1;
  }
  out.append(s, run, std::string::npos);
  out += '"';
}

template <typename Integer>
void AppendInteger(std::string& out, Integer n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

template <typename Json>
void Append(std::string& out, const Json& v) {
  using Type = nlohmann::detail::value_t;
  switch (v.type()) {
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.template get_ref<const typename Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        AppendString<Json>(out, key);
        out += ':';
        Append(out, member);
      }
      out += '}';
      return;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.template get_ref<const typename Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        Append(out, item);
      }
      out += ']';
      return;
    }
    case Type::string: AppendString<Json>(out, v.template get_ref<const std::string&>()); return;
    case Type::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case Type::null: out += "null"; return;
    case Type::number_integer: AppendInteger(out, v.template get<typename Json::number_integer_t>()); return;
    case Type::number_unsigned: AppendInteger(out, v.template get<typename Json::number_unsigned_t>()); return;
    default:  // floating point, binary, discarded
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

template <typename Json>
std::string Text(const Json& value) {
  std::string out;
  Append(out, value);
  return out;
}

}  // namespace

std::string JsonText(const nlohmann::ordered_json& value) { return Text(value); }
std::string JsonText(const nlohmann::json& value) { return Text(value); }

}  // namespace kez
