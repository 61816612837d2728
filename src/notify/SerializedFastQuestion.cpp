#include "notify/SerializedFastQuestion.h"

bool operator==(const SerializedFastQuestion& a, const SerializedFastQuestion& b) {
  return a.queryId_ == b.queryId_ && a.operatorId_ == b.operatorId_ && a.text_.Ref() == b.text_.Ref() &&
         a.targets_ == b.targets_;
}

void JSONSerialize(JSONWriter& writer, const SerializedFastQuestion& question) {
  writer.BeginObject();
  writer.AddKey(U8("queryId"));
  JSONSaveInteger(writer, question.QueryId());
  writer.AddKey(U8("operatorId"));
  JSONSaveInteger(writer, question.OperatorId());
  const std::optional<SerializedFastQuestion::Targets> targets = question.TargetedComputersList();
  if (targets) {
    writer.AddKey(U8("targetIds"));
    JSONSaveContainer(writer, *targets);
  }
  writer.AddKey(U8("queryBody"));
  writer.WriteString(question.QueryBody());
  writer.EndObject();
}

void JSONSerialize(JSONNode& node, SerializedFastQuestion& question) {
  const JSONObject& object = Get<JSONObject>(JSONNodeValue(node));
  JSONLoadInteger(JSONMember(node, U8("queryId")), question.queryId_);
  JSONLoadInteger(JSONMember(node, U8("operatorId")), question.operatorId_);
  question.targets_.emplace();
  if (object.members.find(U8("targetIds")) != object.members.end())
    JSONLoadContainer(JSONMember(node, U8("targetIds")), *question.targets_);
  JSONSerialize(JSONMember(node, U8("queryBody")), question.text_);
}
