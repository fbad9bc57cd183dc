// A test suite of SDK operations against one loopback fake server, shared by
// its tests and emptied before each.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "http/testing/server_suite.h"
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

}  // namespace cov::sdk::testing
