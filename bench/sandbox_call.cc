// The client's own CPU per getSandbox call, without the network: building
// the request as the operation does, and decoding the ~900-byte sandbox
// record of bench/get_sandbox.js and rendering it as the JSON text handed to
// JavaScript. ns per call, best of `rounds`.
//   cov_sandbox_call_bench [calls] [rounds] [case]
// With a case name only that case runs (for profiles).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "binding/result_text.h"
#include "sdk/client/config.h"
#include "sdk/client/request.h"
#include "sdk/sandboxes/sandboxes.h"

namespace {

using namespace cov;
namespace sb = sdk::sandboxes;

// JSON.stringify of RECORD in bench/get_sandbox.js: the server's reply.
constexpr std::string_view kRecord =
    R"({"sandbox_id":"sb-bench-0001","namespace":"default","status":"running",)"
    R"("image":"python:3.12-slim","resources":{"cpus":2,"memory_mb":4096,)"
    R"("ephemeral_disk_mb":10240},"timeout_secs":3600,)"
    R"("entrypoint":["/bin/sh","-c","sleep infinity"],"network":{"allow_internet_access":true,)"
    R"("allow_out":["10.0.0.0/8","pypi.org"],"deny_out":["169.254.169.254/32"]},)"
    R"("pool_id":"pool-bench","outcome":null,"termination_reason":null,"error_details":null,)"
    R"("created_at":"2025-01-01T00:00:00Z","terminated_at":null,"name":"benchmark-sandbox",)"
    R"("routing_hint":"route-7f3a9c","allow_unauthenticated_access":false,)"
    R"("exposed_ports":[8080,8443],"ingress_endpoint":"https://sb-bench-0001.ingress.example.com",)"
    R"("sandbox_url":"https://sb-bench-0001.sandbox.example.com",)"
    R"("file_systems":[{"file_system_id":"fs-data","mount_path":"/data","read_only":true,)"
    R"("snapshot_id":"snap-1"},{"file_system_id":"fs-cache","mount_path":"/cache",)"
    R"("owner":"1000:1000"}]})";

constexpr std::string_view kApiUrl = "http://127.0.0.1:40404";
constexpr std::string_view kSandboxId = "sb-bench-0001";

// Takes the finished request where the HTTP client would, and ends the call.
class Sink : public sdk::Middleware {
 public:
  rt::Task<sdk::Result<http::Response>> handle(http::Request request, Next) override {
    last = std::move(request);
    co_return cov::unexpected(sdk::SdkError::middleware_text("taken"));
  }
  http::Request last;
};

sb::SandboxApiClient make_client(std::shared_ptr<Sink> sink) {
  const sdk::ClientSettings settings{std::string("bench-token"), {}, {}, {}, {}};
  auto config = sdk::client_config(sb::sandbox_api_url(kApiUrl), settings);
  if (!config) std::abort();
  if (sink) config->middlewares.push_back(std::move(sink));
  auto api_config = sdk::client_config(std::string(kApiUrl), settings);
  if (!api_config) std::abort();
  auto sandbox_client = sdk::build_sdk_client(std::move(*config));
  auto api_client = sdk::build_sdk_client(std::move(*api_config));
  if (!sandbox_client || !api_client) std::abort();
  return sb::SandboxApiClient{std::move(*sandbox_client), std::move(*api_client), "default",
                              sb::is_local_api_url(kApiUrl)};
}

std::size_t g_sink = 0;

struct Case {
  const char* name;
  std::function<void(std::size_t)> body;
  double best_ns = 1e300;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t calls = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  if (calls == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [calls > 0] [rounds > 0] [case]\n", argv[0]);
    return 2;
  }

  rt::Runtime::acquire();
  auto sink = std::make_shared<Sink>();
  const sb::SandboxApiClient client = make_client(sink);
  const sb::SandboxApiClient plain = make_client(nullptr);
  const std::string record(kRecord);

  // The record must read and come back as it was, but for the CPU count,
  // a double: its keys are in declared order with every optional present.
  std::string expected = record;
  expected.replace(expected.find("\"cpus\":2"), 8, "\"cpus\":2.0");
  auto first = json::read<sb::SandboxInfo>(record, sdk::detail::kReplyOptions);
  if (!first) {
    std::fprintf(stderr, "read failed: %s\n", first.error().text_with_path().c_str());
    return 1;
  }
  if (json::write(*first) != expected) {
    std::fprintf(stderr, "round trip differs:\n%s\n", json::write(*first).c_str());
    return 1;
  }

  std::vector<Case> cases;
  // The steps get_sandbox takes before the send, called directly.
  cases.push_back(
      {"build", [&](std::size_t n) {
         for (std::size_t i = 0; i < n; ++i) {
           auto seg = sb::path_segment("sandbox id", kSandboxId);
           auto path = sb::request_path(plain, "sandboxes/" + *seg);
           auto req = sdk::build_request(plain.sandbox_client, http::Method::Get, *path).build();
           std::string trace = sdk::add_trace_headers(plain.sandbox_client.request_timeout(), *req);
           g_sink += trace.size() + req->headers.size();
         }
       }});
  // The whole operation up to the HTTP client, through the coroutines, on a
  // runtime thread; the sink's failure ends each call.
  cases.push_back({"call", [&](std::size_t n) {
                     auto loop = [](const sb::SandboxApiClient* c, std::size_t n,
                                    std::size_t* out) -> rt::Task<void> {
                       for (std::size_t i = 0; i < n; ++i) {
                         auto r = co_await sb::get_sandbox(*c, std::string(kSandboxId));
                         *out += r ? 0 : 1;
                       }
                     };
                     rt::block_on(loop(&client, n, &g_sink));
                   }});
  cases.push_back({"decode", [&](std::size_t n) {
                     for (std::size_t i = 0; i < n; ++i) {
                       auto r = json::read<sb::SandboxInfo>(record, sdk::detail::kReplyOptions);
                       g_sink += r->sandbox_id.size();
                     }
                   }});
  cases.push_back({"render", [&](std::size_t n) {
                     for (std::size_t i = 0; i < n; ++i) g_sink += json::write(*first).size();
                   }});
  // What the worker does with the body: decode, then the method's result.
  cases.push_back({"decode+render", [&](std::size_t n) {
                     for (std::size_t i = 0; i < n; ++i) {
                       auto r = json::read<sb::SandboxInfo>(record, sdk::detail::kReplyOptions);
                       sdk::Result<sdk::Traced<sb::SandboxInfo>> traced =
                           sdk::Traced<sb::SandboxInfo>{std::move(*r), "trace"};
                       auto out = binding::record_text(std::move(traced));
                       g_sink += out->json.size();
                     }
                   }});
  if (argc > 3) {
    std::erase_if(cases, [&](const Case& c) { return std::string_view(c.name) != argv[3]; });
  }
  // Each round times every case once, so a slow spell hits all alike.
  for (int r = 0; r < rounds; ++r) {
    for (Case& c : cases) {
      auto t0 = std::chrono::steady_clock::now();
      c.body(calls);
      auto t1 = std::chrono::steady_clock::now();
      double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
      c.best_ns = std::min(c.best_ns, ns / static_cast<double>(calls));
    }
  }
  std::printf("%zu-byte record, %zu calls, best of %d rounds (ns per call)\n", record.size(), calls,
              rounds);
  for (const Case& c : cases) std::printf("  %-14s %8.1f\n", c.name, c.best_ns);
  return g_sink == 0;  // uses the sink; never zero
}
