/*
 * Forwards streamed bytes to WriteClient and turns a false result into a WriteClientError.
 */
#include "httpserver/ClientWriter.h"

void ClientWriter::Receive(ConstData bytes) {
  if (!WriteClient(UStringRef<UTF8>(bytes.Start(), bytes.End())))
    throw WriteClientError();
}
