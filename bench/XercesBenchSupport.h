#pragma once

// The peer of the XML benchmarks: the XML library's own SAX2 reader with an empty handler over the same
// bytes, best of a few parses (five unless told). The library must be initialised by the caller.

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

namespace BenchSupport {

inline double XercesSAX2Seconds(const std::string& bytes, int rounds = 5) {
  double seconds = 1e9;
  for (int i = 0; i < rounds; ++i) {
    std::unique_ptr<xercesc_3_2::SAX2XMLReader> reader(xercesc_3_2::XMLReaderFactory::createXMLReader());
    xercesc_3_2::DefaultHandler handler;
    reader->setContentHandler(&handler);
    reader->setErrorHandler(&handler);
    xercesc_3_2::MemBufInputSource source(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(), "b");
    const auto t = std::chrono::steady_clock::now();
    reader->parse(source);
    seconds = std::min(seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  return seconds;
}

} // namespace BenchSupport
