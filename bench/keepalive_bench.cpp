// Requests per second of a create loop against the in-process sandbox (no latency): through
// MorvServer, through a bare libcurl loop on one handle, and through libcurl with a fresh
// connection per request (what keep-alive saves).
// Usage: keepalive_bench [REQUESTS]   (default 5000 per loop)
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "sandbox.h"
#include "service/morv_server.h"

namespace {

using Clock = std::chrono::steady_clock;

using NoInput = morv::base::ScriptedLines;

nlohmann::ordered_json product(long i) {
  return {{"sku", "SKU-" + std::to_string(i)},
          {"name", "Product " + std::to_string(i)},
          {"price", "9.99"},
          {"colour", nullptr}};
}

void report(const char* what, long requests, Clock::duration elapsed, int connections) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf(
      "%-34s %6ld requests  %8.3f s  %9.0f requests/s  %4.1f us/request  %d connection(s)\n", what,
      requests, seconds, static_cast<double>(requests) / seconds,
      seconds * 1e6 / static_cast<double>(requests), connections);
}

void morv_server_loop(long requests) {
  morv::sandbox::Sandbox sandbox({});
  sandbox.start();
  std::ostringstream out, err;
  NoInput in;
  morv::base::ManualInterrupts interrupts;
  morv::base::Console console(out, err, in, false, false, interrupts);
  morv::service::MorvServer server(sandbox.url(), console);
  server.uat_login(morv::sandbox::Config{}.token);
  auto started = Clock::now();
  // One create at a time, as the upload with one job sends them: started, waited for, judged.
  for (long i = 0; i < requests; ++i) {
    const auto tag = static_cast<morv::service::MorvServer::Tag>(i);
    server.start_create(tag, product(i));
    bool answered = false;
    while (!answered) {
      for (auto& [done, answer] : server.wait(std::chrono::milliseconds(1000), -1)) {
        if (done != tag) continue;
        if (answer.kind != morv::service::Answer::Kind::created) {
          std::fprintf(stderr, "create %ld failed: %s\n", i, answer.message.c_str());
          std::exit(1);
        }
        answered = true;
      }
    }
  }
  report("MorvServer (create + judge + id)", requests, Clock::now() - started,
         sandbox.accepted_connections());
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void curl_loop(long requests, bool reuse) {
  morv::sandbox::Sandbox sandbox({});
  sandbox.start();
  CURL* curl = curl_easy_init();
  std::string url = sandbox.url() + "/api/v2/products/";
  curl_slist* headers = nullptr;
  for (const char* h : {"Content-Type: application/json", "Accept: application/json",
                        "Authorization: Bearer demo-token-0123456789", "Expect:"}) {
    headers = curl_slist_append(headers, h);
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, reuse ? 0L : 1L);
  auto started = Clock::now();
  for (long i = 0; i < requests; ++i) {
    std::string body = product(i).dump();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 201) {
      std::fprintf(stderr, "request %ld failed (HTTP %ld)\n", i, status);
      std::exit(1);
    }
  }
  report(reuse ? "bare libcurl, one handle, kept alive" : "bare libcurl, new connection each",
         requests, Clock::now() - started, sandbox.accepted_connections());
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

}  // namespace

int main(int argc, char** argv) {
  long requests = argc > 1 ? std::atol(argv[1]) : 5000;
  if (requests <= 0) {
    std::fprintf(stderr, "usage: keepalive_bench [REQUESTS]\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  morv_server_loop(requests);
  curl_loop(requests, true);
  curl_loop(requests, false);
  curl_global_cleanup();
  return 0;
}
