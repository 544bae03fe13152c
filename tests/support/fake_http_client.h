#pragma once

// A service scripted by the test, behind the HTTP seam: answers computed from each request (or
// given in advance, in order), delivered by wait() in the order the requests were started, or
// held until the test releases them, so several requests can be in flight in a chosen order.

#include <poll.h>

#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "upload/http_client.h"

namespace morv::testing {

class FakeHttpClient : public upload::HttpClient {
 public:
  using Responder = std::function<upload::HttpResult(const upload::HttpRequest&)>;

  // Answers given in advance, one per request; the last one repeats.
  explicit FakeHttpClient(std::deque<upload::HttpResult> answers)
      : responder_([this](const upload::HttpRequest&) {
          upload::HttpResult next = answers_.front();
          if (answers_.size() > 1) answers_.pop_front();
          return next;
        }),
        answers_(std::move(answers)) {}
  explicit FakeHttpClient(Responder responder) : responder_(std::move(responder)) {}

  Id start(upload::HttpRequest request) override {
    const Id id = next_id_++;
    if (on_start) on_start(request);
    sent.push_back(request);
    pending_.emplace(id, responder_(request));
    order_.push_back(id);
    peak_in_flight = std::max(peak_in_flight, pending_.size());
    return id;
  }

  std::vector<Done> wait(std::chrono::milliseconds timeout, int wake_fd) override {
    std::vector<Done> done;
    while (!order_.empty() && (!hold || released_ > 0)) {
      const Id id = newest_first ? order_.back() : order_.front();
      if (newest_first) {
        order_.pop_back();
      } else {
        order_.pop_front();
      }
      auto found = pending_.find(id);
      if (found == pending_.end()) continue;  // abandoned
      if (before_delivery) before_delivery(sent[id - 1]);
      done.push_back({id, std::move(found->second)});
      pending_.erase(found);
      if (hold) --released_;
      if (newest_first) break;  // one at a time, so later requests overtake earlier ones
    }
    if (done.empty()) {
      // Nothing to deliver: a real wait, so Retry-After pauses and wake-ups behave as they do.
      pollfd fd{wake_fd, POLLIN, 0};
      ::poll(&fd, wake_fd >= 0 ? 1 : 0, static_cast<int>(timeout.count()));
    }
    return done;
  }

  void abandon(Id id) override {
    pending_.erase(id);
    ++abandoned;
  }
  std::size_t in_flight() const override { return pending_.size(); }

  // With `hold` set, answers wait until released, one per release, oldest first.
  void release(std::size_t count = 1) { released_ += count; }

  bool hold = false;
  // Answers the newest request first, one per wait: later requests overtake earlier ones.
  bool newest_first = false;
  // Called with each request as it starts, and just before its answer is delivered.
  std::function<void(const upload::HttpRequest&)> on_start;
  std::function<void(const upload::HttpRequest&)> before_delivery;
  std::vector<upload::HttpRequest> sent;
  std::size_t peak_in_flight = 0;
  std::size_t abandoned = 0;

 private:
  Responder responder_;
  std::deque<upload::HttpResult> answers_;
  Id next_id_ = 1;
  std::map<Id, upload::HttpResult> pending_;
  std::deque<Id> order_;
  std::size_t released_ = 0;
};

// An answer with a status and a body (and a Retry-After header when given).
inline upload::HttpResult answer(long status, std::string body,
                                 std::optional<std::string> retry_after = {}) {
  upload::HttpResult r;
  r.outcome = upload::HttpResult::Outcome::response;
  r.status = status;
  r.body = std::move(body);
  r.retry_after = std::move(retry_after);
  return r;
}

}  // namespace morv::testing
