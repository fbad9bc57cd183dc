// A test fixture with the runtime running and its clock replaced by a
// manual one: waits are recorded, nothing really sleeps.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "runtime/runtime.h"

namespace cov::sdk::testing {

class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt::Runtime::acquire();
    clock_ = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock_);
  }
  void TearDown() override {
    rt::set_clock(nullptr);
    rt::Runtime::release();
  }
  std::shared_ptr<rt::ManualClock> clock_;
};

}  // namespace cov::sdk::testing
