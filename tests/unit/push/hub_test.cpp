// Push hub: fan-out, join and leave events, archive bound, dropping clients that cannot take a frame.
#include "push/hub.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "push/catalogue.h"
#include "util/log.h"
#include "support/loaded_wait.h"

namespace kez::push {
namespace {

using namespace std::chrono_literals;

class FakeClient : public Client {
 public:
  explicit FakeClient(bool accept = true) : accept_(accept) {}
  bool Offer(std::shared_ptr<const std::string> frame) override {
    std::lock_guard lk(mu_);
    if (!accept_) return false;
    frames_.push_back(*frame);
    return true;
  }
  void Close() override { closed_ = true; }
  std::vector<std::string> Frames() const {
    std::lock_guard lk(mu_);
    return frames_;
  }
  bool closed() const { return closed_; }

 private:
  mutable std::mutex mu_;
  bool accept_;
  std::vector<std::string> frames_;
  std::atomic<bool> closed_{false};
};

// Waits (bounded) until the condition holds; the bound only keeps a broken hub from hanging the run.
bool Eventually(const std::function<bool()>& cond) { return testing::WaitForSignal(cond, testing::kLoadedWait, 5ms); }

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetConsole(false);
    runner_ = std::jthread([this](std::stop_token st) { hub_.Run(st); });
  }
  void TearDown() override { log::SetConsole(true); }
  // Once the queues are empty, a marker event is handled after everything taken before it.
  void Drain() {
    ASSERT_TRUE(Eventually([&] { return hub_.Pending() == 0; }));
    std::string marker = EventContent("MARKER", nlohmann::json(++markers_));
    hub_.Publish(ProgramEvent(marker));
    ASSERT_TRUE(Eventually([&] {
      for (const auto& e : hub_.Archive()) if (e.Content == marker) return true;
      return false;
    }));
  }
  Hub hub_;
  std::jthread runner_;
  int markers_ = 0;
};

TEST_F(HubTest, JoinAndLeaveReachEveryClientAsEmptyText) {
  auto a = std::make_shared<FakeClient>();
  auto b = std::make_shared<FakeClient>();
  hub_.Subscribe({"a", a});
  Drain();
  hub_.Subscribe({"b", b});
  Drain();
  hub_.Leave("b");
  Drain();
  auto fa = a->Frames();
  auto fb = b->Frames();
  // a: its own join, the marker, b's join, the marker, b's leave, the marker.
  ASSERT_EQ(fa.size(), 6u);
  EXPECT_EQ(fa[0], "\"\"\n");
  EXPECT_EQ(fa[2], "\"\"\n");
  EXPECT_EQ(fa[4], "\"\"\n");
  ASSERT_GE(fb.size(), 1u);
  EXPECT_EQ(fb[0], "\"\"\n");
  EXPECT_TRUE(b->closed());
  EXPECT_FALSE(a->closed());
  EXPECT_EQ(hub_.SubscriberNames(), std::vector<std::string>{"a"});

  auto archive = hub_.Archive();
  ASSERT_GE(archive.size(), 3u);
  EXPECT_EQ(archive[0].Type, kJoin);
  EXPECT_EQ(archive[0].User, "a");
  EXPECT_GT(archive[0].Timestamp, 0);
  EXPECT_EQ(archive[4].Type, kLeave);
  EXPECT_EQ(archive[4].User, "b");
}

TEST_F(HubTest, ProgramEventReachesClientsInWireForm) {
  auto a = std::make_shared<FakeClient>();
  hub_.Subscribe({"a", a});
  PublishEvent(hub_, kEmailSent, nlohmann::json{{"identifier", "id<1>&"}});
  Drain();
  auto f = a->Frames();
  ASSERT_GE(f.size(), 2u);
  EXPECT_EQ(f[1], "{\"data\":{\"identifier\":\"id\\u003c1\\u003e\\u0026\"},\"type\":\"EMAIL_SENT\"}\n");
}

TEST_F(HubTest, ArchiveKeepsTheLatestTwenty) {
  for (int i = 1; i <= 21; ++i) hub_.Publish(ProgramEvent(std::to_string(i)));
  ASSERT_TRUE(Eventually([&] { auto a = hub_.Archive(); return !a.empty() && a.back().Content == "21"; }));
  auto a = hub_.Archive();
  ASSERT_EQ(a.size(), 20u);
  EXPECT_EQ(a.front().Content, "2");
}

TEST_F(HubTest, DuplicateNameIsNotAddedAndGetsNoJoin) {
  auto first = std::make_shared<FakeClient>();
  auto second = std::make_shared<FakeClient>();
  hub_.Subscribe({"same", first});
  hub_.Subscribe({"same", second});
  Drain();
  EXPECT_EQ(hub_.SubscriberNames(), std::vector<std::string>{"same"});
  EXPECT_TRUE(second->Frames().empty());
  EXPECT_FALSE(second->closed());
  EXPECT_EQ(first->Frames().size(), 2u);  // its join and the marker, no second join
}

TEST_F(HubTest, SubscriberWithoutConnectionStaysAndIsSkipped) {
  auto a = std::make_shared<FakeClient>();
  hub_.Subscribe({"ghost", nullptr});
  hub_.Subscribe({"a", a});
  Drain();
  EXPECT_EQ(hub_.SubscriberNames(), (std::vector<std::string>{"ghost", "a"}));
  hub_.Leave("ghost");
  Drain();
  EXPECT_EQ(hub_.SubscriberNames(), std::vector<std::string>{"a"});
}

TEST_F(HubTest, UnknownOrRepeatedLeaveChangesNothing) {
  auto a = std::make_shared<FakeClient>();
  hub_.Subscribe({"a", a});
  Drain();
  size_t before = hub_.Archive().size();
  hub_.Leave("nobody");
  hub_.Leave("nobody");
  Drain();
  EXPECT_EQ(hub_.Archive().size(), before + 1);  // only the marker
  EXPECT_EQ(hub_.SubscriberNames(), std::vector<std::string>{"a"});
}

TEST_F(HubTest, ClientThatCannotTakeAFrameIsDroppedAndAnnounced) {
  auto good = std::make_shared<FakeClient>();
  auto stuck = std::make_shared<FakeClient>(false);
  hub_.Subscribe({"good", good});
  hub_.Subscribe({"stuck", stuck});
  Drain();
  EXPECT_TRUE(stuck->closed());
  EXPECT_EQ(hub_.SubscriberNames(), std::vector<std::string>{"good"});
  // good: own join, stuck's join, stuck's leave, marker.
  auto f = good->Frames();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[1], "\"\"\n");
  EXPECT_EQ(f[2], "\"\"\n");
  // The connection's own Leave after the hub dropped it finds nothing.
  hub_.Leave("stuck");
  Drain();
  EXPECT_EQ(good->Frames().size(), 5u);
}

TEST_F(HubTest, ManyFailingClientsNeverStallPublishers) {
  // More failing clients than any queue holds: their leaves must not be queued by the hub on
  // its own queues, or it would wait on itself.
  for (int i = 0; i < 25; ++i) hub_.Subscribe({"f" + std::to_string(i), std::make_shared<FakeClient>(false)});
  auto good = std::make_shared<FakeClient>();
  hub_.Subscribe({"good", good});
  for (int i = 0; i < 50; ++i) PublishEvent(hub_, kSyncUid, nlohmann::json::object());
  Drain();
  EXPECT_EQ(hub_.SubscriberNames(), std::vector<std::string>{"good"});
}

}  // namespace
}  // namespace kez::push
