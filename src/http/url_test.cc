#include "http/url.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace cov::http {
namespace {

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    o += d[c >> 4];
    o += d[c & 15];
  }
  return o;
}

std::string unhex(std::string_view s) {
  std::string o;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    o += char(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  return o;
}

// Runs Node's URL over (input, base) pairs; one line per pair: "ERR" or the
// hex of href, host, port, pathname and search separated by blanks.
std::vector<std::string> node_urls(const std::vector<std::pair<std::string, std::string>>& cases) {
  char path[] = "/tmp/urlcasesXXXXXX";
  int fd = mkstemp(path);
  close(fd);
  {
    std::ofstream f(path);
    for (auto& [in, base] : cases) f << hex(in) << " " << (base.empty() ? "-" : hex(base)) << "\n";
  }
  std::string script =
      "const h=s=>Buffer.from(s).toString('hex');"
      "for(const l of require('fs').readFileSync(process.argv[1],'utf8').trim().split('\\n')){"
      "const [i,b]=l.split(' ');const s=Buffer.from(i,'hex').toString();"
      "try{const u=b==='-'?new URL(s):new URL(s,Buffer.from(b,'hex').toString());"
      "if(u.protocol!=='http:'&&u.protocol!=='https:')throw 0;"
      "console.log([u.href,u.host,u.port,u.pathname,u.search].map(h).join(' ')+' .')}"
      "catch(e){console.log('ERR')}}";
  std::string cmd = "node -e \"" + script + "\" " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::string> out;
  char buf[65536];
  while (fgets(buf, sizeof buf, p)) {
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    out.push_back(l);
  }
  pclose(p);
  unlink(path);
  return out;
}

std::string ours(const std::string& in, const std::string& base) {
  std::optional<Url> b;
  if (!base.empty()) {
    auto r = parse_url(base);
    if (!r) return "ERR";
    b = *r;
  }
  auto u = parse_url(in, b ? &*b : nullptr);
  if (!u) return "ERR";
  std::string host = u->host() + (u->port() ? ":" + std::to_string(*u->port()) : "");
  std::string port = u->port() ? std::to_string(*u->port()) : "";
  std::string search = u->query() && !u->query()->empty() ? "?" + *u->query() : "";
  return hex(u->href()) + " " + hex(host) + " " + hex(port) + " " + hex(u->path()) + " " +
         hex(search) + " .";
}

TEST(Url, MatchesNodeUrl) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"http://example.com", ""},
      {"HTTPS://EXAMPLE.com:443/A/b?Q=1#F", ""},
      {"http://example.com:80/", ""},
      {"https://example.com:8443", ""},
      {"http://127.1/", ""},
      {"http://127.0.0.1:3000/v1//sandboxes", ""},
      {"http://0x7f.1/", ""},
      {"http://0177.0.0.1/", ""},
      {"http://2130706433/", ""},
      {"http://1.2.3.256/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://4294967296/", ""},
      {"http://09.1/", ""},
      {"http://1.2.3.4./", ""},
      {"http://0x/", ""},
      {"http://foo.0x10/", ""},
      {"http://[::1]:8080/x", ""},
      {"http://[0:0:0:0:0:0:0:1]/", ""},
      {"http://[2001:DB8::0:1]/", ""},
      {"http://[1:0:0:2:0:0:0:3]/", ""},
      {"http://[::ffff:192.168.0.1]/", ""},
      {"http://[::1/", ""},
      {"http://[1::2::3]/", ""},
      {"http://user:p%40ss@host/", ""},
      {"http://us er:pa:ss@host/", ""},
      {"http://a@b@host/", ""},
      {"http://:pw@host/", ""},
      {"http://@host/", ""},
      {"http://user@/", ""},
      {"http://host/a/./b/../c", ""},
      {"http://host/a/%2e%2E/b/%2e", ""},
      {"http://host/a/..", ""},
      {"http://host/..//x", ""},
      {"http:\\\\host\\a\\b", ""},
      {"http:host/x", ""},
      {"http:///host/x", ""},
      {"  http://host/x \n", ""},
      {"http://ho\tst/p\na\rth", ""},
      {"http://host/a b\"<>`{}|^[]~", ""},
      {"http://host/?a b\"'<>`{}#x y\"<>`{}", ""},
      {"http://host/caf\xc3\xa9?\xc3\xa9#\xc3\xa9", ""},
      {"http://host/%zz%41", ""},
      {"http://HoSt.Example/", ""},
      {"http://ex%41mple.com/", ""},
      {"http://exa mple.com/", ""},
      {"http://exa%20mple.com/", ""},
      {"http://host:65535/", ""},
      {"http://host:65536/", ""},
      {"http://host:12a/", ""},
      {"http://host:/", ""},
      {"http://host:0080/", ""},
      {"http://", ""},
      {"http:", ""},
      {"ftp://host/", ""},
      {"mailto:x@y", ""},
      {"no-scheme/path", ""},
      {"http://host?q", ""},
      {"http://host#f", ""},
      {"http://host/p?", ""},
      {"http://h/%2e%2e/%2E./.%2e/", ""},
      {"/other?x=1", "http://host/a/b?q#f"},
      {"rel/x", "http://host/a/b?q"},
      {"../up", "http://host/a/b/c"},
      {"?n", "http://host/a/b?q#f"},
      {"#g", "http://host/a/b?q#f"},
      {"", "http://host/a/b?q#f"},
      {"//other:81/p", "https://host/a"},
      {"\\\\other\\p", "https://host/a"},
      {"http:rel", "http://host/a/b"},
      {"https:rel", "http://host/a/b"},
      {"ftp://x/", "http://host/"},
      {"https://other.example/x", "http://host/a"},
  };
  auto node = node_urls(cases);
  ASSERT_EQ(node.size(), cases.size());
  EXPECT_GT(std::count_if(node.begin(), node.end(), [](auto& l) { return l != "ERR"; }), 45);
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string expect = node[i], got = ours(cases[i].first, cases[i].second);
    if (expect != got) {
      auto show = [](const std::string& line) {
        if (line == "ERR") return line;
        std::istringstream s(line);
        std::string f, o;
        while (s >> f)
          if (f != ".") o += "[" + unhex(f) + "]";
        return o;
      };
      ADD_FAILURE() << "input [" << cases[i].first << "] base [" << cases[i].second
                    << "]\n node: " << show(expect) << "\n ours: " << show(got);
    }
  }
}

TEST(Url, RedactionAndOrigin) {
  auto u = parse_url("https://user:secret@Host.example:8443/p?sig=abc#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->redacted(), "https://host.example:8443/p?sig=abc#frag");
  EXPECT_EQ(u->redacted_without_query(), "https://host.example:8443/p");
  EXPECT_EQ(u->origin(), "https://host.example:8443");
  EXPECT_EQ(u->effective_port(), 8443);
  EXPECT_EQ(parse_url("http://h/")->effective_port(), 80);
}

// Node's encodeURIComponent keeps !'()* which the segment encoder escapes, so
// the oracle here is a fixed table instead.
TEST(Url, PercentEncodeSegment) {
  EXPECT_EQ(percent_encode_segment("sb-1_a.b~c"), "sb-1_a.b~c");
  EXPECT_EQ(percent_encode_segment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  EXPECT_EQ(percent_encode_segment(".."), "..");
  EXPECT_EQ(percent_encode_segment("\xc3\xa9!*'()"), "%C3%A9%21%2A%27%28%29");
}

TEST(Url, FormUrlencodeMatchesUrlSearchParams) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"a b", "c&d=e"}, {"k", "\xc3\xa9~!*'()-._"}, {"", ""}, {"plus+", "%/?#"}};
  std::string js = "const p=new URLSearchParams();";
  for (auto& [k, v] : pairs)
    js += "p.append(Buffer.from('" + hex(k) + "','hex').toString(),Buffer.from('" + hex(v) +
          "','hex').toString());";
  js += "process.stdout.write(p.toString())";
  FILE* f = popen(("node -e \"" + js + "\"").c_str(), "r");
  char buf[4096];
  std::string node;
  while (size_t n = fread(buf, 1, sizeof buf, f)) node.append(buf, n);
  pclose(f);
  ASSERT_FALSE(node.empty());
  EXPECT_EQ(form_urlencode(pairs), node);
}

}  // namespace
}  // namespace cov::http
