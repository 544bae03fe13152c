#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/interrupts.h"
#include "base/secret.h"
#include "service/answer.h"
#include "service/http_client.h"
#include "service/product_id.h"
#include "service/proxy_choice.h"
#include "service/request_pool.h"

namespace morv::service {

class PageReader;

// Limits of the server client (MorvServer::Options); tests shorten them.
struct MorvServerOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{120000};
  std::chrono::seconds max_retry_wait{60};
  std::size_t jobs = 1;  // requests in flight at once, at most
  // PEM certificate authorities trusted besides the system's (--cacert); empty: none.
  std::string ca_file;
};

// The tool's only way to the service: one login, then requests as the logged-in user over
// kept-alive connections, their answers judged here into typed outcomes (the service's JSON never
// leaves this folder). The login reports its failure through print_error and ends the run with
// RunAborted(1); the product requests are started and their answers collected, and the caller
// decides which failure ends the run. Secrets (password, tokens) never reach a message or the
// trace.
class MorvServer {
 public:
  // Declared outside the class so it can serve as a default argument here.
  using Options = MorvServerOptions;
  using Tag = std::uint64_t;

  // client == nullptr: the libcurl client, through the proxy the environment names for the
  // service (choose_proxy). Throws std::invalid_argument like form_server_url.
  MorvServer(std::string_view server, base::Console& console, const Options& options = {},
             std::unique_ptr<HttpClient> client = nullptr);
  ~MorvServer();

  const std::string& server_url() const { return server_url_; }
  // The proxy decided for the libcurl client (none with another client). One the client cannot
  // use ends the run at the login, with print_error and RunAborted(1).
  const ProxyChoice& proxy() const { return proxy_; }
  // Whether the requests are verified against the authorities of `Options::ca_file` besides the
  // system's: the file adds some (it is not the system's own bundle) and a connection speaks TLS,
  // to the service or to its proxy. False with another client than libcurl's.
  bool trusts_added_authorities() const { return trusts_added_authorities_; }

  // Watched while a login waits: once `interrupts` holds `abandon_at` stop requests, the request
  // is abandoned and the call throws RunAborted::interrupted (the caller reports). Without it
  // nothing is abandoned.
  void set_interrupts(const base::Interrupts& interrupts, int abandon_at);

  // POST /api/v2/auth/login/; success is a 200 with a non-empty "token" free of control
  // characters, which later requests carry. Anything else: print_error naming the reason,
  // RunAborted(1).
  void login(const std::string& user, const std::string& password);
  // GET /api/v2/auth/me/ with the user access token; success is a 200. Otherwise as login.
  void uat_login(const std::string& token);

  // Requests start now (or as soon as the pool has room; one started while the answers of a
  // wait are read, at start_queued()); their answers come back from wait() under `tag`.
  // POST /api/v2/products/: created (with a usable id), duplicate, refused or no_answer.
  void start_create(Tag tag, const nlohmann::ordered_json& post_data);
  // POST /api/v2/products/{id}/kiv-data/: accepted (a 2xx JSON object), refused or no_answer.
  void start_kiv(Tag tag, const ProductId& id, const nlohmann::ordered_json& kiv_data);
  // GET /api/v2/products/?sku=SKU: found (the result whose "sku" is exactly `sku`, with a
  // usable id), not_found (a listing without it), refused (the service cannot answer: an error
  // status or another shape) or no_answer. The body of found and not_found is worked out only
  // when `body_shown` (a report will show it): masking a whole listing costs more than the
  // lookup's judging.
  void start_lookup(Tag tag, std::string_view sku, bool body_shown = false);
  // PATCH /api/v2/products/{id}/ with exactly the members to change: accepted (a 2xx JSON
  // object), not_found (404: the product is gone), refused (405: the service allows no
  // updates; a 4xx field error; anything else) or no_answer.
  void start_update(Tag tag, const ProductId& id, const nlohmann::ordered_json& members);
  // DELETE /api/v2/products/{id}/: accepted (any 2xx, a body or none), not_found (404: gone
  // already), refused or no_answer.
  void start_delete(Tag tag, const ProductId& id);
  // A page of the listing: the first (GET /api/v2/products/?page_size=N) when `next` is empty,
  // else the URL a page gave as its "next" (on the service's origin: start_page refuses any
  // other with std::invalid_argument, as the caller was told by the page). Answered compressed
  // where the service can, and sent again after no answer or a 502/503 (it changes nothing): page
  // (a 2xx answer, its body still to be read: read_page), refused (an error status) or
  // no_answer. Being a safe read, it goes at once even while the answers of a wait are read.
  void start_page(Tag tag, const std::string& next, std::size_t page_size = 1000);
  // A page answer (Answer::Kind::page, as wait() gave it) read whole: page (see ListingPage) or
  // refused (not a listing, a "next" on another origin or neither a URL nor null). Unless
  // `build`, the page's products may be left unbuilt (ListingPage::unbuilt) for each_listed.
  Answer read_page(const Answer& came, bool build = true);
  // After read_page left a page unbuilt, before anything else is read: its products, in order,
  // shown to `see` (each valid for the call) as read_page would have built them. Returns the
  // count of its unusable results.
  std::size_t each_listed(const std::function<void(const ListedProduct&)>& see) const;
  // The next page a page answer names as a quick look at its body finds it (first_next), when
  // start_page takes it; nullopt otherwise. A hint that lets the next page be asked for before
  // this one is read: only read_page says what the page names, which may differ.
  std::optional<std::string> next_hint(const Answer& came) const;
  // Final answers (after any Retry-After resends) that came within `timeout`, in order.
  std::vector<std::pair<Tag, Answer>> wait(std::chrono::milliseconds timeout, int wake_fd);
  // The answers of the last wait are read: sends the requests that wait for room and have it now,
  // and those started meanwhile (they wait until then: one of the answers may stop the run).
  void start_queued() { pool_.start_ready(); }
  // Whether a request started now would go at once (there is room, and no Retry-After wait).
  bool has_room() const { return pool_.has_room(); }
  // Whether a Retry-After wait is on.
  bool pausing() const { return pool_.paused(); }
  // Takes back every request not yet sent (waiting for room or for a Retry-After wait to end);
  // no answer comes for them. Their tags.
  std::vector<Tag> cancel_queued();
  // Takes back the requests not yet sent whose tag `which` picks; no answer comes for them.
  // Their tags.
  std::vector<Tag> cancel_queued(const std::function<bool(Tag)>& which);
  // Abandons every request in flight and takes back those not yet sent; no answer comes for
  // any of them.
  void abandon_all();
  // Abandons the request of `tag`, in flight or not yet sent; no answer comes for it.
  void abandon(Tag tag);
  // How many requests may be in flight now (halved by each Retry-After wait, then growing back).
  std::size_t in_flight_limit() const { return pool_.limit(); }

  // `message` with every secret of the run masked.
  std::string masked(std::string message) const;
  // The service's body as a message may show it: secrets masked, at most 300 characters on one
  // line, control characters escaped; left out whole when a secret too short to mask is set.
  std::string shown_body(std::string_view body) const;

 private:
  enum class Kind { login, create, kiv, lookup, update, remove, page };
  struct Sent {
    Kind kind;
    std::string method, path;
    std::string sku;         // of a lookup
    bool body_shown = true;  // whether a found or not_found answer gets its `body`
  };

  // Starts a request carrying `headers`, to server_url + sent.path.
  void start(Tag tag, Sent sent, std::string body, HeaderLines headers, bool listing = false);
  // A lookup's answer as json_members(body, {"results"}) gives it, read through the page reader
  // (simdjson) where it can say: most of a lookup's cost beside its request.
  std::optional<nlohmann::ordered_json> lookup_results(std::string_view body) const;
  // The answer of a listing page, judged as far as its status: see start_page.
  Answer judged_page(const Sent& sent, HttpResult result) const;
  // The path of the next page `next` names, below the base URL's own path; nullopt for a URL
  // elsewhere (another origin, or outside that path).
  std::optional<std::string> page_path(const std::string& next) const;
  // The header sets of the requests after the login, with `authorization` ("Authorization:
  // Bearer T"; empty: none).
  void set_authorization(const std::string& authorization);
  // The final result of `tag` (nothing else may be in flight); abandons it on a stop request.
  HttpResult await(Tag tag);
  Answer judged(const Sent& sent, HttpResult result) const;
  // After a login answered 404 by a server URL with a path, the line on what to write instead
  // (with its leading line break); empty otherwise.
  std::string not_found_hint(long status) const;
  // "METHOD PATH failed ...", with the body already as shown_result() gives it; a redirect
  // names where it points instead.
  std::string failure_message(const Sent& sent, const HttpResult& result,
                              std::string_view shown) const;
  // The proxy's refusal of the request or of its tunnel, naming the proxy and what helps.
  std::string proxy_refusal_message(const Sent& sent, const HttpResult& result) const;
  // The body as shown_body() gives it, or, for one compressed without being asked, what it is.
  std::string shown_result(const HttpResult& result) const;
  [[noreturn]] void fail(std::string message) const;
  // Tags of requests taken back or abandoned by the pool get no answer: forget them.
  void forget(const std::vector<Tag>& tags);

  std::string server_url_;
  base::Console& console_;
  Options options_;
  ProxyChoice proxy_;
  bool trusts_added_authorities_ = false;  // set while client_ is made
  std::unique_ptr<HttpClient> client_;
  RequestPool pool_;
  const base::Interrupts* interrupts_ = nullptr;
  int abandon_at_ = 1;
  HeaderLines get_headers_;   // of a GET, with the credentials once logged in
  HeaderLines send_headers_;  // of every other method (they carry a body's type)
  base::SecretList secrets_;  // masked in every message
  Tag next_own_tag_ = Tag{1} << 63;
  std::map<Tag, Sent> requests_;
  // Made at the first page or lookup read; kept for its buffers.
  mutable std::unique_ptr<PageReader> page_reader_;
};

}  // namespace morv::service
