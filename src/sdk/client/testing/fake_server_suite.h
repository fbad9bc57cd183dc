// A test suite of SDK operations against one loopback fake server, shared by
// its tests and emptied before each.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "http/testing/server_suite.h"
#include "runtime/runtime.h"
#include "sdk/client/client.h"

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

}  // namespace cov::sdk::testing
