// A fresh SQLite file per test, in a temporary folder of its own, opened as the process's
// database; both go when the helper does.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/database.h"

namespace kez::testing {

class TempDatabase {
 public:
  // The folder is named after the prefix, the process and the running test. A parameterised
  // test's names hold "/", which would make nested folders and leave the outer one behind.
  explicit TempDatabase(const std::string& prefix, const std::string& file = "t.sqlite") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info ? std::string(info->test_suite_name()) + "-" + info->name() : "";
    std::replace(test.begin(), test.end(), '/', '-');
    dir_ = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-" + test);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    db::Close();
    opened_ = db::Open(dir_ / file);
  }
  ~TempDatabase() {
    db::Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const Status& opened() const { return opened_; }

 private:
  std::filesystem::path dir_;
  Status opened_;
};

}  // namespace kez::testing
