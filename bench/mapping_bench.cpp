// The cost of mapping one row into its two documents with the column plan, against the least
// the JSON library needs to build the same two documents: its objects filled by appending to
// their containers from keys already lower-cased and values already in place. Headers of 100,
// 10,000 and 100,000 columns; one column in ten is an extra-content column (half of them one
// part, half two parts sharing a key in pairs); names in mixed case, so the plan lower-cases.
//
// Usage: mapping_bench [ROUNDS]   (default 7; each round times both builders, alternating)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "csv_input/column_plan.h"
#include "csv_input/csv_reader.h"
#include "csv_input/header.h"
#include "csv_input/row.h"
#include "csv_input/row_mapping.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using morv::csv_input::MappedRow;

std::vector<std::string> header_names(std::size_t columns) {
  std::vector<std::string> names{"sku", "name", "Image"};
  for (std::size_t i = names.size(); i < columns; ++i) {
    if (i % 10 != 0) {
      names.push_back("Column_" + std::to_string(i));
    } else if (i / 10 % 2 == 0) {
      names.push_back("kiv:Custom_" + std::to_string(i));
    } else {
      names.push_back("kiv:Link_" + std::to_string(i / 40) + ":EN_" + std::to_string(i));
    }
  }
  return names;
}

// Short values mostly, one in seven longer than a short-string buffer.
std::vector<std::string> row_values(std::size_t columns) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i < columns; ++i) {
    values.push_back(i % 7 == 0 ? "a longer value of forty characters, #" + std::to_string(i % 100)
                                : "v" + std::to_string(i));
  }
  return values;
}

// The two documents as keys and values ready to append.
struct Prepared {
  struct Member {
    std::string key;
    std::string value;
  };
  struct KivMember {
    std::string key;
    std::optional<std::string> value;  // nullopt: a map
    std::vector<Member> map;
  };
  std::vector<Member> post;
  std::vector<KivMember> kiv;
};

Prepared prepare(const MappedRow& mapped) {
  Prepared prepared;
  for (const auto& [key, value] : mapped.post_data.items()) {
    prepared.post.push_back({key, value.get<std::string>()});
  }
  for (const auto& [key, value] : mapped.kiv_data.items()) {
    Prepared::KivMember member{key, std::nullopt, {}};
    if (value.is_object()) {
      for (const auto& [sub, text] : value.items())
        member.map.push_back({sub, text.get<std::string>()});
    } else {
      member.value = value.get<std::string>();
    }
    prepared.kiv.push_back(std::move(member));
  }
  return prepared;
}

void append(Json::object_t& object, const std::vector<Prepared::Member>& members) {
  object.reserve(members.size());
  for (const auto& m : members) object.emplace_back(m.key, Json(std::string_view(m.value)));
}

// The library alone: the same documents from prepared keys and values.
MappedRow bare_build(const Prepared& prepared) {
  MappedRow mapped{Json::object(), Json::object()};
  append(mapped.post_data.get_ref<Json::object_t&>(), prepared.post);
  auto& kiv = mapped.kiv_data.get_ref<Json::object_t&>();
  kiv.reserve(prepared.kiv.size());
  for (const auto& member : prepared.kiv) {
    if (member.value) {
      kiv.emplace_back(member.key, Json(std::string_view(*member.value)));
      continue;
    }
    Json map = Json::object();
    append(map.get_ref<Json::object_t&>(), member.map);
    kiv.emplace_back(member.key, std::move(map));
  }
  return mapped;
}

template <typename Build>
double seconds_per_row(std::size_t rows, Build build) {
  std::size_t members = 0;
  auto started = Clock::now();
  for (std::size_t i = 0; i < rows; ++i) {
    MappedRow mapped = build();
    members += mapped.post_data.size() + mapped.kiv_data.size();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (members == 0) std::abort();  // keeps the work observable
  return seconds / static_cast<double>(rows);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void measure(std::size_t columns, int rounds) {
  std::vector<std::string> names = header_names(columns);
  std::vector<std::string> values = row_values(columns);
  morv::csv_input::Header header(names);
  morv::csv_input::Record record;
  for (const auto& value : values) record.fields.emplace_back(value);
  record.row_number = 1;
  morv::csv_input::Row row;
  row.assign(header, record);

  auto plan_started = Clock::now();
  morv::csv_input::ColumnPlan plan(header);
  double plan_seconds = std::chrono::duration<double>(Clock::now() - plan_started).count();

  MappedRow reference = morv::csv_input::map_row(row, plan);
  Prepared prepared = prepare(reference);
  MappedRow bare = bare_build(prepared);
  if (bare.post_data.dump() != reference.post_data.dump() ||
      bare.kiv_data.dump() != reference.kiv_data.dump()) {
    std::fprintf(stderr, "the two builders disagree at %zu columns\n", columns);
    std::exit(1);
  }

  // About two million members per timing, at least three rows.
  const std::size_t rows = std::max<std::size_t>(3, 2'000'000 / columns);
  std::vector<double> ours, library;
  for (int round = 0; round < rounds; ++round) {
    ours.push_back(seconds_per_row(rows, [&] { return morv::csv_input::map_row(row, plan); }));
    library.push_back(seconds_per_row(rows, [&] { return bare_build(prepared); }));
  }
  double ours_median = median(ours), library_median = median(library);
  std::printf(
      "%7zu columns (post %zu, kiv %zu)  plan %8.3f ms once  map_row %9.1f us/row  "
      "library alone %9.1f us/row  ratio %.2f (best %.2f)\n",
      columns, reference.post_data.size(), reference.kiv_data.size(), plan_seconds * 1e3,
      ours_median * 1e6, library_median * 1e6, ours_median / library_median,
      *std::min_element(ours.begin(), ours.end()) /
          *std::min_element(library.begin(), library.end()));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: mapping_bench [ROUNDS]\n");
    return 2;
  }
  std::printf("ratio: map_row / library alone, medians of %d rounds (target <= 1.5)\n", rounds);
  for (std::size_t columns : {std::size_t{100}, std::size_t{10'000}, std::size_t{100'000}}) {
    measure(columns, rounds);
  }
  return 0;
}
