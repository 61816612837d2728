#pragma once

// Pair<A, B>: a name and the value that goes with it. The XML attribute lists hand attributes around as
// these; Name() and Value() read better there than std::pair's first and second, and the members stay public
// so that containers of pairs can be filled in place.

#include <utility>

template <class A, class B>
struct Pair {
  A first;
  B second;

  Pair() = default;
  Pair(A name, B value) : first(std::move(name)), second(std::move(value)) {}

  const A& Name() const noexcept { return first; }
  A& Name() noexcept { return first; }
  const B& Value() const noexcept { return second; }
  B& Value() noexcept { return second; }

  friend bool operator==(const Pair& a, const Pair& b) { return a.first == b.first && a.second == b.second; }
};
