#pragma once

// A service scripted by the test, behind the HTTP seam: answers computed from each request (or
// given in advance, in order), delivered by wait() in the order the requests were started, or
// held until the test releases them, so several requests can be in flight in a chosen order.
// With `clock` set, a wait with nothing to deliver moves that clock on by its time-out instead
// of sleeping: the run's waits and deadlines go by in simulated time.

#include <poll.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "service/http_client.h"

namespace morv::testing {

class FakeHttpClient : public service::HttpClient {
 public:
  using Responder = std::function<service::HttpResult(const service::HttpRequest&)>;

  // Answers given in advance, one per request; the last one repeats.
  explicit FakeHttpClient(std::deque<service::HttpResult> answers)
      : responder_([this](const service::HttpRequest&) {
          service::HttpResult next = answers_.front();
          if (answers_.size() > 1) answers_.pop_front();
          return next;
        }),
        answers_(std::move(answers)) {}
  explicit FakeHttpClient(Responder responder) : responder_(std::move(responder)) {}

  Id start(service::HttpRequest request) override {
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
      if (newest_first || one_per_wait) break;  // one at a time (later ones may overtake)
    }
    if (done.empty()) {
      // Nothing to deliver: the time-out passes (a wake-up ends it at once), so Retry-After
      // pauses and stop requests behave as they do.
      pollfd fd{wake_fd, POLLIN, 0};
      const bool woken =
          ::poll(&fd, wake_fd >= 0 ? 1 : 0, clock ? 0 : static_cast<int>(timeout.count())) > 0;
      if (clock != nullptr && !woken) *clock += timeout;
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
  // Answers one request per wait, oldest first: the caller reads each answer before the next
  // one comes, as when answers arrive apart.
  bool one_per_wait = false;
  // Called with each request as it starts, and just before its answer is delivered.
  std::function<void(const service::HttpRequest&)> on_start;
  std::function<void(const service::HttpRequest&)> before_delivery;
  std::vector<service::HttpRequest> sent;
  std::size_t peak_in_flight = 0;
  std::size_t abandoned = 0;
  // The simulated steady clock (a TestConsole's `now`), or nullptr for real waits.
  std::chrono::steady_clock::time_point* clock = nullptr;

 private:
  Responder responder_;
  std::deque<service::HttpResult> answers_;
  Id next_id_ = 1;
  std::map<Id, service::HttpResult> pending_;
  std::deque<Id> order_;
  std::size_t released_ = 0;
};

// An answer with a status and a body (and a Retry-After header when given).
inline service::HttpResult answer(long status, std::string body,
                                  std::optional<std::string> retry_after = {}) {
  service::HttpResult r;
  r.outcome = service::HttpResult::Outcome::response;
  r.status = status;
  r.body = std::move(body);
  r.retry_after = std::move(retry_after);
  return r;
}

}  // namespace morv::testing
