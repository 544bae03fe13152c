#pragma once

#include <cstddef>
#include <vector>

#include "base/progress.h"
#include "service/morv_server.h"
#include "upload/product_driver.h"
#include "upload/row_feed.h"
#include "upload/update_steps.h"
#include "upload/upload_settings.h"

namespace morv::upload {

// Whether a run that looks `rows` products up reads their states from the catalogue's listing
// rather than one lookup a row: `lookup` says (each, listing), or, to choose, one probe of a
// page of one product gives the catalogue's size, and the listing is taken when its pages, read
// one after another, take fewer round trips than the lookups at `jobs` in flight: ceil(count /
// 1000) < rows / jobs. A service that does not page, or a probe that fails, means a lookup
// each. A stop request during the probe ends the run (RunAborted::interrupted).
bool use_listing(service::MorvServer& server, const base::Interrupts& interrupts, Lookup lookup,
                 std::size_t rows, std::size_t jobs);

// The rows `order` names through `steps` (an update run or a plan), their states read from the
// catalogue's listing instead of a lookup each: a row whose SKU a page holds goes on as soon as
// its page is read (so what it writes is at most a page behind what was read), in the
// listing's order; once the listing has ended, the rows it did not hold go on as a SKU the
// service lacks, in file order. Rows not started because the run ended early are decided as
// not sent. What the listing found amiss is said at its end.
void post_by_listing(ProductDriver& driver, RowFeed& feed, const RowOrder& order,
                     UpdateSteps& steps, base::Progress& progress);

}  // namespace morv::upload
