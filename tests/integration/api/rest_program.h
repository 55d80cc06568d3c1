// The built program run against the fake service for REST tests: start, signed and bearer
// requests through curl, and the database read beside it.
#pragma once
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../app/program_process.h"
#include "curl_head.h"
#include "fakes/fake_service.h"
#include "util/encoding.h"
#include "util/files.h"

namespace kez::testing {

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased, last value kept
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class RestProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run_.Ready());
    auto fake = kez::fakes::FakeService::Start();
    ASSERT_TRUE(fake) << fake.error().message;
    fake_ = std::move(*fake);
    auto doc = nlohmann::json::parse(*kez::ReadFile(run_.Settings()));
    doc["KezRestApi"]["BaseUrl"] = fake_->BaseUrl();
    doc["KezRestApi"]["ClientId"] = kez::fakes::FakeService::kClientId;
    doc["KezRestApi"]["ClientSecret"] = kez::fakes::FakeService::kClientSecret;
    doc["CaFile"] = fake_->CaFile();
    appid_ = "rest-test-app";
    const std::string secret = "rest-test-secret";
    doc["RestApi"]["ClientId"] = appid_;
    doc["RestApi"]["ClientSecret"] = secret;
    signature_ = kez::Base64Encode(kez::HmacSha256(appid_, secret));
    std::ofstream(run_.Settings()) << doc.dump();
    ASSERT_TRUE(run_.Start());
    ASSERT_TRUE(run_.WaitUntil([&] { return Request("GET", "/api/oauth2/urls").status != 0; }, std::chrono::seconds(120)))
        << run_.Stderr();
  }

  // One request; `fields` go as a form body; `bearer` adds the Authorization header.
  HttpAnswer Request(const std::string& method, const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& fields = {},
                     const std::string& bearer = "", const std::string& json_body = "") {
    const std::string head_file = run_.Root() / "head.txt";
    std::string cmd = "curl -s -D " + head_file + " -X " + method;
    if (!bearer.empty()) cmd += " -H " + ShellQuote("Authorization: Bearer " + bearer);
    for (const auto& [k, v] : fields) cmd += " --data-urlencode " + ShellQuote(k + "=" + v);
    if (!json_body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary " + ShellQuote(json_body);
    cmd += " " + ShellQuote("http://127.0.0.1:59269" + path);
    return Run(cmd, head_file);
  }

  // Runs a curl command line that writes the head to `head_file` and the body to its output.
  HttpAnswer Run(const std::string& cmd, const std::string& head_file) {
    HttpAnswer a;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return a;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) a.body.append(buf.data(), n);
    ::pclose(p);
    CurlHead head = ReadCurlHead(head_file);
    a.status = head.status;
    for (auto& [name, value] : head.headers) a.headers[name] = std::move(value);
    return a;
  }

  // A multipart POST: `files` name a form field and a file to send as that part.
  HttpAnswer Upload(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files,
                    const std::vector<std::pair<std::string, std::string>>& fields, const std::string& bearer) {
    const std::string head_file = run_.Root() / "head.txt";
    std::string cmd = "curl -s -D " + head_file + " -H " + ShellQuote("Authorization: Bearer " + bearer);
    for (const auto& [k, f] : files) cmd += " -F " + ShellQuote(k + "=@" + f);
    for (const auto& [k, v] : fields) cmd += " -F " + ShellQuote(k + "=" + v);
    cmd += " " + ShellQuote("http://127.0.0.1:59269" + path);
    return Run(cmd, head_file);
  }

  // POST /api/oauth/token signed as the web application.
  HttpAnswer Token(std::vector<std::pair<std::string, std::string>> fields) {
    fields.push_back({"appid", appid_});
    fields.push_back({"signature", signature_});
    return Request("POST", "/api/oauth/token", fields);
  }
  // A password login of the fake's user; its answer's access token, or "".
  nlohmann::json Login() {
    auto a = Token({{"grant_type", "password"}, {"username", kez::fakes::FakeService::kUserEmail},
                    {"password", kez::fakes::FakeService::kUserPassword}});
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json();
  }

  int64_t Count(const std::string& sql) {
    SQLite::Database db(run_.Database().string(), SQLite::OPEN_READONLY);
    db.exec("PRAGMA busy_timeout=10000");
    return db.execAndGet(sql).getInt64();
  }
  void Exec(const std::string& sql) {
    SQLite::Database db(run_.Database().string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA busy_timeout=10000");
    db.exec(sql);
  }

  std::unique_ptr<kez::fakes::FakeService> fake_;
  ProgramRun run_{"kez-rest"};
  std::string appid_, signature_;
};

}  // namespace kez::testing
