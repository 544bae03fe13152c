#include "upload/upload_loop.h"

#include <fmt/format.h>

#include "base/text.h"
#include "csv_input/row.h"
#include "upload/duplicate_refusal.h"

namespace morv::upload {
namespace {

constexpr const char* PRODUCTS_PATH = "/api/v2/products/";
// After the first stop request, how long the products in flight may take to finish.
constexpr std::chrono::seconds STOP_GRACE{10};
// How often the loop looks at the stop requests once the wake-up descriptor cannot tell it
// (it stays readable after the first request).
constexpr std::chrono::milliseconds STOP_POLL{100};

// Whether the service's product carries exactly the values this run would send: every member
// of the document, equal (a member the service leaves out counts as null).
bool carries(const nlohmann::json& product, const nlohmann::ordered_json& document) {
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

// The id of a looked-up product when it can name one in a path: an integer, or a text other
// than "", "." and "..".
std::optional<std::string> listed_id(const nlohmann::json& product) {
  auto id = product.find("id");
  if (id == product.end()) return std::nullopt;
  if (id->is_number_integer()) return id->dump();
  if (!id->is_string()) return std::nullopt;
  const std::string& text = id->get_ref<const std::string&>();
  if (text.empty() || text == "." || text == "..") return std::nullopt;
  return text;
}

std::optional<long> status_of(const Response& response) {
  if (response.status_code == 0) return std::nullopt;
  return response.status_code;
}

}  // namespace

UploadLoop::UploadLoop(MorvServer& server, ResumeLog& log, base::Console& console,
                       const base::Interrupts& interrupts, const csv_input::Header& header,
                       const csv_input::ColumnPlan& plan, const std::string& input_path,
                       Report* report, bool keep_going)
    : server_(server),
      log_(log),
      console_(console),
      interrupts_(interrupts),
      header_(header),
      plan_(plan),
      input_path_(input_path),
      report_(report),
      keep_going_(keep_going) {}

void UploadLoop::map(Product& product, const RowStore& rows) {
  csv_input::Record record;
  rows.get(product.row, record);
  csv_input::Row row;
  row.assign(header_, record);
  product.sku = std::string(plan_.sku_of(row).value_or(std::string_view()));
  product.row_number = record.row_number;
  product.mapped = csv_input::map_row(row, plan_);
}

std::string UploadLoop::kiv_path(const std::string& id) const {
  return fmt::format("{}{}/kiv-data/", PRODUCTS_PATH, url_path_segment(id));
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
  result.id = product.id_value;
  result.status = status;
  result.message = std::move(message);
  report_->write(result);
}

std::unordered_set<std::string> UploadLoop::recover(
    const RowStore& rows, const std::map<std::string, std::size_t>& row_of) {
  const auto unfinished_member = log_.data().find(UNFINISHED);
  if (unfinished_member == log_.data().end()) return {};
  // A copy: the log changes under the loop.
  const nlohmann::ordered_json unfinished = *unfinished_member;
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
      if (id.is_null()) {
        product.step = Step::lookup;
        ++entry;
        return true;
      }
      product.id = id.is_string() ? id.get<std::string>() : id.dump();
      product.id_value = nlohmann::json::parse(id.dump());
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
    for (auto& [tag, response] : answers) {
      auto found = active_.find(tag);
      if (found == active_.end()) continue;
      Product product = std::move(found->second);
      active_.erase(found);
      answer(std::move(product), std::move(response), progress);
    }
    if (progress != nullptr) progress->tick();
  }
}

void UploadLoop::launch(Product product) {
  const MorvServer::Tag tag = next_tag_++;
  switch (product.step) {
    case Step::create:
      log_.begin(product.sku);
      server_.start_post(tag, PRODUCTS_PATH, product.mapped.post_data);
      break;
    case Step::kiv:
      if (console_.verbose()) {
        console_.vlog(product.recovering
                          ? fmt::format("Posting KIV data for the product with SKU {} (id {}), "
                                        "left unfinished by an earlier run",
                                        base::printable(product.sku), base::printable(product.id))
                          : fmt::format("Posting KIV data for product {}", product.number));
      }
      server_.start_post(tag, kiv_path(product.id), product.mapped.kiv_data);
      break;
    case Step::lookup:
      if (console_.verbose()) {
        console_.vlog(
            fmt::format("Looking up the product with SKU {}, left unfinished by an earlier run",
                        base::printable(product.sku)));
      }
      server_.start_get(tag,
                        fmt::format("{}?sku={}", PRODUCTS_PATH, url_path_segment(product.sku)));
      break;
  }
  active_.emplace(tag, std::move(product));
}

void UploadLoop::answer(Product product, Response response, base::Progress* progress) {
  if (!response.transport_error.empty()) {
    fail_later(product, std::nullopt,
               fmt::format("{} {} failed: no response from {}: {}", response.method, response.path,
                           server_.server_url(), response.transport_error));
  } else if (product.step == Step::create) {
    on_create(product, response, progress);
    return;
  } else if (product.step == Step::kiv) {
    on_kiv(product, response);
  } else {
    on_lookup(product, response);
    return;
  }
  if (progress != nullptr) progress->step(base::Progress::Outcome::posted);
}

bool UploadLoop::can_go_on(const Response& response) const {
  const long status = response.status_code;
  return keep_going_ && status >= 400 && status < 500 && status != 401 && status != 403 &&
         status != 429;
}

void UploadLoop::on_create(Product& product, const Response& response, base::Progress* progress) {
  product.create_status = response.status_code;
  if (is_duplicate_refusal(response)) {
    console_.print_error(fmt::format("SKU {} already exists on the system, skipping.",
                                     base::printable(product.sku)));
    ++counts_.skipped;
    log_.settle(product.sku);
    decide(product, RowOutcome::exists, response.status_code, server_.shown_body(response.text));
    if (progress != nullptr) progress->step(base::Progress::Outcome::skipped);
    return;
  }
  if (auto message = server_.failure(response)) {
    // A refusal (4xx) means nothing was created; after anything else nobody knows.
    if (response.status_code >= 400 && response.status_code < 500) log_.settle(product.sku);
    if (can_go_on(response)) {
      console_.print_error(fmt::format("Row {}, SKU {}: {}", product.row_number,
                                       base::printable(product.sku), *message));
      ++counts_.failed;
      decide(product, RowOutcome::failed, response.status_code, server_.shown_body(response.text));
    } else {
      fail_later(product, status_of(response), std::move(*message));
    }
    if (progress != nullptr) progress->step(base::Progress::Outcome::posted);
    return;
  }
  std::string message;
  auto id = server_.usable_id(response, message);
  if (!id) {
    fail_later(product, status_of(response), std::move(message));
    if (progress != nullptr) progress->step(base::Progress::Outcome::posted);
    return;
  }
  product.id = *id;
  product.id_value = (*response.json)["id"];
  const bool has_kiv = !product.mapped.kiv_data.empty();
  log_.created(product.sku, has_kiv ? product.id_value : nlohmann::json());
  ++counts_.created;
  if (!has_kiv) {
    decide(product, RowOutcome::created, response.status_code, "");
    if (progress != nullptr) progress->step(base::Progress::Outcome::posted);
    return;
  }
  product.step = Step::kiv;
  launch(std::move(product));
}

void UploadLoop::on_kiv(Product& product, const Response& response) {
  const std::string done_by =
      product.recovering ? "created by an earlier run; its extra content was delivered now" : "";
  if (auto message = server_.failure(response)) {
    const std::string created_but = fmt::format(
        "the product was created (id {}), but its extra content was not delivered: ", product.id);
    if (can_go_on(response)) {
      console_.print_error(fmt::format("Row {}, SKU {}: {}", product.row_number,
                                       base::printable(product.sku), *message));
      ++counts_.failed;
      ++counts_.failed_kiv;
      decide(product, RowOutcome::failed, response.status_code,
             created_but + server_.shown_body(response.text));
    } else {
      fail_later(product, status_of(response), std::move(*message));
    }
    return;
  }
  log_.settle(product.sku);
  if (product.recovering) ++counts_.recovered;
  decide(product, RowOutcome::created,
         product.recovering ? status_of(response) : product.create_status, done_by);
}

void UploadLoop::on_lookup(Product& product, const Response& response) {
  // A service without the filter, or without this product, means "id unknown", never a
  // failure of the run.
  std::optional<std::string> id;
  nlohmann::json id_value;
  if (response.status_code == 200 && response.json && response.json->is_object()) {
    auto results = response.json->find("results");
    if (results != response.json->end() && results->is_array()) {
      for (const auto& listed : *results) {
        auto sku = listed.is_object() ? listed.find("sku") : listed.end();
        if (!listed.is_object() || sku == listed.end() || !sku->is_string() ||
            sku->get_ref<const std::string&>() != product.sku) {
          continue;
        }
        if (carries(listed, product.mapped.post_data)) {
          id = listed_id(listed);
          if (id) id_value = listed["id"];
        }
        break;
      }
    }
  }
  if (!id) {
    // Not provably ours: the row is posted as usual (a duplicate refusal then says it exists).
    log_.settle(product.sku);
    return;
  }
  claimed_.insert(product.sku);
  product.id = *id;
  product.id_value = id_value;
  const bool has_kiv = !product.mapped.kiv_data.empty();
  log_.created(product.sku, has_kiv ? id_value : nlohmann::json());
  if (!has_kiv) {
    ++counts_.recovered;
    decide(product, RowOutcome::created, response.status_code,
           "created by an earlier run whose answer was lost; recorded now");
    return;
  }
  product.step = Step::kiv;
  launch(std::move(product));
}

void UploadLoop::watch_stop() {
  const int requests = interrupts_.count();
  if (requests == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (stops_seen_ == 0) {
    stops_seen_ = 1;
    stopping_ = true;
    interrupted_ = true;
    stop_deadline_ = now + STOP_GRACE;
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
      for (MorvServer::Tag tag : dropped) {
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
