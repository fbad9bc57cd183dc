// Cost of reading and writing one small output event, the record a stream
// decodes per line: ns per event over `events` distinct inputs, best of
// `rounds`. Usage: cov_json_bench [events] [rounds] [case]
// With a case name only that case runs (for instruction counts under
// callgrind: the difference between two round counts is one round's work).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace {

using namespace cov;

struct OutputEvent {
  std::string line;
  json::Value timestamp;
  std::optional<std::string> stream;
};
COV_JSON_RECORD(OutputEvent)
    .positional()
    .required("line", &OutputEvent::line)
    .required("timestamp", &OutputEvent::timestamp)
    .optional("stream", &OutputEvent::stream) COV_JSON_END

std::vector<std::string> make_inputs(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  char buf[160];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf,
                  "{\"line\":\"output line number %zu of the benchmark run\","
                  "\"timestamp\":\"2025-01-01T00:%02zu:%02zu.%03zuZ\",\"stream\":\"%s\"}",
                  i, i / 60000 % 60, i / 1000 % 60, i % 1000, i % 7 == 0 ? "stderr" : "stdout");
    out.emplace_back(buf);
  }
  return out;
}

// Keeps the optimizer from dropping the work.
std::size_t g_sink = 0;

// Each round times every case once, so a slow spell on a shared machine
// hits all cases alike; the best round of each case is reported.
struct Case {
  const char* name;
  std::function<void()> body;
  double best_ns = 1e300;
};

void run(std::vector<Case>& cases, std::size_t events, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    for (Case& c : cases) {
      auto t0 = std::chrono::steady_clock::now();
      c.body();
      auto t1 = std::chrono::steady_clock::now();
      double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
      c.best_ns = std::min(c.best_ns, ns / static_cast<double>(events));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  if (events == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [events > 0] [rounds > 0] [case]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> inputs = make_inputs(events);

  std::vector<OutputEvent> decoded;
  decoded.reserve(events);
  for (const std::string& s : inputs) {
    auto r = json::read<OutputEvent>(s);
    if (!r) {
      std::fprintf(stderr, "read failed: %s\n", r.error().text_with_path().c_str());
      return 1;
    }
    if (json::write(*r) != s) {
      std::fprintf(stderr, "round trip differs: %s\n", s.c_str());
      return 1;
    }
    decoded.push_back(std::move(*r));
  }

  OutputEvent reused;
  std::vector<Case> cases;
  cases.push_back({"read", [&] {
                     for (const std::string& s : inputs) {
                       auto r = json::read<OutputEvent>(s);
                       g_sink += r->line.size();
                     }
                   }});
  cases.push_back({"write", [&] {
                     for (const OutputEvent& e : decoded) g_sink += json::write(e).size();
                   }});
  cases.push_back({"read+write", [&] {
                     for (const std::string& s : inputs) {
                       auto r = json::read<OutputEvent>(s);
                       g_sink += json::write(*r).size();
                     }
                   }});
  cases.push_back({"read_into", [&] {
                     for (const std::string& s : inputs) {
                       if (!json::read_into(s, reused)) std::abort();
                       g_sink += reused.line.size();
                     }
                   }});
  cases.push_back({"read_into+write", [&] {
                     for (const std::string& s : inputs) {
                       if (!json::read_into(s, reused)) std::abort();
                       g_sink += json::write(reused).size();
                     }
                   }});
  if (argc > 3) {
    std::erase_if(cases, [&](const Case& c) { return std::string_view(c.name) != argv[3]; });
  }
  run(cases, events, rounds);

  std::printf("%zu events, best of %d rounds (ns per event)\n", events, rounds);
  for (const Case& c : cases) std::printf("  %-16s %7.1f\n", c.name, c.best_ns);
  return g_sink == 0;  // uses the sink; never zero
}
