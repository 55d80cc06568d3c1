// A running push hub with one connected client that records every frame it is sent, for tests
// of the code that publishes events.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "push/catalogue.h"
#include "push/hub.h"
#include "support/loaded_wait.h"

namespace kez::testing {

class PushRecorder {
 public:
  using Events = std::vector<std::pair<std::string, nlohmann::json>>;

  PushRecorder() {
    hub_.Subscribe({"recorder", client_});
    (void)WaitForSignal([&] { return !hub_.SubscriberNames().empty(); });
  }
  push::Hub& hub() { return hub_; }

  // The wire text of every program event delivered so far, in order (join, leave and marker
  // frames left out). A marker published now arrives after everything published before it.
  std::vector<std::string> DeliveredFrames() {
    const std::string marker = "MARKER_" + std::to_string(++markers_);
    push::PublishEvent(hub_, marker);
    std::unique_lock lk(client_->mu);
    // The program may publish more after the marker (a watcher's or a reload's late push): the
    // marker is looked for among every frame, not only the last one.
    bool arrived = client_->cv.wait_for(lk, kLoadedWait, [&] {
      return std::any_of(client_->frames.rbegin(), client_->frames.rend(),
                         [&](const std::string& f) { return f.find('"' + marker + '"') != std::string::npos; });
    });
    EXPECT_TRUE(arrived) << "the hub did not deliver " << marker;
    std::vector<std::string> out;
    for (auto& f : client_->frames) {
      auto j = nlohmann::json::parse(f, nullptr, false);
      if (!j.is_object() || !j.contains("type")) continue;  // join and leave frames
      if (j["type"].get<std::string>().rfind("MARKER_", 0) == 0) continue;
      out.push_back(f);
    }
    return out;
  }

  // (type, data) of every program event delivered so far, in order.
  Events Delivered() {
    Events out;
    for (auto& f : DeliveredFrames()) {
      auto j = nlohmann::json::parse(f);
      out.emplace_back(j["type"].get<std::string>(), j.value("data", nlohmann::json()));
    }
    return out;
  }

 private:
  struct Client : push::Client {
    bool Offer(std::shared_ptr<const std::string> frame) override {
      std::lock_guard lk(mu);
      frames.push_back(*frame);
      cv.notify_all();
      return true;
    }
    void Close() override {}
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> frames;
  };

  push::Hub hub_;
  std::shared_ptr<Client> client_ = std::make_shared<Client>();
  std::jthread runner_{[this](std::stop_token st) { hub_.Run(st); }};
  int markers_ = 0;
};

}  // namespace kez::testing
