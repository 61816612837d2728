#pragma once

// Pushing a complete header field or an empty body into any MessageReceiver, for message writers and the
// HTTP header handlers. A field is StartField (at the range's start, 0 without a range), the whole value in
// one Start, Receive, ReceiveEnd (through the filter when one is given), and EndField (at the range's end).
// With a C-string name a UTF-8 value is sent in the local 8-bit encoding; with a UTF-8 name it is sent as
// UTF-8. A value in a named encoding is sent as its bytes, unconverted.

#include "core/Bytes.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "text/NamedEncoding.h"

using FieldRange = Range<unsigned long long>;

// Name as bytes.
void PutEntireField(MessageReceiver& receiver, ConstData name, ConstData value);
void PutEntireField(MessageReceiver& receiver, ConstData name, ConstData value, DataFilter& filter);
void PutEntireField(MessageReceiver& receiver, FieldRange range, ConstData name, ConstData value);
void PutEntireField(MessageReceiver& receiver, FieldRange range, ConstData name, ConstData value,
                    DataFilter& filter);
void PutEntireField(MessageReceiver& receiver, ConstData name, ConstDataRopeReference value);
void PutEntireField(MessageReceiver& receiver, ConstData name, ConstDataRopeReference value,
                    DataFilter& filter);
void PutEntireField(MessageReceiver& receiver, FieldRange range, ConstData name,
                    ConstDataRopeReference value);
void PutEntireField(MessageReceiver& receiver, FieldRange range, ConstData name, ConstDataRopeReference value,
                    DataFilter& filter);

// Name as a C string.
void PutEntireField(MessageReceiver& receiver, const char* name, ConstData value);
void PutEntireField(MessageReceiver& receiver, const char* name, ConstData value, DataFilter& filter);
void PutEntireField(MessageReceiver& receiver, FieldRange range, const char* name, ConstData value);
void PutEntireField(MessageReceiver& receiver, FieldRange range, const char* name, ConstData value,
                    DataFilter& filter);
void PutEntireField(MessageReceiver& receiver, const char* name, ConstDataRopeReference value);
void PutEntireField(MessageReceiver& receiver, const char* name, ConstDataRopeReference value,
                    DataFilter& filter);
void PutEntireField(MessageReceiver& receiver, FieldRange range, const char* name,
                    ConstDataRopeReference value);
void PutEntireField(MessageReceiver& receiver, FieldRange range, const char* name,
                    ConstDataRopeReference value, DataFilter& filter);
void PutEntireField(MessageReceiver& receiver, const char* name, const UStringRef<UTF8>& value);
void PutEntireField(MessageReceiver& receiver, const char* name, const UStringRef<UTF8>& value,
                    DataFilter& filter);
void PutEntireField(MessageReceiver& receiver, const char* name,
                    const UStringRef<IANANamedTextEncoding>& value);
void PutEntireField(MessageReceiver& receiver, const char* name,
                    const UStringRef<IANANamedTextEncoding>& value, DataFilter& filter);

// Name as UTF-8 text.
void PutEntireField(MessageReceiver& receiver, const UStringRef<UTF8>& name, const UStringRef<UTF8>& value);
void PutEntireField(MessageReceiver& receiver, const UStringRef<UTF8>& name, const UStringRef<UTF8>& value,
                    DataFilter& filter);
void PutEntireField(MessageReceiver& receiver, FieldRange range, const UStringRef<UTF8>& name,
                    const UStringRef<UTF8>& value);
void PutEntireField(MessageReceiver& receiver, FieldRange range, const UStringRef<UTF8>& name,
                    const UStringRef<UTF8>& value, DataFilter& filter);
void PutEntireField(MessageReceiver& receiver, const UStringRef<UTF8>& name,
                    const UStringRef<IANANamedTextEncoding>& value);
void PutEntireField(MessageReceiver& receiver, const UStringRef<UTF8>& name,
                    const UStringRef<IANANamedTextEncoding>& value, DataFilter& filter);
void PutEntireField(MessageReceiver& receiver, FieldRange range, const UStringRef<UTF8>& name,
                    const UStringRef<IANANamedTextEncoding>& value);
void PutEntireField(MessageReceiver& receiver, FieldRange range, const UStringRef<UTF8>& name,
                    const UStringRef<IANANamedTextEncoding>& value, DataFilter& filter);

// StartBody at the position, then Start and ReceiveEnd of the body's lines at the same position.
void PutEmptyBody(MessageReceiver& receiver, unsigned long long position);
