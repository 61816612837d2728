#pragma once

// A fast query as it travels down the tree inside relay notifications: its id, the operator who asked, the
// question's text and the computers it names, with its JSON form.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/Identifiers.h"
#include "core/UString.h"
#include "formats/JSONMapping.h"

class SerializedFastQuestion {
public:
  using Targets = std::vector<ComputerID>;

  SerializedFastQuestion() = default;
  SerializedFastQuestion(uint32_t queryId, uint32_t operatorId, const UStringRef<UTF8>& text,
                         std::optional<Targets> targets)
      : queryId_(queryId), operatorId_(operatorId), text_(text), targets_(std::move(targets)) {}

  uint32_t QueryId() const noexcept { return queryId_; }
  uint32_t OperatorId() const noexcept { return operatorId_; }
  UStringRef<UTF8> QueryBody() const noexcept { return text_.Ref(); }
  // A copy; absent stays absent.
  std::optional<Targets> TargetedComputersList() const { return targets_; }

  // Sets hold one question per id.
  friend bool operator<(const SerializedFastQuestion& a, const SerializedFastQuestion& b) noexcept {
    return a.queryId_ < b.queryId_;
  }
  // Every field.
  friend bool operator==(const SerializedFastQuestion& a, const SerializedFastQuestion& b);

  friend void JSONSerialize(JSONNode& node, SerializedFastQuestion& question);

private:
  uint32_t queryId_ = 0;
  uint32_t operatorId_ = 0;
  CopiedUString<UTF8> text_;
  std::optional<Targets> targets_;
};

// {"queryId", "operatorId", "targetIds" (only when the list is present), "queryBody"}.
void JSONSerialize(JSONWriter& writer, const SerializedFastQuestion& question);
// The three others are required; the ids within 32 bits (NumeralTooLarge); each target's low 32 bits; no
// "targetIds" gives a present, empty list. Other keys are ignored.
void JSONSerialize(JSONNode& node, SerializedFastQuestion& question);
