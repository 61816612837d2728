/*
 * Passes text and body bytes between the response helpers and the plug-in interface, turning
 * failures other than an abort into a false result.
 */
#include "httpserver/HTTPClientWriter.h"

bool HTTPClientWriter::WriteClient(const UStringRef<UTF8>& text) {
  try {
    ConstBuffer source(ConstData(text.begin(), text.begin() + text.SizeInUnits()));
    while (!source.IsEmpty())
      interface_.WriteToClient(source);
    return true;
  } catch (const HTTPPlugInAbortException&) {
    throw;
  } catch (...) {
    return false;
  }
}

bool HTTPClientWriter::ReadClient(Data buffer, uint32_t& count) {
  count = 0;
  try {
    Buffer into(buffer);
    // One pass may bring nothing when no data arrived in time, so it is repeated.
    while (into.WrittenLength() == 0 && interface_.Unfinished() && !into.IsFull())
      interface_ >> into;
    count = into.WrittenLength();
    return count != 0;
  } catch (const HTTPPlugInAbortException&) {
    throw;
  } catch (...) {
    count = 0;
    return false;
  }
}
