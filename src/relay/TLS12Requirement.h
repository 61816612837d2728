#pragma once

// What the parent requester asks of the deployment masthead for each connection: whether the deployment
// demands TLS 1.2 or later. The masthead answers it as it is at the time of the request; tools and tests
// that load no masthead give a fixed answer.

#include <atomic>

class TLS12Requirement {
public:
  virtual ~TLS12Requirement() = default;
  virtual bool RequireTLS12() const = 0;
};

// The answer set by its owner; safe to change while requests ask it.
class FixedTLS12Requirement final : public TLS12Requirement {
public:
  explicit FixedTLS12Requirement(bool required) noexcept : required_(required) {}
  bool RequireTLS12() const override { return required_.load(); }
  void Set(bool required) noexcept { required_.store(required); }

private:
  std::atomic<bool> required_;
};
