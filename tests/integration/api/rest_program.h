// The built program run against the fake service for REST tests: start, signed and bearer
// requests through curl, and the database read beside it.
#pragma once
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../app/program_process.h"
#include "http_answer.h"
#include "fakes/fake_service.h"
#include "util/encoding.h"
#include "util/files.h"

namespace kez::testing {

class RestProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run_.Ready());
    auto fake = kez::fakes::FakeService::Start();
    ASSERT_TRUE(fake) << fake.error().message;
    fake_ = std::move(*fake);
    appid_ = "rest-test-app";
    const std::string secret = "rest-test-secret";
    run_.UseFakeService(*fake_, fake_->CaFile(), [&](nlohmann::json& doc) {
      doc["RestApi"]["ClientId"] = appid_;
      doc["RestApi"]["ClientSecret"] = secret;
    });
    signature_ = kez::Base64Encode(kez::HmacSha256(appid_, secret));
    ASSERT_TRUE(run_.Start());
    ASSERT_TRUE(run_.WaitUntil([&] { return Request("GET", "/api/oauth2/urls").status != 0; }))
        << run_.Stderr();
  }

  // One request; `fields` go as a form body; `bearer` adds the Authorization header.
  HttpAnswer Request(const std::string& method, const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& fields = {},
                     const std::string& bearer = "", const std::string& json_body = "") {
    std::string args = "-X " + method;
    if (!bearer.empty()) args += " -H " + ShellQuote("Authorization: Bearer " + bearer);
    for (const auto& [k, v] : fields) args += " --data-urlencode " + ShellQuote(k + "=" + v);
    if (!json_body.empty()) args += " -H 'Content-Type: application/json' --data-binary " + ShellQuote(json_body);
    return Curl(args + " " + LocalUrl(path), run_.Root());
  }

  // A multipart POST: `files` name a form field and a file to send as that part.
  HttpAnswer Upload(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files,
                    const std::vector<std::pair<std::string, std::string>>& fields, const std::string& bearer) {
    std::string args = "-H " + ShellQuote("Authorization: Bearer " + bearer);
    for (const auto& [k, f] : files) args += " -F " + ShellQuote(k + "=@" + f);
    for (const auto& [k, v] : fields) args += " -F " + ShellQuote(k + "=" + v);
    return Curl(args + " " + LocalUrl(path), run_.Root());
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
