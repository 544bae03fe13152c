#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/console.h"
#include "service/http_client.h"

namespace morv::service {

// The requests of a run on their way to the service, at most `limit()` at once. A 429 or 503
// answer carrying Retry-After was not processed: the request is sent again after the wait (at
// most `max_resends` times in a row, each wait capped), no other request starts before the
// wait ends, and the number allowed in flight is halved (once a wait, never below 1); it grows
// again by one after a run of answers that did not ask to wait. A request safe to send again
// (HttpRequest::repeatable) that got a 502 or 503 without Retry-After, or no answer at all, is
// sent again after 1, 2, then 4 seconds (other requests go on meanwhile), then handed back as
// it came. Everything else is handed back as it came. Waits are measured on the console's
// steady clock.
class RequestPool {
 public:
  struct Settings {
    std::size_t max_in_flight = 1;
    std::chrono::seconds max_retry_wait{60};
    int max_resends = 5;
  };
  // The final result of a submitted request.
  struct Answer {
    std::uint64_t tag = 0;
    HttpResult result;
  };

  RequestPool(HttpClient& client, base::Console& console, Settings settings);

  // Queues a request, started as soon as there is room and no wait is on (and, after a wait,
  // once its answers were read: start_ready; a safe read, HttpRequest::repeatable, that has room
  // goes at once all the same, sent before the call returns). `label` ("POST
  // /api/v2/products/") names it in the verbose trace (and may be empty while that is off).
  void submit(std::uint64_t tag, HttpRequest request, std::string label);
  // Starts what may start, waits up to `timeout` for answers (less when a Retry-After wait
  // ends sooner; at once when `wake_fd` turns readable), resends what asks for it and returns
  // the final answers, in the order they came (possibly none). What their room lets start
  // waits for start_ready() or the next wait.
  std::vector<Answer> wait(std::chrono::milliseconds timeout, int wake_fd);

  // The answers of the last wait are read: starts the queued requests there is room for, unless
  // a Retry-After wait is on.
  void start_ready();
  std::size_t in_flight() const { return started_.size(); }
  std::size_t queued() const { return queue_.size(); }
  std::size_t limit() const { return limit_; }
  // A Retry-After wait is on.
  bool paused() const;
  // Whether a request submitted now would start at once.
  bool has_room() const;
  // Takes back every request not yet started (those waiting for room or for a Retry-After
  // wait to end); returns their tags.
  std::vector<std::uint64_t> drop_queued();
  // Takes back the requests not yet started whose tag `which` picks (a Retry-After wait stays
  // on); returns their tags.
  std::vector<std::uint64_t> drop_queued(const std::function<bool(std::uint64_t)>& which);
  // Abandons every request in flight; returns their tags.
  std::vector<std::uint64_t> abandon_all();
  // Abandons the request of `tag` in flight, or takes it back if it is not yet started.
  void abandon(std::uint64_t tag);

 private:
  struct Entry {
    std::uint64_t tag = 0;
    HttpRequest request;
    std::string label;
    int resends = 0;
    int repeats = 0;                                     // of a repeatable request
    std::chrono::steady_clock::time_point not_before{};  // of one waiting to be repeated
  };
  // Whether `result` asks for a repeatable request to be sent again.
  static bool worth_repeating(const HttpResult& result);

  HttpClient& client_;
  base::Console& console_;
  Settings settings_;
  std::size_t limit_;
  std::size_t answers_in_a_row_ = 0;
  bool reading_ = false;  // the answers of the last wait are being read: nothing starts
  std::chrono::steady_clock::time_point paused_until_{};
  std::deque<Entry> queue_;
  std::deque<Entry> repeating_;  // repeatable requests waiting for their next try
  std::map<HttpClient::Id, Entry> started_;
};

}  // namespace morv::service
