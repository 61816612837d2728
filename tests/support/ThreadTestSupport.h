#pragma once

// Helpers for tests of the thread layer. Header-only: the support library
// itself links none of the project's libraries.

#include <functional>
#include <utility>

#include "platform/Callable.h"

namespace TestSupport {

// A thread body that runs a function; unlike CallableFunction it lets what the function throws escape.
class FunctionBody : public Callable<void()> {
public:
  explicit FunctionBody(std::function<void()> f) : f_(std::move(f)) {}
  void operator()() override { f_(); }

private:
  std::function<void()> f_;
};

} // namespace TestSupport
