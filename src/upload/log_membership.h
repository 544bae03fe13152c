#pragma once

#include <string>
#include <string_view>

#include "csv_input/input_file.h"
#include "records/logged_skus.h"

namespace morv::upload {

// Whether the resume log's "posted_skus" holds a row's SKU, the row read in `encoding`. Input
// read through the ISO-8859-1 fallback matches a SKU as the earlier reading of the fallback wrote
// it too (bytes 0x80-0x9F as U+0080-U+009F, where windows-1252 reads "€" and the like), so a run
// continuing such a log leaves out the rows it created and makes no second product of them.
class LogMembership {
 public:
  // `posted` (sealed) must outlive this.
  LogMembership(const records::LoggedSkus& posted, csv_input::Encoding encoding)
      : posted_(posted), latin1_(encoding == csv_input::Encoding::latin1) {}

  // The log holds no SKU at all.
  bool empty() const { return posted_.empty(); }
  bool holds(std::string_view sku) const;
  // The SKU as the log holds it, for a `sku` it holds: the service knows the product by that.
  std::string as_logged(std::string_view sku) const;

 private:
  const records::LoggedSkus& posted_;
  bool latin1_;
};

}  // namespace morv::upload
