// Shared setup of the tests of what is kept per body file (list previews, sanitised bodies): a
// clock after every file written, and body files that are old and then replaced.
#pragma once
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/views_fixture.h"
#include "util/files.h"

namespace kez::mailbox::testing {

class KeptBodiesTest : public store::testing::ViewsTest {
 protected:
  // How a body file gets new content: a new file renamed over it, or rewritten where it stands.
  enum How { kRenamedIntoPlace, kRewrittenInPlace };

  // A clock well after every file the test writes: every file counts as settled.
  std::shared_ptr<FakeClock> later =
      std::make_shared<FakeClock>(std::chrono::system_clock::now() + std::chrono::hours(1));

  // A body file last written two hours ago.
  std::string WriteOldBody(const std::string& name, const std::string& content) {
    const std::string path = WriteBody(name, content);
    std::filesystem::last_write_time(path, old_);
    return path;
  }
  // Gives the body file at `path` new content, its modification time a minute after it was
  // first written: in place, the times are all that moves.
  void Replace(const std::string& path, const std::string& content, How how) {
    if (how == kRenamedIntoPlace) {
      ASSERT_TRUE(WriteFileAtomic(path, content, false));
    } else {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
    std::filesystem::last_write_time(path, old_ + std::chrono::minutes(1));
  }

 private:
  const std::filesystem::file_time_type old_ = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
};

}  // namespace kez::mailbox::testing
