// The fixture of the job tests that need the store: a fresh database with the task and store
// tables, nobody logged in, and helpers to store a login and read a topic's rows.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/entity.h"
#include "jobs/task.h"
#include "store/oauth_access_token.h"
#include "store/register.h"
#include "support/temp_database.h"
#include "util/log.h"

namespace kez::jobs {

class JobsDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetConsole(false);
    temp_db_ = std::make_unique<kez::testing::TempDatabase>("kez-jobs-db");
    ASSERT_TRUE(temp_db_->opened());
    ASSERT_TRUE(RegisterTables());
    ASSERT_TRUE(store::RegisterTables());
    ASSERT_TRUE(db::SyncSchema());
    store::ClearOauthAccessToken();
  }
  void TearDown() override {
    store::ClearOauthAccessToken();
    temp_db_.reset();
    log::SetConsole(true);
  }
  // Stores a login token of the user; the next login step makes it current.
  void LogIn(int owner) {
    store::OauthAccessToken t;
    t.ResourceOwnerId = owner;
    t.ClientToken = "client";
    t.ServerToken = "server";
    ASSERT_TRUE(store::AddOauthAccessToken(t));
  }
  std::vector<Task> Rows(const std::string& topic) {
    auto rows = db::GetAll<Task>({.filter = {{"Topic", db::V(topic)}}, .sortby = {"Id"}, .order = {"asc"}},
                                 db::LimitMode::Uncapped);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<Task>{};
  }

  std::unique_ptr<kez::testing::TempDatabase> temp_db_;
};

}  // namespace kez::jobs
