// One answer of the running program as the REST tests read it, and the one way they ask for it:
// curl with the head and the body written to files of a scratch folder.
#pragma once
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "curl_head.h"
#include "util/files.h"

namespace kez::testing {

struct HttpAnswer {
  int status = 0;  // 0 when no answer came
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order

  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  // The last value of the header (its name in any case), "" when the answer has none.
  std::string Header(const std::string& name) const {
    std::string value;
    for (const auto& [k, v] : headers) {
      if (k == Lower(name)) value = v;
    }
    return value;
  }
  int HeaderCount(const std::string& name) const {
    int n = 0;
    for (const auto& h : headers) n += h.first == Lower(name);
    return n;
  }
  static std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
};

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// "curl -s" with `args` (shell text: options, then the address); the head and the body pass
// through files of `scratch`, which the next call reuses.
inline HttpAnswer Curl(const std::string& args, const std::filesystem::path& scratch) {
  const auto head = scratch / "curl-head.txt", body = scratch / "curl-body.bin";
  std::filesystem::remove(head);
  std::filesystem::remove(body);
  const std::string cmd = "curl -s -D " + ShellQuote(head.string()) + " -o " + ShellQuote(body.string()) + " " + args;
  [[maybe_unused]] const int rc = std::system(cmd.c_str());  // a broken exchange shows as status 0
  HttpAnswer a;
  a.body = ReadFile(body).value_or("");
  CurlHead h = ReadCurlHead(head.string());
  a.status = h.status;
  a.headers = std::move(h.headers);
  return a;
}

inline std::string LocalUrl(const std::string& path) { return ShellQuote("http://127.0.0.1:59269" + path); }

}  // namespace kez::testing
