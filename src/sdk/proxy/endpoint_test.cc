/*
 * Checks the proxy helpers through tables of inputs and expected results: choosing a proxy URL,
 * deriving an endpoint from it, connecting with it, and the rules for process references and
 * managed process names. Errors are mostly compared by their full text, so a changed message fails
 * here too. The connect test needs the runtime acquired first and sets a process-wide environment
 * variable, which it removes at its end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "sdk/proxy/proxy.h"

namespace cov::sdk::proxy {
namespace {

// `base` is the base URL expected for `url`; `local` tells which of the two optional id fields
// must be set, the other having to stay empty.
struct EndpointCase {
  const char* url;
  const char* base;
  bool local;
};

TEST(ProxyEndpoint, LocalKeepsTheTextRemoteKeepsTheOrigin) {
  // The table pairs near misses: an upper-case LOCALHOST is local and keeps its case, while a
  // remote host is lower-cased. Ports 443 for https and 80 for http vanish as the defaults of
  // their schemes, but 8443 stays.
  const EndpointCase cases[] = {
      {"http://localhost:9000/", "http://localhost:9000", true},
      {"http://localhost:9000///", "http://localhost:9000", true},
      {"http://LOCALHOST:9000/Base/Path/", "http://LOCALHOST:9000/Base/Path", true},
      {"http://user:pw@127.0.0.1:1/p", "http://user:pw@127.0.0.1:1/p", true},
      {"https://proxy.example.com:443/x", "https://proxy.example.com", false},
      {"https://Proxy.Example.com:8443/x/y?q=1#f", "https://proxy.example.com:8443", false},
      {"http://[::1]:7000/", "http://[::1]:7000", false},
      {"http://127.0.0.2:80/", "http://127.0.0.2", false},
      // The parsed host decides (127.0.0.1); the text is kept as given.
      {"http://127.1:5/", "http://127.1:5", true},
  };
  for (const auto& c : cases) {
    // Names the URL in a failure message, as the checks are shared by all rows.
    SCOPED_TRACE(c.url);
    auto ep = derive_sandbox_proxy_endpoint(c.url, "sb-1");
    ASSERT_TRUE(ep) << ep.error().text();
    EXPECT_EQ(ep->base_url, c.base);
    if (c.local) {
      EXPECT_EQ(ep->host_header, "sb-1.local");
      EXPECT_FALSE(ep->sandbox_id_header);
    } else {
      EXPECT_FALSE(ep->host_header);
      EXPECT_EQ(ep->sandbox_id_header, "sb-1");
    }
  }
}

TEST(ProxyEndpoint, Refusals) {
  auto bad = derive_sandbox_proxy_endpoint("not a url", "sb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), SdkErrorKind::ClientError);
  EXPECT_TRUE(bad.error().text().starts_with("Client error: invalid proxy url `not a url`: "))
      << bad.error().text();
  // A local base URL is used as text: a query or fragment would precede every path.
  for (const char* u :
       {"http://localhost:1/?a=b", "http://127.0.0.1:1/#x", "http://localhost:1?"}) {
    // The last URL ends in a bare '?': an empty query is still a query and is refused as well.
    auto r = derive_sandbox_proxy_endpoint(u, "sb");
    ASSERT_FALSE(r) << u;
    EXPECT_EQ(r.error().text(), std::string("Client error: proxy url `") + u +
                                    "` must not carry a query or a fragment");
  }
}

TEST(ProxyEndpoint, ChoosingTheProxyUrl) {
  using O = std::optional<std::string>;
  // Trimming takes the spaces and the newline but not the final slash, which is left for the
  // endpoint derivation.
  EXPECT_EQ(*choose_sandbox_proxy_url(O("  http://a/ \n"), O("http://b")), "http://a/");
  // The first value holds only U+2003 and a tab, so it is blank and the second is used, freed of
  // U+00A0 in front and U+3000 behind.
  EXPECT_EQ(*choose_sandbox_proxy_url(O("\xE2\x80\x83\t"), O("\xC2\xA0http://b\xE3\x80\x80")),
            "http://b");
  EXPECT_EQ(*choose_sandbox_proxy_url(std::nullopt, O("http://b")), "http://b");
  // Absent and blank values must end in the same error.
  for (auto [a, b] : {std::pair<O, O>{std::nullopt, std::nullopt}, {O(" "), O("\n")}}) {
    auto r = choose_sandbox_proxy_url(a, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "Client error: server response did not include sandbox_url; refusing to derive a "
              "proxy URL");
  }
}

TEST(ProxyEndpoint, ConnectUsesTheRecordUrlThenTheVariable) {
  // Paired with the release at the end of the test.
  rt::Runtime::acquire();
  auto base = build_sdk_client(ClientConfig("http://api.example"));
  ASSERT_TRUE(base);
  ::setenv("COVALMERIC_SANDBOX_PROXY_URL", " http://localhost:4000/ ", 1);
  auto from_env = connect_sandbox_proxy(*base, "sb-9", std::nullopt, "hint");
  ASSERT_TRUE(from_env) << from_env.error().text();
  EXPECT_EQ(from_env->base_url, "http://localhost:4000");
  EXPECT_EQ(from_env->host_header, "sb-9.local");
  EXPECT_EQ(from_env->sandbox_id, "sb-9");  // always sent by image-build clients
  EXPECT_EQ(from_env->routing_hint, "hint");
  // The variable still holds the localhost URL here, so this result shows that the record's URL
  // wins.
  auto from_record = connect_sandbox_proxy(*base, "sb-9", "https://p.example/x", std::nullopt);
  ASSERT_TRUE(from_record);
  EXPECT_EQ(from_record->base_url, "https://p.example");
  ::setenv("COVALMERIC_SANDBOX_PROXY_URL", "\xFF", 1);  // not text: unset
  // With the variable unreadable as text and no URL in the record, nothing is left to choose and
  // connecting fails.
  EXPECT_FALSE(connect_sandbox_proxy(*base, "sb-9", std::nullopt, std::nullopt));
  ::unsetenv("COVALMERIC_SANDBOX_PROXY_URL");
  rt::Runtime::release();
}

TEST(ProcessRefs, FromTextAndPathSegment) {
  // Digits that fit 64 bits become a PID and lose leading zeros. 18446744073709551615 is 2^64 - 1,
  // the largest that fits. Everything else is a name, percent-encoded byte by byte, so that "/"
  // turns into %2F and cannot split the path.
  const std::pair<const char*, const char*> cases[] = {
      {"123", "123"},
      {"0123", "123"},
      {"007", "7"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},  // a name: too large for a PID
      {"+5", "%2B5"},
      {"-1", "-1"},
      {" 5", "%205"},
      {"web server/1", "web%20server%2F1"},
      {"a.b_c-d~e", "a.b_c-d~e"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
  };
  for (auto [text, segment] : cases) {
    EXPECT_EQ(process_ref_path_segment(process_ref_from_text(text)), segment) << text;
  }
  EXPECT_TRUE(process_ref_from_text("18446744073709551615").is_pid());
  EXPECT_FALSE(process_ref_from_text("18446744073709551616").is_pid());
  // Empty text is not rejected at this point; it merely becomes a name.
  EXPECT_FALSE(process_ref_from_text("").is_pid());
}

TEST(ProcessRefs, ManagedNameRules) {
  // A null message marks a name that must be accepted. "4/2" is reported for its slash, and "0042"
  // is refused as digits despite its leading zeros, whereas one letter is enough to let "42a"
  // pass.
  const std::pair<const char*, const char*> cases[] = {
      {"", "managed process name must not be empty"},
      {"a/b", "managed process name must not contain '/'"},
      {"4/2", "managed process name must not contain '/'"},
      {"42",
       "managed process name must not be all digits; numeric strings are reserved for PID "
       "addressing"},
      {"0042",
       "managed process name must not be all digits; numeric strings are reserved for PID "
       "addressing"},
      {"42a", nullptr},
      {"x", nullptr},
      {"web server", nullptr},
      {"\xD9\xA4\xD9\xA2", nullptr},  // Arabic-Indic digits are not ASCII digits
  };
  for (auto [name, message] : cases) {
    auto r = check_managed_process_name(name);
    if (!message) {
      EXPECT_TRUE(r) << name;
    } else {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().text(), std::string("Client error: ") + message);
    }
  }
}

}  // namespace
}  // namespace cov::sdk::proxy
