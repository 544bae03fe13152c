// The base URL formed from --server, and ids as path segments.
#include "service/server_url.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace morv::service {
namespace {

TEST(ServerUrl, FormedFromTheServerOption) {
  struct Case {
    const char* server;
    const char* url;  // nullptr: a usage error
  } cases[] = {
      {"api.morv.example", "https://api.morv.example"},
      {"localhost:8443", "https://localhost:8443"},
      {"api.morv.example/", "https://api.morv.example"},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"https://staging.example/base/", "https://staging.example/base"},
      {"http://127.0.0.1:5000//", "http://127.0.0.1:5000/"},
      {"HTTPS://Upper.example", "HTTPS://Upper.example"},
      {"http://[::1]:8080/api", "http://[::1]:8080/api"},
      {"ftp://files.example", nullptr},
      {"file:///etc/passwd", nullptr},
      {"", nullptr},
      {"https://", nullptr},
      {"http://h:", nullptr},
      {"h:", nullptr},
      {"http://h:0", nullptr},
      {"http://h:65536", nullptr},
      {"http://h:8a", nullptr},
      {"http://alice:pw@host", nullptr},
      {"alice@host", nullptr},
      {"https://h/p?q=1", nullptr},
      {"https://h/#top", nullptr},
      {"https://a b", nullptr},
      {"https://h/a b", nullptr},
      {"https://h/\r\nX: y", nullptr},
      {"https://h/p?", nullptr},
      {"https://h/#", nullptr},
      {"h?", nullptr},
      {"https://h/a@b", nullptr},
      {"h/@", nullptr},
      {"ht tp://h", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    if (c.url == nullptr) {
      EXPECT_THROW(form_server_url(c.server), std::invalid_argument);
    } else {
      EXPECT_EQ(form_server_url(c.server), c.url);
    }
  }
  // A refusal never repeats what it refuses: user information may hold a password, also when
  // a "://" later in the text is no scheme's.
  for (const char* server : {"http://alice:s3cret@host", "alice:s3cret@host/?next=https://x",
                             "ftp://alice:s3cret@host"}) {
    SCOPED_TRACE(server);
    try {
      form_server_url(server);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
  }
  // libcurl reads a C string: what follows a NUL byte would be dropped unseen.
  EXPECT_THROW(form_server_url(std::string_view("https://host\0/x", 15)), std::invalid_argument);
  EXPECT_EQ(url_path_segment("42"), "42");
  EXPECT_EQ(url_path_segment("a b/ü?#%"), "a%20b%2F%C3%BC%3F%23%25");
  EXPECT_EQ(url_path_segment("A-z_0.9~"), "A-z_0.9~");
  EXPECT_EQ(url_path_segment(".."), "..");  // refused as an id before it gets here
}

TEST(ServerUrl, PartsOfABaseUrl) {
  struct Case {
    const char* url;
    const char* origin;
    const char* path;
  } cases[] = {
      {"https://api.morv.example", "https://api.morv.example", ""},
      {"http://host:8080/api", "http://host:8080", "/api"},
      {"https://[::1]:8443/shop/api", "https://[::1]:8443", "/shop/api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const ServerUrlParts parts = server_url_parts(form_server_url(c.url));
    EXPECT_EQ(parts.origin, c.origin);
    EXPECT_EQ(parts.path, c.path);
  }
}

}  // namespace
}  // namespace morv::service
