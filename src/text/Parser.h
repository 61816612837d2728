#pragma once

// A table-driven shift-reduce parser. A language is a class with an enumeration
// PartOfSpeech whose value End (one above the last real part of speech) is the
// goal of the top-level productions. Its grammar is a trie of GrammaticStates
// built once (a function-local static) and only read afterwards, so one
// grammar serves parsers on any number of threads; a parser and its semantics
// belong to one thread.
//
// The language's acceptor calls Append(part of speech) for each lexeme, then
// hands the lexeme's value to the semantics, then Shift(); at the end of the
// text it calls Flush().

#include <cstddef>
#include <cstdint>

#include "core/Containers.h"
#include "core/DebuggableException.h"

// The text does not follow the language.
class ParsingFailure : public DebuggableException {};

// result <- s1 ... sn, with the semantics' action run when it is reduced.
template <class Language, class Semantics>
struct Production {
  using PartOfSpeech = typename Language::PartOfSpeech;

  void (Semantics::*action)(); // null for a rule without action
  std::uint16_t length;
  PartOfSpeech result;
};

// One position inside one production. A final state stands after the last
// right-hand symbol; it expects the language's End value.
template <class Language, class Semantics, class PartOfSpeech = typename Language::PartOfSpeech>
class GrammaticState {
public:
  using ProductionType = Production<Language, Semantics>;
  static constexpr PartOfSpeech kEnd = Language::PartOfSpeech::End;

  GrammaticState(const ProductionType& production, PartOfSpeech expected, GrammaticState& next)
      : expected_(expected), next_(&next), production_(&production) {}
  // The final state.
  explicit GrammaticState(const ProductionType& production) : expected_(kEnd), production_(&production) {}
  GrammaticState(const GrammaticState&) = delete;
  GrammaticState& operator=(const GrammaticState&) = delete;

  PartOfSpeech Expected() const { return expected_; }
  const GrammaticState* Next() const { return next_; }
  const GrammaticState* Alternate() const { return alternate_; }
  const ProductionType& GetProduction() const { return *production_; }
  bool IsFinal() const { return next_ == nullptr; }

  // This state or the first of its alternates that is final or expects p.
  const GrammaticState* AlternateExpecting(PartOfSpeech p) const {
    for (const GrammaticState* s = this; s != nullptr; s = s->alternate_)
      if (s->IsFinal() || s->expected_ == p)
        return s;
    return nullptr;
  }

private:
  template <class L, class S>
  friend class Grammar;

  PartOfSpeech expected_;
  GrammaticState* next_ = nullptr;
  GrammaticState* alternate_ = nullptr;
  const ProductionType* production_;
};

// For every part of speech but End, the first state of the productions that
// begin with it.
template <class Language, class Semantics>
class Grammar {
public:
  using PartOfSpeech = typename Language::PartOfSpeech;
  using State = GrammaticState<Language, Semantics>;
  static constexpr std::size_t kSize = static_cast<std::size_t>(Language::PartOfSpeech::End);

  Grammar() = default;
  Grammar(const Grammar&) = delete;
  Grammar& operator=(const Grammar&) = delete;

  // Merges a production's chain into the trie. A production that extends
  // another must be attached before it; identical productions must not both be
  // attached.
  void AttachProduction(PartOfSpeech first, State& chain) {
    const std::size_t index = static_cast<std::size_t>(first);
    if (index >= kSize)
      throw ParsingFailure();
    if (first_[index] == nullptr) {
      first_[index] = &chain;
      return;
    }
    State* s = first_[index];
    State* c = &chain;
    for (;;) {
      if (s->expected_ == c->expected_ && s->next_ != nullptr && c->next_ != nullptr) {
        s = s->next_;
        c = c->next_;
      } else if (s->alternate_ != nullptr) {
        s = s->alternate_;
      } else {
        s->alternate_ = c;
        return;
      }
    }
  }

  // Null when no production begins with p (or p is End).
  const State* FirstState(PartOfSpeech p) const {
    const std::size_t index = static_cast<std::size_t>(p);
    return index < kSize ? first_[index] : nullptr;
  }

private:
  State* first_[kSize] = {};
};

template <class Language, class Semantics>
class Parser {
public:
  using PartOfSpeech = typename Language::PartOfSpeech;
  using GrammarType = Grammar<Language, Semantics>;
  using State = GrammaticState<Language, Semantics>;
  static constexpr PartOfSpeech kEnd = Language::PartOfSpeech::End;
  static constexpr std::uint32_t kInlineStates = 100;

  Parser(const GrammarType& grammar, Semantics& semantics)
      : grammar_(grammar), semantics_(semantics), states_(Data(inlineStates_, sizeof inlineStates_)) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  void Reset() {
    states_.PopAll();
    pending_ = nullptr;
    finished_ = false;
    flushed_ = false;
  }

  // Finishes the productions completed before a symbol p and prepares p.
  void Append(PartOfSpeech p) {
    TryToExpect(p);
    while (!Empty() && Top()->IsFinal()) {
      Reduce();
      TryToExpect(p);
    }
    if (finished_)
      throw ParsingFailure(); // input after a complete sentence
    pending_ = Towards(p);
  }

  // Pushes the symbol prepared by Append and reduces what it completes.
  void Shift() {
    if (pending_ == nullptr)
      throw ParsingFailure(); // no symbol was prepared by Append
    Push(pending_);
    pending_ = nullptr;
    while (!Empty() && Top()->IsFinal())
      Reduce();
  }

  void Reduce() {
    if (Empty())
      throw ParsingFailure();
    const auto& production = Top()->GetProduction();
    if (production.length > states_.Count())
      throw ParsingFailure();
    states_.Pop(production.length);
    if (production.action != nullptr)
      (semantics_.*production.action)();
    if (production.result == kEnd) {
      if (!Empty())
        throw ParsingFailure();
      finished_ = true;
      return;
    }
    TryToExpect(production.result);
    Push(Towards(production.result));
  }

  // The end of the text: completes the sentence or throws ParsingFailure.
  void Flush() {
    flushed_ = true;
    if (finished_)
      return;
    TryToExpect(kEnd);
    while (!finished_) {
      if (Empty() || !Top()->IsFinal())
        throw ParsingFailure(); // the text stopped inside a production
      Reduce();
      if (!finished_)
        TryToExpect(kEnd);
    }
  }

  // Chooses, among productions sharing a prefix, the one that can take p next
  // (or that is complete).
  void TryToExpect(PartOfSpeech p) {
    if (Empty())
      return;
    const State* s = Top()->AlternateExpecting(p);
    if (s != nullptr)
      SetTop(s);
  }

  // The state that p leads to: the next state of the production on top when
  // it expects p, else the first state of a production beginning with p.
  const State* Towards(PartOfSpeech p) const {
    const State* s = nullptr;
    if (Empty() || Top()->Expected() != p)
      s = grammar_.FirstState(p);
    else
      s = Top()->Next();
    if (s == nullptr)
      throw ParsingFailure();
    return s;
  }

  bool Finished() const { return finished_; }
  bool Flushed() const { return flushed_; }
  std::uint32_t Depth() const { return static_cast<std::uint32_t>(states_.Count()); }

private:
  bool Empty() const { return states_.Count() == 0; }
  const State* Top() const { return states_.Top(); }
  void SetTop(const State* s) { states_.Top() = s; }
  void Push(const State* s) { states_.Push(s); }

  const GrammarType& grammar_;
  Semantics& semantics_;
  const State* pending_ = nullptr;
  bool finished_ = false;
  bool flushed_ = false;
  const State* inlineStates_[kInlineStates];
  StackOf<const State*> states_;
};
