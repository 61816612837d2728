#pragma once

// Builds a Grammar from a list of productions and keeps the productions and
// states it points at alive. Meant to be held in a function-local static: built
// once, then only read.

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <stdexcept>
#include <type_traits>

#include "text/Parser.h"

template <class Language, class Semantics>
class GrammarBuilder {
public:
  using PartOfSpeech = typename Language::PartOfSpeech;
  using Action = void (Semantics::*)();
  using ProductionType = Production<Language, Semantics>;
  using State = GrammaticState<Language, Semantics>;

  GrammarBuilder() = default;
  // Runs build(*this): lets a function-local static be built in place.
  template <class Build>
  explicit GrammarBuilder(const Build& build) {
    build(*this);
  }
  GrammarBuilder(const GrammarBuilder&) = delete;
  GrammarBuilder& operator=(const GrammarBuilder&) = delete;

  // result <- rhs (at least one symbol), with the action (null for none), attached after the earlier ones.
  GrammarBuilder& Add(PartOfSpeech result, std::initializer_list<PartOfSpeech> rhs, Action action = nullptr) {
    if (rhs.size() == 0 || rhs.size() > 0xFFFFu)
      throw std::length_error("a production needs 1 to 65535 symbols");
    const ProductionType& production =
        productions_.emplace_back(ProductionType{action, static_cast<std::uint16_t>(rhs.size()), result});
    State* next = &states_.emplace_back(production); // the final state
    const PartOfSpeech* symbols = rhs.begin();
    for (std::size_t i = rhs.size(); i-- > 1;)
      next = &states_.emplace_back(production, symbols[i], *next);
    grammar_.AttachProduction(symbols[0], *next);
    return *this;
  }

  const Grammar<Language, Semantics>& Get() const { return grammar_; }

private:
  // Deques never move their elements, so the states' links stay valid.
  std::deque<ProductionType> productions_;
  std::deque<State> states_;
  Grammar<Language, Semantics> grammar_;
};
