// What the contacts operations share: the push hub, the picture folder of the address book, the
// delay of the contact push after a friendship change, the owned worker of the delayed pushes,
// and the outside services bound at start-up (the OAuth contacts reader and token renewal).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stop_token>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/result.h"

namespace kez::push {
class Hub;
}

namespace kez::contacts {

// One contact of an outside address book, as the OAuth contacts reader gives it.
struct AddressBookContactData {
  std::string FirstName;
  std::string LastName;
  std::string PrimaryEmail;
  std::string ImageBase64;  // standard Base64 of a picture, empty when the provider gives none
  std::string Uid;          // the provider's contact id
};

// An OAuth 2.0 token of the address-book provider.
struct OauthToken {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  int64_t Expiry = 0;  // Unix seconds, 0 = none
};

// The reading of an address book: "approved" with the contacts, else "declined" and an error
// ("authentication_failed" when the provider refused the access token).
struct OauthContactsAnswer {
  std::string Status = "declined";
  std::vector<AddressBookContactData> Contacts;
  std::string Error;  // empty: no error
};

using OauthContactsReader = std::function<OauthContactsAnswer(const std::string& provider, const OauthToken& token)>;
using OauthTokenRenewal = std::function<Result<OauthToken>(const std::string& provider, const std::string& refresh)>;

// The outcome of an insert without its new id.
inline Status Inserted(const Result<int64_t>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

class Context {
 public:
  explicit Context(push::Hub& hub, std::filesystem::path avatar_dir = {},
                   std::chrono::milliseconds contact_push_delay = std::chrono::seconds(2));
  // Stops the delayed pushes that still wait and joins every thread.
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  push::Hub& Hub() { return hub_; }
  // The folder given at construction, else the run-time setting "address_book_avatar_dir".
  std::filesystem::path AvatarDir() const;
  std::chrono::milliseconds ContactPushDelay() const { return delay_; }

  // Runs `work` after `delay` on the context's one worker thread, in the order the works fall
  // due (equal times in the order given): a first import of thousands of contacts queues
  // thousands of pushes, never thousands of threads. The context's end drops what still waits.
  void Later(std::chrono::milliseconds delay, std::function<void()> work);
  // Waits until every work queued so far has run (tests and shut-down).
  void Drain();

  // Outside services of the address-book import; unset ones count as a failed reading.
  OauthContactsReader ReadOauthContacts;
  OauthTokenRenewal RenewOauthToken;

 private:
  void Run(std::stop_token stop);

  push::Hub& hub_;
  std::filesystem::path avatar_dir_;
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Due time -> work; a multimap keeps equal times in insertion order.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> queue_;
  bool running_ = false;  // the worker runs a work now
  uint64_t queued_ = 0;   // works queued so far
  std::jthread worker_;   // last: it starts once the members it reads exist
};

}  // namespace kez::contacts
