// morv-sandbox: the loopback stand-in for the product service, for the demo and the tests.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "sandbox.h"

// Maps the command line onto a Config, runs one Sandbox with it and keeps the process alive until
// SIGINT or SIGTERM. The order matters: options are parsed before the Sandbox is built from them,
// signals are blocked before start(), and the port is published only once start() has returned it.
// The main thread then serves nothing itself; it sleeps in sigwait and calls stop() when woken. A
// failed start or an unwritable port file ends the process with status 1.
int main(int argc, char** argv) {
  morv::sandbox::Config config;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string port_file;

  CLI::App app{"morv-sandbox: a loopback test double of the product service (demo and tests)."};
  app.add_option("--host", host, "Address to listen on")->capture_default_str();
  app.add_option("--port", port, "Port to listen on (0: chosen by the system)")
      ->capture_default_str();
  app.add_option("--port-file", port_file, "Writes the bound port to this file");
  app.add_option("--user", config.user, "E-mail of the one account")->capture_default_str();
  app.add_option("--password", config.password, "Password of the one account");
  app.add_option("--token", config.token, "The one user access token");
  app.add_option("--latency-ms", config.latency_ms, "Delays every response");
  app.add_option("--existing-sku", config.existing_skus,
                 "A SKU that exists before the run (repeatable)");
  // The limit counts creates that succeeded: with 3, the fourth valid create gets the 500, and
  // with 0 the first does. A negative value turns the failure off.
  app.add_option("--fail-create-after", config.fail_create_after,
                 "Creates after N successes get a 500");
  app.add_option("--fail-kiv-after", config.fail_kiv_after,
                 "Extra-content requests after N successes get a 500");
  app.add_option("--rate-limit-every", config.rate_limit_every,
                 "Every Nth request gets 429 with Retry-After: 0");
  app.add_option("--idle-timeout", config.idle_timeout_s,
                 "Closes kept-alive connections idle for S seconds");
  app.add_option("--drop-after", config.drop_after,
                 "Closes the connection without an answer on every request after the Nth");
  app.add_option("--max-in-flight", config.max_in_flight,
                 "A request arriving while N are handled gets 429 with Retry-After: 1");
  // Requests are numbered on arrival, before the body is checked, so a create refused with 400
  // uses up a number too.
  app.add_option("--lose-create-answer", config.lose_create_answer,
                 "The Nth create request (from 1) is carried out, then its connection closed "
                 "without an answer (repeatable)");
  app.add_option("--refuse-sku", config.refuse_skus, "A create for this SKU gets 400 (repeatable)");
  // Checked before --refuse-sku: a SKU given to both options gets 429.
  app.add_option("--throttle-sku", config.throttle_skus,
                 "A create for this SKU always gets 429 with Retry-After: 0 (repeatable)");
  app.add_option("--create-latency-ms", config.create_latency_ms,
                 "A create is carried out N ms after it arrives, even when its client has gone");
  app.add_flag("--deny-updates", config.deny_updates, "Every PATCH gets 405");
  // The smallest limit wins: page_size=200 with a maximum of 50 gives pages of 50.
  app.add_option("--page-size-max", config.page_size_max,
                 "The listing's pages hold at most this many products (and never more than 1000)");
  app.add_flag("--no-paging", config.no_paging,
               "The listing answers every product at once, with no next page");
  // The count runs on across listings: when each takes two pages, 3 hits the first page of the
  // second listing.
  app.add_option("--fail-page", config.fail_page,
                 "The Nth listing page request gets a 500 (from 1; the SKU lookups apart)");
  app.add_option("--redirect-to", config.redirect_to,
                 "Every request gets 301 to this base URL followed by its path");
  app.add_flag("--gzip-answers", config.gzip_answers,
               "Every answer's body is sent compressed with gzip, asked for or not");
  app.add_flag("--trim-texts", config.trim_texts,
               "Texts of members other than sku are stored without spaces and tabs at either end");
  // "12.50" is stored as 12.5, while "007" and "1e3" are refused; null and real numbers pass
  // unchanged.
  app.add_option("--numeric-member", config.numeric_members,
                 "A member held as a number: decimal texts become numbers, other texts get 400 "
                 "(repeatable)");
  auto* certificate =
      app.add_option("--tls-cert", config.tls_certificate,
                     "Serves HTTPS with this certificate chain (PEM, the server's first)");
  auto* key = app.add_option("--tls-key", config.tls_key,
                             "The private key (PEM) of --tls-cert's certificate");
  // Either option without the other is a parse error.
  certificate->needs(key);
  key->needs(certificate);
  // Returns from main on a bad option or --help, before anything has been started.
  CLI11_PARSE(app, argc, argv);

  // Blocked before any thread starts, so only sigwait below sees them. A handler is set first:
  // a background job may inherit SIGINT ignored, and an ignored signal never reaches sigwait.
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Later threads inherit this mask; a signal arriving during start() stays pending until sigwait
  // takes it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  morv::sandbox::Sandbox sandbox(config);
  try {
    // With port 0 the number chosen by the system replaces it here.
    port = sandbox.start(host, port);
  } catch (const std::exception& e) {
    std::cerr << "morv-sandbox: " << e.what() << '\n';
    return 1;
  }
  if (!port_file.empty()) {
    std::ofstream file(port_file);
    file << port << '\n';
    // Also catches a file that could not be opened, as the stream's failed state persists.
    if (!file.flush()) {
      std::cerr << "morv-sandbox: cannot write " << port_file << '\n';
      return 1;
    }
  }
  // The flush matters: into a pipe, the line could otherwise stay buffered while main sleeps
  // below.
  std::cout << "listening on " << sandbox.url() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  sandbox.stop();
  return 0;
}
