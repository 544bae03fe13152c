#include "service/proxy_choice.h"

#include <gtest/gtest.h>

#include <map>

namespace morv::service {
namespace {

using Bypass = ProxyChoice::Bypass;
using Variables = std::map<std::string, std::string>;

ProxyChoice choose(const std::string& url, const Variables& variables) {
  return choose_proxy(url, [&variables](const char* name) -> const char* {
    auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  });
}

const std::string PROXY = "http://proxy.example:3128";

TEST(ProxyChoice, WhichVariableNamesTheProxy) {
  struct Case {
    const char* what;
    std::string url;
    Variables variables;
    std::string variable;  // empty: no proxy
  } cases[] = {
      {"nothing set", "https://api.example", {}, ""},
      {"https_proxy", "https://api.example", {{"https_proxy", PROXY}}, "https_proxy"},
      {"HTTPS_PROXY", "https://api.example", {{"HTTPS_PROXY", PROXY}}, "HTTPS_PROXY"},
      {"lower case first",
       "https://api.example",
       {{"HTTPS_PROXY", "http://other:1"}, {"https_proxy", PROXY}},
       "https_proxy"},
      {"https ignores http_proxy", "https://api.example", {{"http_proxy", PROXY}}, ""},
      {"http_proxy", "http://api.example", {{"http_proxy", PROXY}}, "http_proxy"},
      // A web server sets HTTP_PROXY from a request's "Proxy:" header.
      {"HTTP_PROXY is never read", "http://api.example", {{"HTTP_PROXY", PROXY}}, ""},
      {"http ignores https_proxy", "http://api.example", {{"https_proxy", PROXY}}, ""},
      {"all_proxy after the scheme's",
       "https://api.example",
       {{"all_proxy", "http://other:1"}, {"HTTPS_PROXY", PROXY}},
       "HTTPS_PROXY"},
      {"all_proxy", "http://api.example", {{"all_proxy", PROXY}}, "all_proxy"},
      {"ALL_PROXY", "https://api.example", {{"ALL_PROXY", PROXY}}, "ALL_PROXY"},
      {"all_proxy before ALL_PROXY",
       "https://api.example",
       {{"ALL_PROXY", "http://other:1"}, {"all_proxy", PROXY}},
       "all_proxy"},
      // Set but empty: no proxy, and the search ends there, as in curl.
      {"empty stops the search",
       "https://api.example",
       {{"https_proxy", ""}, {"all_proxy", PROXY}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProxyChoice choice = choose(c.url, c.variables);
    EXPECT_EQ(choice.proxy, c.variable.empty() ? "" : c.variables.at(c.variable));
    EXPECT_EQ(choice.bypass, Bypass::none);
    EXPECT_EQ(choice.problem, "");
    if (!c.variable.empty()) {
      EXPECT_EQ(choice.variable, c.variable);
      EXPECT_EQ(choice.trace_line(), "Using proxy " + PROXY + " (from " + c.variable + ")");
    } else {
      EXPECT_EQ(choice.trace_line(), std::nullopt);
    }
  }
}

// The proxy as the trace shows it: no credentials, the scheme and the port libcurl uses.
TEST(ProxyChoice, ShownWithoutCredentials) {
  struct Case {
    std::string value, shown;
  } cases[] = {
      {"http://alice:s3cret@proxy.example:3128", "http://proxy.example:3128"},
      {"alice:s3cret@proxy.example:3128", "http://proxy.example:3128"},
      {"proxy.example:8080", "http://proxy.example:8080"},
      {"proxy.example", "http://proxy.example:1080"},
      {"https://bob@proxy.example/", "https://proxy.example:443"},
      {"SOCKS5H://proxy.example:1081", "socks5h://proxy.example:1081"},
      {"http://[fd00::1]:3128", "http://[fd00::1]:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const ProxyChoice choice = choose("https://api.example", {{"https_proxy", c.value}});
    EXPECT_EQ(choice.shown, c.shown);
    EXPECT_EQ(choice.proxy, c.value);  // libcurl gets it whole, credentials included
    ASSERT_TRUE(choice.trace_line());
    EXPECT_EQ(choice.trace_line()->find("s3cret"), std::string::npos);
    EXPECT_EQ(choice.trace_line()->find("alice"), std::string::npos);
  }
}

TEST(ProxyChoice, LoopbackIsNeverProxied) {
  for (const std::string url :
       {"http://127.0.0.1:8000", "https://127.0.0.1", "http://127.255.0.9:1", "http://localhost:80",
        "https://LOCALHOST", "http://localhost.:80", "http://api.localhost", "http://[::1]:8000",
        "http://[::ffff:127.0.0.1]:8000", "http://127.1:8000"}) {
    SCOPED_TRACE(url);
    // Even a proxy libcurl could not take is no obstacle.
    for (const std::string& proxy : {PROXY, std::string("ftp://x")}) {
      const ProxyChoice choice =
          choose(url, {{"http_proxy", proxy}, {"https_proxy", proxy}, {"no_proxy", "other"}});
      EXPECT_EQ(choice.proxy, "");
      EXPECT_EQ(choice.problem, "");
      EXPECT_EQ(choice.bypass, Bypass::loopback);
      const std::string variable = url.rfind("https", 0) == 0 ? "https_proxy" : "http_proxy";
      EXPECT_EQ(choice.trace_line(), "Not using the proxy of " + variable + ": " + choice.host +
                                         " is a loopback address");
    }
  }
  for (const std::string url : {"http://128.0.0.1", "http://10.0.0.1", "http://[::2]",
                                "http://localhost.example", "http://notlocalhost"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(choose(url, {{"http_proxy", PROXY}}).proxy, PROXY);
  }
}

TEST(ProxyChoice, NoProxyListsHostsReachedDirectly) {
  struct Case {
    std::string url, no_proxy;
    bool direct;
  } cases[] = {
      {"https://api.example", "*", true},
      {"https://api.example", "api.example", true},
      {"https://API.Example.", "api.example", true},
      {"https://api.example", ".example", true},
      {"https://api.example", "example", true},
      {"https://api.example", "example.", true},
      {"https://deep.api.example", "api.example", true},
      {"https://api.example", "other.example, api.example", true},
      {"https://api.example", "other.example,,  api.example ", true},
      {"https://myapi.example", "api.example", false},
      {"https://api.example", "deep.api.example", false},
      {"https://api.example", "api.example:443", false},
      {"https://api.example", "*.example", false},  // no wildcards but "*" alone
      {"https://api.example", "other, *", false},
      {"https://api.example", "", false},
      {"https://10.1.2.3", "10.1.2.3", true},
      {"https://10.1.2.3", "10.0.0.0/8", true},
      {"https://10.1.2.3", "10.1.2.0/23", true},
      {"https://10.1.4.3", "10.1.2.0/23", false},
      {"https://10.1.2.3", "10.1.2.4", false},
      {"https://10.1.2.3", "10.1.2.0/0", false},  // "/0": the address alone, as curl reads it
      {"https://10.1.2.3", "10", false},
      {"https://[fd00::5]:8443", "fd00::5", true},
      {"https://[fd00::5]", "fd00::/16", true},
      {"https://[fd01::5]", "fd00::/16", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.no_proxy);
    const ProxyChoice choice = choose(c.url, {{"https_proxy", PROXY}, {"no_proxy", c.no_proxy}});
    EXPECT_EQ(choice.proxy, c.direct ? "" : PROXY);
    EXPECT_EQ(choice.bypass, c.direct ? Bypass::no_proxy : Bypass::none);
  }
  // NO_PROXY counts when no_proxy is not set; no_proxy wins when both are.
  ProxyChoice choice =
      choose("https://api.example", {{"https_proxy", PROXY}, {"NO_PROXY", "api.example"}});
  EXPECT_EQ(choice.trace_line(),
            "Not using the proxy of https_proxy: api.example is listed in NO_PROXY");
  choice = choose("https://api.example",
                  {{"https_proxy", PROXY}, {"NO_PROXY", "api.example"}, {"no_proxy", "other"}});
  EXPECT_EQ(choice.proxy, PROXY);
}

// A proxy libcurl cannot take is reported without the value, which may hold a password.
TEST(ProxyChoice, UnusableProxyIsAProblem) {
  struct Case {
    std::string value, problem;
  } cases[] = {
      {"ftp://alice:s3cret@proxy.example",
       "https_proxy names a proxy of the unsupported kind \"ftp\" (use http://, https://, "
       "socks4://, socks4a://, socks5:// or socks5h://)"},
      {"http://alice:s3cret@proxy example", "https_proxy holds no usable proxy address ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const ProxyChoice choice = choose("https://api.example", {{"https_proxy", c.value}});
    EXPECT_EQ(choice.proxy, "");
    EXPECT_EQ(choice.problem.rfind(c.problem, 0), 0u) << choice.problem;
    EXPECT_EQ(choice.problem.find("s3cret"), std::string::npos);
    EXPECT_EQ(choice.trace_line(), std::nullopt);
  }
}

}  // namespace
}  // namespace morv::service
