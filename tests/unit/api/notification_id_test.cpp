// Notification ids as paths and lists carry them.
#include <gtest/gtest.h>

#include "api/notification_controller.h"

namespace {

// A prefix selects the base: 052 is octal, 5 * 8 + 2 = 42, while 09 has no octal reading.
// Unreadable or overflowing text gives 0, so callers cannot tell it from a real 0.
TEST(NotificationId, ReadsBasePrefixesAndRefusesTheRest) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"42", 42},   {"0x2A", 42}, {"0b101010", 42}, {"052", 42},   {"-7", -7},
      {"0", 0},     {"", 0},      {"4x", 0},        {"0x", 0},     {"09", 0},
      {"0b102", 0}, {"word", 0},  {"--1", 0},       {" 1", 0},     {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0}, {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(kez::api::ParseNotificationId(text), id) << text;
}

}  // namespace
