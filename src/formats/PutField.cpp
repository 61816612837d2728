#include "formats/PutField.h"

#include <cstring>

#include "text/NativeText.h"
#include "text/Transcode.h"

namespace {

ConstData NameBytes(const char* name) {
  return ConstData(name, static_cast<uint32_t>(std::strlen(name)));
}

template <class E>
ConstData TextBytes(const UStringRef<E>& text) {
  return ConstData(text.begin(), text.end());
}

template <class Value>
void Put(MessageReceiver& receiver, FieldRange range, ConstData name, const Value& value,
         DataFilter* filter) {
  DataReceiver& field = receiver.StartField(range.first, name);
  if (filter != nullptr)
    StartReceiveAndEnd(field, value, *filter);
  else
    StartReceiveAndEnd(field, value);
  receiver.EndField(range.last);
}

void PutLocal(MessageReceiver& receiver, const char* name, const UStringRef<UTF8>& value,
              DataFilter* filter) {
  const AutoUString<Local8Bit> local = Transcode<Local8Bit, UTF8>(value);
  Put(receiver, FieldRange{}, NameBytes(name), TextBytes(local.Ref()), filter);
}

} // namespace

void PutEntireField(MessageReceiver& r, ConstData name, ConstData value) {
  Put(r, FieldRange{}, name, value, nullptr);
}
void PutEntireField(MessageReceiver& r, ConstData name, ConstData value, DataFilter& filter) {
  Put(r, FieldRange{}, name, value, &filter);
}
void PutEntireField(MessageReceiver& r, FieldRange range, ConstData name, ConstData value) {
  Put(r, range, name, value, nullptr);
}
void PutEntireField(MessageReceiver& r, FieldRange range, ConstData name, ConstData value,
                    DataFilter& filter) {
  Put(r, range, name, value, &filter);
}
void PutEntireField(MessageReceiver& r, ConstData name, ConstDataRopeReference value) {
  Put(r, FieldRange{}, name, value, nullptr);
}
void PutEntireField(MessageReceiver& r, ConstData name, ConstDataRopeReference value, DataFilter& filter) {
  Put(r, FieldRange{}, name, value, &filter);
}
void PutEntireField(MessageReceiver& r, FieldRange range, ConstData name, ConstDataRopeReference value) {
  Put(r, range, name, value, nullptr);
}
void PutEntireField(MessageReceiver& r, FieldRange range, ConstData name, ConstDataRopeReference value,
                    DataFilter& filter) {
  Put(r, range, name, value, &filter);
}

void PutEntireField(MessageReceiver& r, const char* name, ConstData value) {
  Put(r, FieldRange{}, NameBytes(name), value, nullptr);
}
void PutEntireField(MessageReceiver& r, const char* name, ConstData value, DataFilter& filter) {
  Put(r, FieldRange{}, NameBytes(name), value, &filter);
}
void PutEntireField(MessageReceiver& r, FieldRange range, const char* name, ConstData value) {
  Put(r, range, NameBytes(name), value, nullptr);
}
void PutEntireField(MessageReceiver& r, FieldRange range, const char* name, ConstData value,
                    DataFilter& filter) {
  Put(r, range, NameBytes(name), value, &filter);
}
void PutEntireField(MessageReceiver& r, const char* name, ConstDataRopeReference value) {
  Put(r, FieldRange{}, NameBytes(name), value, nullptr);
}
void PutEntireField(MessageReceiver& r, const char* name, ConstDataRopeReference value, DataFilter& filter) {
  Put(r, FieldRange{}, NameBytes(name), value, &filter);
}
void PutEntireField(MessageReceiver& r, FieldRange range, const char* name, ConstDataRopeReference value) {
  Put(r, range, NameBytes(name), value, nullptr);
}
void PutEntireField(MessageReceiver& r, FieldRange range, const char* name, ConstDataRopeReference value,
                    DataFilter& filter) {
  Put(r, range, NameBytes(name), value, &filter);
}
void PutEntireField(MessageReceiver& r, const char* name, const UStringRef<UTF8>& value) {
  PutLocal(r, name, value, nullptr);
}
void PutEntireField(MessageReceiver& r, const char* name, const UStringRef<UTF8>& value, DataFilter& filter) {
  PutLocal(r, name, value, &filter);
}
void PutEntireField(MessageReceiver& r, const char* name, const UStringRef<IANANamedTextEncoding>& value) {
  Put(r, FieldRange{}, NameBytes(name), TextBytes(value), nullptr);
}
void PutEntireField(MessageReceiver& r, const char* name, const UStringRef<IANANamedTextEncoding>& value,
                    DataFilter& filter) {
  Put(r, FieldRange{}, NameBytes(name), TextBytes(value), &filter);
}

void PutEntireField(MessageReceiver& r, const UStringRef<UTF8>& name, const UStringRef<UTF8>& value) {
  Put(r, FieldRange{}, TextBytes(name), TextBytes(value), nullptr);
}
void PutEntireField(MessageReceiver& r, const UStringRef<UTF8>& name, const UStringRef<UTF8>& value,
                    DataFilter& filter) {
  Put(r, FieldRange{}, TextBytes(name), TextBytes(value), &filter);
}
void PutEntireField(MessageReceiver& r, FieldRange range, const UStringRef<UTF8>& name,
                    const UStringRef<UTF8>& value) {
  Put(r, range, TextBytes(name), TextBytes(value), nullptr);
}
void PutEntireField(MessageReceiver& r, FieldRange range, const UStringRef<UTF8>& name,
                    const UStringRef<UTF8>& value, DataFilter& filter) {
  Put(r, range, TextBytes(name), TextBytes(value), &filter);
}
void PutEntireField(MessageReceiver& r, const UStringRef<UTF8>& name,
                    const UStringRef<IANANamedTextEncoding>& value) {
  Put(r, FieldRange{}, TextBytes(name), TextBytes(value), nullptr);
}
void PutEntireField(MessageReceiver& r, const UStringRef<UTF8>& name,
                    const UStringRef<IANANamedTextEncoding>& value, DataFilter& filter) {
  Put(r, FieldRange{}, TextBytes(name), TextBytes(value), &filter);
}
void PutEntireField(MessageReceiver& r, FieldRange range, const UStringRef<UTF8>& name,
                    const UStringRef<IANANamedTextEncoding>& value) {
  Put(r, range, TextBytes(name), TextBytes(value), nullptr);
}
void PutEntireField(MessageReceiver& r, FieldRange range, const UStringRef<UTF8>& name,
                    const UStringRef<IANANamedTextEncoding>& value, DataFilter& filter) {
  Put(r, range, TextBytes(name), TextBytes(value), &filter);
}

void PutEmptyBody(MessageReceiver& receiver, unsigned long long position) {
  LineReceiver& body = receiver.StartBody(position);
  body.Start(position);
  body.ReceiveEnd(position);
}
