// A test suite with the runtime running and one loopback fake server shared
// by its tests, emptied before each.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "http/testing/fake_server.h"
#include "runtime/runtime.h"

namespace cov::http::testing {

class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rt::Runtime::acquire();
    fake_ = new FakeServer();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
    rt::Runtime::release();
  }
  void SetUp() override { fake_->reset(); }

  // The header's one value; nullopt when absent.
  static std::optional<std::string> header(const RecordedRequest& r, std::string_view name) {
    auto v = r.header_values(name);
    if (v.empty()) return std::nullopt;
    EXPECT_EQ(v.size(), 1u) << name;
    return v.front();
  }

  static inline FakeServer* fake_ = nullptr;
};

}  // namespace cov::http::testing
