/*
 * Sends header fields and empty bodies to a MessageReceiver. The PutEntireField overloads turn
 * name and value into bytes, fill in an empty range or a null filter where the caller gave none,
 * and end in Put, which makes the calls in their fixed order. Only a UTF-8 value under a C-string
 * name takes a detour, through PutLocal, which converts it first. Nothing is kept between calls,
 * so fields appear in the order in which the caller puts them.
 */
#include "formats/PutField.h"

#include "core/TextView.h"
#include "text/NativeText.h"
#include "text/Transcode.h"

namespace {

using TextView::Bytes;

// A template because the value may be one block or a rope; StartReceiveAndEnd is chosen by its
// type, so a rope need not be joined here.
template <class Value>
void Put(MessageReceiver& receiver, FieldRange range, ConstData name, const Value& value,
         DataFilter* filter) {
  // The receiver supplies the target for the value, so StartField must come first. If it or the
  // value's transfer throws, EndField is not called.
  DataReceiver& field = receiver.StartField(range.first, name);
  if (filter != nullptr)
    StartReceiveAndEnd(field, value, *filter);
  else
    StartReceiveAndEnd(field, value);
  receiver.EndField(range.last);
}

// Takes no range, so these fields are always reported at FieldRange{}.
void PutLocal(MessageReceiver& receiver, const char* name, const UStringRef<UTF8>& value,
              DataFilter* filter) {
  // The converted text is held in a local so that it lasts until Put has sent it. With ISO 8859-1
  // as the local encoding, U+00E9 arrives as C3 A9 and leaves as the single byte E9.
  const AutoUString<Local8Bit> local = Transcode<Local8Bit, UTF8>(value);
  Put(receiver, FieldRange{}, Bytes(name), Bytes(local.Ref()), filter);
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
// The rope goes to Put as it is, piece structure included.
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

// From here the name is a C string and ends at its first zero byte; the value, being ConstData,
// has its own length and may contain zeros.
void PutEntireField(MessageReceiver& r, const char* name, ConstData value) {
  Put(r, FieldRange{}, Bytes(name), value, nullptr);
}
void PutEntireField(MessageReceiver& r, const char* name, ConstData value, DataFilter& filter) {
  Put(r, FieldRange{}, Bytes(name), value, &filter);
}
void PutEntireField(MessageReceiver& r, FieldRange range, const char* name, ConstData value) {
  Put(r, range, Bytes(name), value, nullptr);
}
void PutEntireField(MessageReceiver& r, FieldRange range, const char* name, ConstData value,
                    DataFilter& filter) {
  Put(r, range, Bytes(name), value, &filter);
}
void PutEntireField(MessageReceiver& r, const char* name, ConstDataRopeReference value) {
  Put(r, FieldRange{}, Bytes(name), value, nullptr);
}
void PutEntireField(MessageReceiver& r, const char* name, ConstDataRopeReference value, DataFilter& filter) {
  Put(r, FieldRange{}, Bytes(name), value, &filter);
}
void PutEntireField(MessageReceiver& r, FieldRange range, const char* name, ConstDataRopeReference value) {
  Put(r, range, Bytes(name), value, nullptr);
}
void PutEntireField(MessageReceiver& r, FieldRange range, const char* name, ConstDataRopeReference value,
                    DataFilter& filter) {
  Put(r, range, Bytes(name), value, &filter);
}
// The type of the name decides the encoding of the value: changing a caller's name from a C string
// to UTF-8 text also changes the bytes sent for any value outside ASCII.
void PutEntireField(MessageReceiver& r, const char* name, const UStringRef<UTF8>& value) {
  PutLocal(r, name, value, nullptr);
}
void PutEntireField(MessageReceiver& r, const char* name, const UStringRef<UTF8>& value, DataFilter& filter) {
  PutLocal(r, name, value, &filter);
}
// Does not go through PutLocal, so the receiver gets the bytes without the name of their encoding.
void PutEntireField(MessageReceiver& r, const char* name, const UStringRef<IANANamedTextEncoding>& value) {
  Put(r, FieldRange{}, Bytes(name), Bytes(value), nullptr);
}
void PutEntireField(MessageReceiver& r, const char* name, const UStringRef<IANANamedTextEncoding>& value,
                    DataFilter& filter) {
  Put(r, FieldRange{}, Bytes(name), Bytes(value), &filter);
}

// Unlike the C-string form, this leaves U+00E9 as C3 A9.
void PutEntireField(MessageReceiver& r, const UStringRef<UTF8>& name, const UStringRef<UTF8>& value) {
  Put(r, FieldRange{}, Bytes(name), Bytes(value), nullptr);
}
void PutEntireField(MessageReceiver& r, const UStringRef<UTF8>& name, const UStringRef<UTF8>& value,
                    DataFilter& filter) {
  Put(r, FieldRange{}, Bytes(name), Bytes(value), &filter);
}
void PutEntireField(MessageReceiver& r, FieldRange range, const UStringRef<UTF8>& name,
                    const UStringRef<UTF8>& value) {
  Put(r, range, Bytes(name), Bytes(value), nullptr);
}
void PutEntireField(MessageReceiver& r, FieldRange range, const UStringRef<UTF8>& name,
                    const UStringRef<UTF8>& value, DataFilter& filter) {
  Put(r, range, Bytes(name), Bytes(value), &filter);
}
void PutEntireField(MessageReceiver& r, const UStringRef<UTF8>& name,
                    const UStringRef<IANANamedTextEncoding>& value) {
  Put(r, FieldRange{}, Bytes(name), Bytes(value), nullptr);
}
void PutEntireField(MessageReceiver& r, const UStringRef<UTF8>& name,
                    const UStringRef<IANANamedTextEncoding>& value, DataFilter& filter) {
  Put(r, FieldRange{}, Bytes(name), Bytes(value), &filter);
}
void PutEntireField(MessageReceiver& r, FieldRange range, const UStringRef<UTF8>& name,
                    const UStringRef<IANANamedTextEncoding>& value) {
  Put(r, range, Bytes(name), Bytes(value), nullptr);
}
void PutEntireField(MessageReceiver& r, FieldRange range, const UStringRef<UTF8>& name,
                    const UStringRef<IANANamedTextEncoding>& value, DataFilter& filter) {
  Put(r, range, Bytes(name), Bytes(value), &filter);
}

// No Receive or line break comes between Start and ReceiveEnd, and both carry the same position,
// so the body has neither content nor extent.
void PutEmptyBody(MessageReceiver& receiver, unsigned long long position) {
  LineReceiver& body = receiver.StartBody(position);
  body.Start(position);
  body.ReceiveEnd(position);
}
