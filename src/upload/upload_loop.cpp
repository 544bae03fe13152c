#include "upload/upload_loop.h"

#include <fmt/format.h>

#include "base/text.h"
#include "csv_input/row.h"
#include "service/duplicate_refusal.h"

namespace morv::upload {

using service::Answer;
using service::ProductId;

namespace {

// How often the loop looks at the stop requests once the wake-up descriptor cannot tell it
// (it stays readable after the first request).
constexpr std::chrono::milliseconds STOP_POLL{100};

// Whether the service's product carries exactly the values this run would send: every member
// of the document, equal (a member the service leaves out counts as null).
bool carries(const nlohmann::ordered_json& product, const nlohmann::ordered_json& document) {
  for (auto it = document.begin(); it != document.end(); ++it) {
    auto found = product.find(it.key());
    if (it->is_null()) {
      if (found != product.end() && !found->is_null()) return false;
    } else if (found == product.end() || !found->is_string() ||
               found->get_ref<const std::string&>() != it->get_ref<const std::string&>()) {
      return false;
    }
  }
  return true;
}

std::optional<long> status_of(const Answer& answer) {
  if (answer.status == 0) return std::nullopt;
  return answer.status;
}

}  // namespace

UploadLoop::UploadLoop(service::MorvServer& server, ResumeLog& log, base::Console& console,
                       const base::Interrupts& interrupts, const csv_input::Header& header,
                       const csv_input::ColumnPlan& plan, const std::string& input_path,
                       Report* report, const UploadSettings& settings)
    : server_(server),
      log_(log),
      console_(console),
      interrupts_(interrupts),
      header_(header),
      plan_(plan),
      input_path_(input_path),
      report_(report),
      settings_(settings) {}

void UploadLoop::map(Product& product, const RowStore& rows) {
  csv_input::Record record;
  rows.get(product.row, record);
  csv_input::Row row;
  row.assign(header_, record);
  product.sku = std::string(plan_.sku_of(row).value_or(std::string_view()));
  product.row_number = record.row_number;
  product.mapped = csv_input::map_row(row, plan_);
}

void UploadLoop::decide(const Product& product, RowOutcome outcome, std::optional<long> status,
                        std::string message) {
  if (outcome == RowOutcome::failed || outcome == RowOutcome::not_sent) {
    not_created_.push_back(product.row_number);
  }
  if (report_ == nullptr) return;
  RowResult result;
  result.row = product.row_number;
  result.sku = product.sku;
  result.outcome = outcome;
  result.id = product.id;
  result.status = status;
  result.message = std::move(message);
  report_->write(result);
}

std::unordered_set<std::string> UploadLoop::recover(
    const RowStore& rows, const std::map<std::string, std::size_t>& row_of) {
  // A copy: the log changes under the loop.
  const nlohmann::ordered_json unfinished = log_.unfinished();
  if (unfinished.empty()) return {};
  auto entry = unfinished.begin();
  Source next = [&](Product& product) {
    for (; entry != unfinished.end(); ++entry) {
      const std::string sku = entry.key();
      const nlohmann::ordered_json id = entry.value();
      auto row = row_of.find(sku);
      if (row == row_of.end()) {
        console_.print_error(
            id.is_null()
                ? fmt::format("The product with SKU {} may have been created by an earlier run, "
                              "but its row is no longer in {}; its entry stays in the resume log.",
                              base::printable(sku), input_path_)
                : fmt::format("The product with SKU {} (id {}) still waits for its extra "
                              "content, but its row is no longer in {}; its entry stays in the "
                              "resume log.",
                              base::printable(sku), base::printable(serialize_value(id)),
                              input_path_));
        continue;
      }
      product = Product{};
      product.row = row->second;
      product.recovering = true;
      map(product, rows);
      // An id that cannot name a product (a log edited by hand) is as good as none.
      product.id = id.is_null() ? std::nullopt : service::usable_id(id);
      if (!product.id) {
        product.step = Step::lookup;
        ++entry;
        return true;
      }
      if (product.mapped.kiv_data.empty()) {
        // The file has no extra-content columns any more: nothing is left to deliver.
        log_.settle(sku);
        ++counts_.recovered;
        decide(product, RowOutcome::created, std::nullopt,
               "created by an earlier run; nothing was left to deliver");
        continue;
      }
      product.step = Step::kiv;
      ++entry;
      return true;
    }
    return false;
  };
  drive(next, nullptr);
  return claimed_;
}

void UploadLoop::post(const RowStore& rows, const std::vector<std::size_t>& order,
                      base::Progress& progress) {
  std::size_t position = 0;
  Source next = [&](Product& product) {
    if (position == order.size()) return false;
    product = Product{};
    product.row = order[position++];
    product.step = Step::create;
    product.number = ++started_;
    if (console_.verbose()) console_.vlog(fmt::format("Posting product {}", product.number));
    map(product, rows);
    return true;
  };
  drive(next, &progress);
  not_sent(rows, order, position);
}

void UploadLoop::not_sent(const RowStore& rows, const std::vector<std::size_t>& order,
                          std::size_t from) {
  csv_input::Record record;
  csv_input::Row row;
  for (std::size_t position = from; position < order.size(); ++position) {
    Product product;
    product.row = order[position];
    // A row never sent is reported by its number and SKU only: no documents are made for it.
    rows.get(product.row, record);
    row.assign(header_, record);
    product.sku = std::string(plan_.sku_of(row).value_or(std::string_view()));
    product.row_number = record.row_number;
    ++counts_.not_sent;
    decide(product, RowOutcome::not_sent, std::nullopt, "");
  }
}

void UploadLoop::drive(const Source& next, base::Progress* progress) {
  bool exhausted = false;
  for (;;) {
    watch_stop();
    while (!stopping_ && !exhausted && server_.pool().has_room()) {
      Product product;
      if (!next(product)) {
        exhausted = true;
        break;
      }
      launch(std::move(product));
    }
    if (active_.empty() && (stopping_ || exhausted)) return;
    const bool wake = interrupts_.count() == 0;
    auto answers = server_.wait(wake ? std::chrono::milliseconds(1000) : STOP_POLL,
                                wake ? interrupts_.wake_fd() : -1);
    for (auto& [tag, answered] : answers) {
      auto found = active_.find(tag);
      if (found == active_.end()) continue;
      Product product = std::move(found->second);
      active_.erase(found);
      answer(std::move(product), std::move(answered), progress);
    }
    if (progress != nullptr) progress->tick();
  }
}

void UploadLoop::launch(Product product) {
  const service::MorvServer::Tag tag = next_tag_++;
  switch (product.step) {
    case Step::create:
      log_.begin(product.sku);
      server_.start_create(tag, product.mapped.post_data);
      break;
    case Step::kiv:
      if (console_.verbose()) {
        console_.vlog(product.recovering
                          ? fmt::format("Posting KIV data for the product with SKU {} (id {}), "
                                        "left unfinished by an earlier run",
                                        base::printable(product.sku),
                                        base::printable(product.id->str()))
                          : fmt::format("Posting KIV data for product {}", product.number));
      }
      server_.start_kiv(tag, *product.id, product.mapped.kiv_data);
      break;
    case Step::lookup:
      if (console_.verbose()) {
        console_.vlog(
            fmt::format("Looking up the product with SKU {}, left unfinished by an earlier run",
                        base::printable(product.sku)));
      }
      server_.start_lookup(tag, product.sku);
      break;
  }
  active_.emplace(tag, std::move(product));
}

void UploadLoop::answer(Product product, Answer answered, base::Progress* progress) {
  if (answered.kind == Answer::Kind::no_answer) {
    fail_later(product, std::nullopt, std::move(answered.message));
  } else if (product.step == Step::create) {
    on_create(product, answered, progress);
    return;
  } else if (product.step == Step::kiv) {
    on_kiv(product, answered);
  } else {
    on_lookup(product, answered);
    return;
  }
  if (progress != nullptr) progress->step(base::Progress::Outcome::posted);
}

bool UploadLoop::can_go_on(const Answer& answered) const {
  const long status = answered.status;
  return settings_.keep_going && status >= 400 && status < 500 && status != 401 && status != 403 &&
         status != 429;
}

void UploadLoop::on_create(Product& product, const Answer& answered, base::Progress* progress) {
  product.create_status = answered.status;
  if (answered.kind == Answer::Kind::duplicate) {
    console_.print_error(fmt::format("SKU {} already exists on the system, skipping.",
                                     base::printable(product.sku)));
    ++counts_.skipped;
    log_.settle(product.sku);
    decide(product, RowOutcome::exists, answered.status, answered.body);
    if (progress != nullptr) progress->step(base::Progress::Outcome::skipped);
    return;
  }
  if (answered.kind != Answer::Kind::created) {
    // A refusal (4xx) means nothing was created; after anything else nobody knows.
    if (answered.status >= 400 && answered.status < 500) log_.settle(product.sku);
    if (can_go_on(answered)) {
      console_.print_error(fmt::format("Row {}, SKU {}: {}", product.row_number,
                                       base::printable(product.sku), answered.message));
      ++counts_.failed;
      decide(product, RowOutcome::failed, answered.status, answered.body);
    } else {
      fail_later(product, status_of(answered), answered.message);
    }
    if (progress != nullptr) progress->step(base::Progress::Outcome::posted);
    return;
  }
  product.id = answered.id;
  const bool has_kiv = !product.mapped.kiv_data.empty();
  log_.created(product.sku, has_kiv ? product.id : std::nullopt);
  ++counts_.created;
  if (!has_kiv) {
    decide(product, RowOutcome::created, answered.status, "");
    if (progress != nullptr) progress->step(base::Progress::Outcome::posted);
    return;
  }
  product.step = Step::kiv;
  launch(std::move(product));
}

void UploadLoop::on_kiv(Product& product, const Answer& answered) {
  const std::string done_by =
      product.recovering ? "created by an earlier run; its extra content was delivered now" : "";
  if (answered.kind != Answer::Kind::accepted) {
    const std::string created_but =
        fmt::format("the product was created (id {}), but its extra content was not delivered: ",
                    product.id->str());
    if (can_go_on(answered)) {
      console_.print_error(fmt::format("Row {}, SKU {}: {}", product.row_number,
                                       base::printable(product.sku), answered.message));
      ++counts_.failed;
      ++counts_.failed_kiv;
      decide(product, RowOutcome::failed, answered.status, created_but + answered.body);
    } else {
      fail_later(product, status_of(answered), answered.message);
    }
    return;
  }
  log_.settle(product.sku);
  if (product.recovering) ++counts_.recovered;
  decide(product, RowOutcome::created,
         product.recovering ? status_of(answered) : product.create_status, done_by);
}

void UploadLoop::on_lookup(Product& product, const Answer& answered) {
  // A service without the filter, or without this product, means "id unknown", never a
  // failure of the run; a product is claimed only when it is provably the one this run sends.
  if (answered.kind != Answer::Kind::found ||
      !carries(answered.product->members, product.mapped.post_data)) {
    // Not provably ours: the row is posted as usual (a duplicate refusal then says it exists).
    log_.settle(product.sku);
    return;
  }
  claimed_.insert(product.sku);
  product.id = answered.id;
  const bool has_kiv = !product.mapped.kiv_data.empty();
  log_.created(product.sku, has_kiv ? product.id : std::nullopt);
  if (!has_kiv) {
    ++counts_.recovered;
    decide(product, RowOutcome::created, answered.status,
           "created by an earlier run whose answer was lost; recorded now");
    return;
  }
  product.step = Step::kiv;
  launch(std::move(product));
}

void UploadLoop::watch_stop() {
  const int requests = interrupts_.count();
  if (requests == 0) return;
  const auto now = console_.steady_now();
  if (stops_seen_ == 0) {
    stops_seen_ = 1;
    stopping_ = true;
    interrupted_ = true;
    stop_deadline_ = now + settings_.stop_grace;
    if (!active_.empty()) {
      console_.print_error(
          active_.size() == 1
              ? "Stopping after the product in flight; press Ctrl-C again to stop now."
              : fmt::format("Stopping after the {} products in flight; press Ctrl-C again to "
                            "stop now.",
                            active_.size()));
    }
    if (server_.pool().paused()) {
      // A Retry-After wait ends at once: what waits for it is not sent.
      auto dropped = server_.pool().drop_queued();
      server_.forget(dropped);
      for (service::MorvServer::Tag tag : dropped) {
        auto found = active_.find(tag);
        if (found == active_.end()) continue;
        const Product& product = found->second;
        // A create refused with Retry-After, or never sent, created nothing.
        if (product.step == Step::create) log_.settle(product.sku);
        if (!product.recovering) ++counts_.not_sent;
        decide(product, RowOutcome::not_sent, std::nullopt,
               product.step == Step::create
                   ? "not sent: the run was interrupted"
                   : "created, but the run was interrupted before its extra content was "
                     "delivered; the resume log keeps it unfinished");
        active_.erase(found);
      }
    }
  }
  if (requests >= 2 || now >= stop_deadline_) {
    server_.forget(server_.pool().abandon_all());
    server_.forget(server_.pool().drop_queued());
    // Their log entries stay as they are: a continuing run finishes them.
    for (const auto& [tag, product] : active_) {
      if (!product.recovering) ++counts_.not_sent;
      decide(product, RowOutcome::not_sent, std::nullopt,
             "in flight when the run was interrupted; the resume log keeps it unfinished");
    }
    active_.clear();
  }
}

void UploadLoop::fail_later(const Product& product, std::optional<long> status,
                            std::string message) {
  decide(product, RowOutcome::failed, status, server_.shown_body(message));
  if (!failure_) failure_ = std::move(message);
  stopping_ = true;
}

}  // namespace morv::upload
