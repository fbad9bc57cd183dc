// A test suite of SDK operations against one loopback fake server, shared by
// its tests and emptied before each.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/testing/fake_server.h"
#include "runtime/runtime.h"
#include "sdk/client/client.h"

namespace cov::sdk::testing {

class FakeServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rt::Runtime::acquire();
    fake_ = new http::testing::FakeServer();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
    rt::Runtime::release();
  }
  void SetUp() override { fake_->reset(); }

  static SdkClient client(ClientConfig config) {
    auto c = build_sdk_client(std::move(config));
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }
  // The header's one value; nullopt when absent.
  static std::optional<std::string> header(const http::testing::RecordedRequest& r,
                                           std::string_view name) {
    auto v = r.header_values(name);
    if (v.empty()) return std::nullopt;
    EXPECT_EQ(v.size(), 1u) << name;
    return v.front();
  }

  static inline http::testing::FakeServer* fake_ = nullptr;
};

}  // namespace cov::sdk::testing
