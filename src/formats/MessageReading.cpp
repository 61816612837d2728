/*
 * Each overload puts a MessageMaker in front of the receiver and passes it to the reader of the
 * same name that takes a LineReceiver. The maker lives only for the call, and the receiver must
 * outlast it.
 */
#include "formats/MessageReading.h"

#include <memory>

#include "formats/MessageMaker.h"

void ReadFile(const FileLocation& location, MessageReceiver& receiver, unsigned long long start) {
  std::unique_ptr<LineReceiver> maker = MakeMessageMaker(receiver);
  ReadFile(location, *maker, start);
}

void ReadFile(const FileLocation& location, MessageReceiver& receiver, unsigned long long start,
              unsigned long long end) {
  std::unique_ptr<LineReceiver> maker = MakeMessageMaker(receiver);
  ReadFile(location, *maker, start, end);
}

void ReadReader(DataReader& reader, MessageReceiver& receiver) {
  std::unique_ptr<LineReceiver> maker = MakeMessageMaker(receiver);
  ReadReader(reader, *maker);
}
