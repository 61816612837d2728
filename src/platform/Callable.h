#pragma once

// The interface of every thread body, task body and thread-local disposer.

template <class Signature>
class Callable;

template <>
class Callable<void()> {
public:
  virtual void operator()() = 0;
  virtual ~Callable() = default;

protected:
  Callable() = default;
  Callable(const Callable&) = default;
  Callable& operator=(const Callable&) = default;
};
