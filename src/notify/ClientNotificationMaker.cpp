/*
 * Turns pieces of news into client commands and defines how commands compare. The makers all go
 * through Command, which sets the command number and up to two numbers; versions, URLs and digests
 * are first reduced to 32-bit checksums. WakeOnLAN and PushNotification check their limits before
 * building anything, then fill the members that Command leaves absent. Equality and order both
 * rest on Compare, so they agree on which commands are duplicates. No state is kept between calls.
 */
#include "notify/ClientNotificationMaker.h"

#include <cstring>

#include "core/Base64.h"
#include "core/Checksum.h"
#include "core/VersionChecksum.h"
#include "net/GatherURLInfo.h"
#include "text/Exceptions.h"

namespace {

uint32_t ChecksumOf(ConstData bytes) {
  ChecksumReceiver receiver;
  receiver.Start();
  receiver.Receive(bytes);
  receiver.ReceiveEnd();
  return receiver.Checksum();
}

// The fragment belongs to the summed text, so two URLs that differ only there count as different
// sites.
uint32_t ChecksumOf(const URL& url) {
  const UStringRef<UTF8> text = url.UTextWithFragment();
  return ChecksumOf(ConstData(text.begin(), text.end()));
}

// An argument left out stays absent instead of becoming zero, and Compare tells the two apart.
ClientNotification Command(ClientCommandID command, std::optional<uint32_t> arg1 = {},
                           std::optional<uint32_t> arg2 = {}) {
  ClientNotification n;
  n.command = command;
  n.arg1 = arg1;
  n.arg2 = arg2;
  return n;
}

// Negative, zero or positive; a present value first, two absent ones equivalent.
template <class T, class Compare>
int CompareOptional(const std::optional<T>& a, const std::optional<T>& b, Compare compare) {
  if (a && b)
    return compare(*a, *b);
  if (a)
    return -1;
  if (b)
    return 1;
  return 0;
}

// Compares instead of subtracting, because the unsigned difference wraps: 0 - 4294967295 gives 1
// and would put 0 last.
int CompareNumbers(uint32_t a, uint32_t b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int CompareTexts(const CopiedUString<UTF8>& a, const CopiedUString<UTF8>& b) {
  const UStringRef<UTF8> x = a.Ref();
  const UStringRef<UTF8> y = b.Ref();
  const std::size_t n = x.SizeInBytes() < y.SizeInBytes() ? x.SizeInBytes() : y.SizeInBytes();
  // memcmp must not be given a null pointer even for zero bytes, so an empty text is decided by
  // length alone.
  if (n != 0) {
    const int c = std::memcmp(x.begin(), y.begin(), n);
    if (c != 0)
      return c;
  }
  // Reached when the shared bytes are equal: "ab" against "abc" compares two bytes, then the
  // shorter comes first.
  return x.SizeInBytes() < y.SizeInBytes() ? -1 : (y.SizeInBytes() < x.SizeInBytes() ? 1 : 0);
}

int CompareSubnets(const IPSubnetUnified& a, const IPSubnetUnified& b) {
  if (a.Address() < b.Address())
    return -1;
  if (b.Address() < a.Address())
    return 1;
  return a.PrefixLength() < b.PrefixLength() ? -1 : (b.PrefixLength() < a.PrefixLength() ? 1 : 0);
}

// The first member that differs decides; a zero result falls through to the next. A new member of
// the command has to be added here, or commands differing only in it would count as duplicates.
int Compare(const ClientNotification& a, const ClientNotification& b) {
  const int32_t x = static_cast<int32_t>(a.command);
  const int32_t y = static_cast<int32_t>(b.command);
  if (x != y)
    return x < y ? -1 : 1;
  if (int c = CompareOptional(a.arg1, b.arg1, CompareNumbers))
    return c;
  if (int c = CompareOptional(a.arg2, b.arg2, CompareNumbers))
    return c;
  if (int c = CompareOptional(a.subnet, b.subnet, CompareSubnets))
    return c;
  if (int c = CompareOptional(a.payload, b.payload, CompareTexts))
    return c;
  if (int c = CompareOptional(a.pushNotifyType, b.pushNotifyType, CompareTexts))
    return c;
  return CompareOptional(a.pushNotifyPayload, b.pushNotifyPayload, CompareTexts);
}

} // namespace

ClientNotification ClientNotificationMaker::ActionSite(const ManyVersionOfSize<128u>& version) {
  return Command(ClientCommand::GatherActionMV, CRC(version));
}

ClientNotification ClientNotificationMaker::LocalSite(const URL& url,
                                                      const ManyVersionOfSize<128u>& version) {
  // The site checksum goes into arg2 because ClientNotificationBatch merges on it: a later version
  // for the same URL replaces the one still waiting.
  return Command(ClientCommand::GatherHashMV, CRC(version), ChecksumOf(url));
}

ClientNotification ClientNotificationMaker::ExternalSite(const URL& url, uint32_t version) {
  // The version goes out as the number itself, not as a CRC. The batch keeps this command in the
  // same map as LocalSite's, so for one URL the later of the two stays.
  return Command(ClientCommand::GatherHash, version, ChecksumOf(url));
}

ClientNotification ClientNotificationMaker::IndexedDownload(uint32_t id) {
  return Command(ClientCommand::DownloadAvailable, id);
}

ClientNotification ClientNotificationMaker::DynamicDownload(const OpenSSLHashValue& hash) {
  return Command(ClientCommand::DownloadCRC, ChecksumOf(static_cast<ConstData>(hash)));
}

ClientNotification ClientNotificationMaker::Mailbox(const MailboxVersion& mailboxVersion, const URL& url) {
  const uint32_t versionCRC = CRC(mailboxVersion.Version);
  // The site URL depends on the computer, so a mailbox command is made per computer and cannot be
  // shared.
  const URL site = BuildMailboxSiteGatherURL(url, mailboxVersion.ComputerID);
  return Command(ClientCommand::GatherHashMV, versionCRC, ChecksumOf(site));
}

ClientNotification ClientNotificationMaker::WakeOnLAN(const IPSubnetUnified& subnet,
                                                      const std::vector<MACAddress>& macs) {
  // This must come before the loop, which writes into a fixed buffer of 20 * 6 = 120 bytes without
  // checking again.
  if (macs.size() > kMaxWakeOnLANAddresses)
    throw ExceptionPL(U8("WakeOnLAN payload contains too many MAC addresses"));
  unsigned char bytes[kMaxWakeOnLANAddresses * 6];
  uint32_t length = 0;
  // Six bytes per address, highest first: 0x0123456789AB is written as 01 23 45 67 89 AB. Bits
  // above the 48th are dropped.
  for (MACAddress mac : macs)
    for (int shift = 40; shift >= 0; shift -= 8)
      bytes[length++] = static_cast<unsigned char>(mac >> shift);
  ClientNotification n = Command(ClientCommand::WakeOnLanForward);
  n.subnet = subnet;
  n.payload = CopiedUString<UTF8>(Base64EncodeU(ConstData(bytes, length)));
  return n;
}

// Sizes are in bytes, not characters, and the limits themselves pass: 64 for the type, 255 for the
// payload. When both are too long, the type is the one reported.
void ClientNotificationMaker::CheckPushTexts(const UStringRef<UTF8>& type, const UStringRef<UTF8>& payload) {
  if (type.SizeInBytes() > kMaxPushTypeBytes)
    throw ExceptionPL(U8("Push Notification maximum type length exceeded"));
  if (payload.SizeInBytes() > kMaxPushPayloadBytes)
    throw ExceptionPL(U8("Push Notification maximum payload length exceeded"));
}

ClientNotification ClientNotificationMaker::PushNotification(const UStringRef<UTF8>& type,
                                                             const UStringRef<UTF8>& payload) {
  CheckPushTexts(type, payload);
  ClientNotification n = Command(ClientCommand::PushNotification, static_cast<uint32_t>(type.SizeInBytes()),
                                 static_cast<uint32_t>(payload.SizeInBytes()));
  n.pushNotifyType = CopiedUString<UTF8>(type);
  n.pushNotifyPayload = CopiedUString<UTF8>(payload);
  return n;
}

ClientNotification ClientNotificationMaker::ResendReport(uint32_t first, uint32_t second) {
  return Command(ClientCommand::ResendReport, first, second);
}

ClientNotification ClientNotificationMaker::Register() {
  return Command(ClientCommand::Register);
}

ClientNotification ClientNotificationMaker::FastQuestionRequest(uint32_t queryId, uint32_t operatorId) {
  return Command(23, queryId, operatorId);
}

ClientNotification ClientNotificationMaker::IsReachable() {
  return Command(25);
}

ClientNotification ClientNotificationMaker::PersistentHeartbeat(uint32_t seconds) {
  return Command(27, seconds);
}

ClientNotification ClientNotificationMaker::ReopenPersistent() {
  return Command(28);
}

bool operator==(const ClientNotification& a, const ClientNotification& b) {
  return Compare(a, b) == 0;
}

bool operator<(const ClientNotification& a, const ClientNotification& b) {
  return Compare(a, b) < 0;
}
