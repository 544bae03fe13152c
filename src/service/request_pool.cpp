#include "service/request_pool.h"

#include <fmt/format.h>

#include <algorithm>

#include "service/retry_after.h"

namespace morv::service {
namespace {

// Answers in a row, none asking to wait, before one more request may be in flight again: long
// enough that a service at its limit is not pushed over it again at once.
constexpr std::size_t GROWTH_RUN = 16;
// How often a repeatable request is sent again after no answer, or a 502 or 503.
constexpr int MAX_REPEATS = 3;

}  // namespace

RequestPool::RequestPool(HttpClient& client, base::Console& console, Settings settings)
    : client_(client),
      console_(console),
      settings_(settings),
      limit_(std::max<std::size_t>(1, settings.max_in_flight)) {}

void RequestPool::submit(std::uint64_t tag, HttpRequest request, std::string label) {
  Entry entry{tag, std::move(request), std::move(label), 0, 0, {}};
  // What waits for the answers to be read waits so that no write goes out after an answer that
  // stops the run; a safe read changes nothing, and goes at once (on the wire now: it is asked
  // for ahead of the work its caller is about to do) when it would go anyway.
  if (reading_ && entry.request.repeatable && has_room()) {
    const HttpClient::Id id = client_.start(entry.request);
    started_.emplace(id, std::move(entry));
    client_.send_started();
    return;
  }
  queue_.push_back(std::move(entry));
  if (!reading_) start_ready();
}

bool RequestPool::paused() const { return console_.steady_now() < paused_until_; }

bool RequestPool::has_room() const {
  return queue_.empty() && started_.size() < limit_ && !paused();
}

bool RequestPool::worth_repeating(const HttpResult& result) {
  if (result.outcome == HttpResult::Outcome::transport_error) return true;
  return (result.status == 502 || result.status == 503) && !result.retry_after;
}

void RequestPool::start_ready() {
  reading_ = false;
  // A repeat whose wait is over goes ahead of what waits for room.
  const auto now = console_.steady_now();
  for (auto it = repeating_.begin(); it != repeating_.end();) {
    if (it->not_before > now) {
      ++it;
      continue;
    }
    queue_.push_front(std::move(*it));
    it = repeating_.erase(it);
  }
  if (paused()) return;
  while (!queue_.empty() && started_.size() < limit_) {
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    const HttpClient::Id id = client_.start(entry.request);
    started_.emplace(id, std::move(entry));
  }
}

std::vector<RequestPool::Answer> RequestPool::wait(std::chrono::milliseconds timeout, int wake_fd) {
  start_ready();
  const auto now = console_.steady_now();
  if (!queue_.empty() && now < paused_until_) {
    timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(paused_until_ - now));
  }
  for (const Entry& waiting : repeating_) {
    if (waiting.not_before > now) {
      timeout =
          std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(waiting.not_before - now));
    } else {
      timeout = std::chrono::milliseconds(0);
    }
  }
  std::vector<Answer> answers;
  for (HttpClient::Done& done : client_.wait(timeout, wake_fd)) {
    auto found = started_.find(done.id);
    if (found == started_.end()) continue;  // abandoned meanwhile
    Entry entry = std::move(found->second);
    started_.erase(found);
    HttpResult& result = done.result;
    if (result.outcome == HttpResult::Outcome::response) {
      if (console_.verbose())
        console_.vlog(fmt::format("{} -> HTTP {}", entry.label, result.status));
      std::optional<std::chrono::seconds> asked;
      if (result.retry_after && (result.status == 429 || result.status == 503)) {
        asked = retry_after_wait(*result.retry_after, console_.wall_now());
      }
      if (asked && entry.resends < settings_.max_resends) {
        const auto wait_for = std::min(*asked, settings_.max_retry_wait);
        console_.vlog(fmt::format("{}: the service asks to retry; waiting {} s", entry.label,
                                  wait_for.count()));
        // One halving a wait: the refusals of one burst say the same thing once.
        const auto at = console_.steady_now();
        if (at >= paused_until_) limit_ = std::max<std::size_t>(1, limit_ / 2);
        paused_until_ = std::max(paused_until_, at + wait_for);
        answers_in_a_row_ = 0;
        ++entry.resends;
        queue_.push_front(std::move(entry));
        continue;
      }
    }
    if (entry.request.repeatable && entry.repeats < MAX_REPEATS && worth_repeating(result)) {
      const auto wait_for = std::chrono::seconds(1 << entry.repeats);
      if (console_.verbose()) {
        console_.vlog(
            fmt::format("{}: no answer, or the service could not answer; trying again "
                        "in {} s",
                        entry.label, wait_for.count()));
      }
      ++entry.repeats;
      entry.not_before = console_.steady_now() + wait_for;
      repeating_.push_back(std::move(entry));
      continue;
    }
    if (++answers_in_a_row_ >= GROWTH_RUN && limit_ < settings_.max_in_flight) {
      ++limit_;
      answers_in_a_row_ = 0;
    }
    answers.push_back({entry.tag, std::move(result)});
  }
  // What the answers made room for, and what is submitted while the caller reads them, starts
  // only once it has read them all (start_ready, or the next wait): one of them may stop the
  // run, and what waits must then not go.
  reading_ = true;
  return answers;
}

std::vector<std::uint64_t> RequestPool::drop_queued() {
  std::vector<std::uint64_t> tags;
  for (const Entry& entry : queue_) tags.push_back(entry.tag);
  for (const Entry& entry : repeating_) tags.push_back(entry.tag);
  queue_.clear();
  repeating_.clear();
  paused_until_ = {};
  return tags;
}

std::vector<std::uint64_t> RequestPool::drop_queued(
    const std::function<bool(std::uint64_t)>& which) {
  std::vector<std::uint64_t> tags;
  for (std::deque<Entry>* waiting : {&queue_, &repeating_}) {
    std::deque<Entry> kept;
    for (Entry& entry : *waiting) {
      if (which(entry.tag)) {
        tags.push_back(entry.tag);
      } else {
        kept.push_back(std::move(entry));
      }
    }
    *waiting = std::move(kept);
  }
  return tags;
}

void RequestPool::abandon(std::uint64_t tag) {
  for (auto it = started_.begin(); it != started_.end(); ++it) {
    if (it->second.tag != tag) continue;
    client_.abandon(it->first);
    started_.erase(it);
    return;
  }
  drop_queued([tag](std::uint64_t queued) { return queued == tag; });
}

std::vector<std::uint64_t> RequestPool::abandon_all() {
  std::vector<std::uint64_t> tags;
  for (const auto& [id, entry] : started_) {
    client_.abandon(id);
    tags.push_back(entry.tag);
  }
  started_.clear();
  return tags;
}

}  // namespace morv::service
