// A test suite of SDK operations against one loopback fake server, shared by
// its tests and emptied before each.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <utility>

#include "http/testing/server_suite.h"
#include "runtime/runtime.h"
#include "sdk/client/client.h"
#include "sdk/client/request.h"

namespace cov::sdk::testing {

class FakeServerSuite : public http::testing::ServerSuite {
 protected:
  static SdkClient client(ClientConfig config) {
    auto c = build_sdk_client(std::move(config));
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }
};

// The same, with the runtime's clock replaced by a manual one for each test:
// retry and poll waits are recorded, nothing really sleeps.
class ManualClockServerSuite : public FakeServerSuite {
 protected:
  void SetUp() override {
    FakeServerSuite::SetUp();
    clock_ = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock_);
  }
  void TearDown() override { rt::set_clock(nullptr); }

  std::shared_ptr<rt::ManualClock> clock_;
};

// Requests of one plain client of the fake server, sent and awaited.
class SdkClientWire : public FakeServerSuite {
 protected:
  using FakeServerSuite::client;
  static SdkClient client() { return client(ClientConfig(fake_->url())); }

  // Sends GET path and decodes the reply as a generic value.
  static Result<Traced<json::Value>> get_json(const SdkClient& c, std::string_view path) {
    return rt::block_on([&]() -> rt::Task<Result<Traced<json::Value>>> {
      auto req = build_request(c, http::Method::Get, path).build();
      if (!req) co_return cov::unexpected(std::move(req.error()));
      co_return co_await send_json_request<json::Value>(c, std::move(*req));
    }());
  }

  static Result<SentResponse> send(const SdkClient& c, http::Method m, std::string_view path) {
    return rt::block_on([&]() -> rt::Task<Result<SentResponse>> {
      auto req = build_request(c, m, path).build();
      if (!req) co_return cov::unexpected(std::move(req.error()));
      co_return co_await send_request(c, std::move(*req));
    }());
  }
};

}  // namespace cov::sdk::testing
