#pragma once

// The makers of client commands, so that the value an agent is given for a piece of news is derived the same
// way everywhere, and the equality and order that de-duplicate commands in the notification sets.

#include <cstdint>
#include <vector>

#include "core/MailboxVersion.h"
#include "core/ManyVersion.h"
#include "core/Text.h"
#include "crypto/Digest.h"
#include "net/ClientNotification.h"
#include "net/IPSubnet.h"
#include "net/MACAddress.h"
#include "net/URL.h"

struct ClientNotificationMaker {
  // What a wake-on-LAN forward and a push notification may carry.
  static constexpr uint32_t kMaxWakeOnLANAddresses = 20;
  static constexpr uint32_t kMaxPushTypeBytes = 64;
  static constexpr uint32_t kMaxPushPayloadBytes = 255;

  // 13: the CRC of the version.
  static ClientNotification ActionSite(const ManyVersionOfSize<128u>& version);
  // 16: the CRC of the version, the CRC-32 of the URL's text as held.
  static ClientNotification LocalSite(const URL& url, const ManyVersionOfSize<128u>& version);
  // 9: the version number, the CRC-32 of the URL's text.
  static ClientNotification ExternalSite(const URL& url, uint32_t version);
  // 8.
  static ClientNotification IndexedDownload(uint32_t id);
  // 21: the CRC-32 of the digest's raw bytes.
  static ClientNotification DynamicDownload(const OpenSSLHashValue& hash);
  // 16: the CRC of the mailbox version, the CRC-32 of the text of the computer's mailbox site URL beside the
  // given gather URL.
  static ClientNotification Mailbox(const MailboxVersion& mailboxVersion, const URL& url);
  // 20: the subnet and the Base64 text of the addresses' bytes. ExceptionPL for more than 20 addresses.
  static ClientNotification WakeOnLAN(const IPSubnetUnified& subnet, const std::vector<MACAddress>& macs);
  // 24: the byte lengths and the texts. ExceptionPL for a type over 64 bytes, then for a payload of 256
  // bytes or more.
  static ClientNotification PushNotification(const UStringRef<UTF8>& type, const UStringRef<UTF8>& payload);
  // 12.
  static ClientNotification ResendReport(uint32_t first, uint32_t second);
  // 7.
  static ClientNotification Register();
  // 23.
  static ClientNotification FastQuestionRequest(uint32_t queryId, uint32_t operatorId);
  // 25.
  static ClientNotification IsReachable();
  // 27: the keep-alive interval in seconds.
  static ClientNotification PersistentHeartbeat(uint32_t seconds);
  // 28.
  static ClientNotification ReopenPersistent();

  // The limits of PushNotification, for texts that arrive from a parent.
  static void CheckPushTexts(const UStringRef<UTF8>& type, const UStringRef<UTF8>& payload);
};

// Every member, the push texts included: two different pushes of the same lengths are two commands.
bool operator==(const ClientNotification& a, const ClientNotification& b);
// The command (as a signed number), then arg1, arg2, subnet, payload, push type and push payload; a present
// member before an absent one, texts bytewise with a prefix first, subnets by address, then prefix.
bool operator<(const ClientNotification& a, const ClientNotification& b);
