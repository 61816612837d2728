#include "crypto/PrivateObjects.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <map>

#include "core/Holders.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/internal/PrivateArcs.h"
#include "platform/MutexGuarded.h"

namespace {

MutexGuarded<std::map<ASN1_OBJECT*, int>> s_objectMap;
std::atomic<unsigned> s_additions{0};

// The library's object is opaque: it is made from the identifier's bytes and names, under a fresh NID, and
// kept for the life of the process. ASN1_OBJECT_create copies what it is given.
ASN1_OBJECT& MakeObject(const uint8_t* arc, std::size_t arcLength, std::initializer_list<uint8_t> components,
                        const char* sn, const char* ln) {
  unsigned char contents[16];
  std::memcpy(contents, arc, arcLength);
  std::size_t length = arcLength;
  for (uint8_t component : components)
    contents[length++] = component;
  const int nid = CryptoLib::OBJ_new_nid(1);
  ASN1_OBJECT* object = CryptoLib::ASN1_OBJECT_create(nid, contents, static_cast<int>(length), sn, ln);
  if (object == nullptr)
    throw AddObjectToOpenSSLTablesFailed();
  return *object;
}

// Every component is below 128, so each adds one contents byte.
template <int N>
int MakeNIDOnRightKelvarArc(const char* sn, const char* ln) {
  static_assert(N >= 0 && N < 128);
  static ASN1_OBJECT& object = MakeObject(PrivateArcs::kRightKelvarPath, sizeof PrivateArcs::kRightKelvarPath,
                                          {static_cast<uint8_t>(N)}, sn, ln);
  return AddObjectToOpenSSLTables(object);
}

template <int N>
int MakeNIDOnWrongKelvarArc(const char* sn, const char* ln) {
  static_assert(N >= 0 && N < 128);
  static ASN1_OBJECT& object = MakeObject(PrivateArcs::kWrongKelvarPath, sizeof PrivateArcs::kWrongKelvarPath,
                                          {static_cast<uint8_t>(N)}, sn, ln);
  return AddObjectToOpenSSLTables(object);
}

template <int N, int M>
int MakeSubNIDOnKelvarArc(const char* sn, const char* ln) {
  static_assert(N >= 0 && N < 128 && M >= 0 && M < 128);
  static ASN1_OBJECT& object = MakeObject(PrivateArcs::kRightKelvarPath, sizeof PrivateArcs::kRightKelvarPath,
                                          {static_cast<uint8_t>(N), static_cast<uint8_t>(M)}, sn, ln);
  return AddObjectToOpenSSLTables(object);
}

template <int N>
int MakeNIDOnExperimentalKelvarArc(const char* sn, const char* ln) {
  static_assert(N >= 0 && N < 128);
  static ASN1_OBJECT& object =
      MakeObject(PrivateArcs::kExperimentalKelvarPath, sizeof PrivateArcs::kExperimentalKelvarPath,
                 {static_cast<uint8_t>(N)}, sn, ln);
  return AddObjectToOpenSSLTables(object);
}

} // namespace

int AddObjectToOpenSSLTables(ASN1_OBJECT& object) {
  auto map = s_objectMap.Acquire();
  const auto found = map->find(&object);
  if (found != map->end())
    return found->second;
  const int nid = CryptoLib::OBJ_add_object(&object);
  if (nid == NID_undef)
    throw AddObjectToOpenSSLTablesFailed();
  s_additions.fetch_add(1, std::memory_order_relaxed);
  map->emplace(&object, nid);
  return nid;
}

int RightKelvarNID() {
  static ASN1_OBJECT& kelVarObject =
      MakeObject(PrivateArcs::kRightKelvarPath, sizeof PrivateArcs::kRightKelvarPath, {}, "kelvar", "Kelvar");
  return AddObjectToOpenSSLTables(kelVarObject);
}

int WrongKelvarNID() {
  static ASN1_OBJECT& kelVarObject =
      MakeObject(PrivateArcs::kWrongKelvarPath, sizeof PrivateArcs::kWrongKelvarPath, {}, "kelvar", "Kelvar");
  return AddObjectToOpenSSLTables(kelVarObject);
}

int ExperimentalKelvarNID() {
  static ASN1_OBJECT& kelVarObject =
      MakeObject(PrivateArcs::kExperimentalKelvarPath, sizeof PrivateArcs::kExperimentalKelvarPath, {},
                 "kelvar", "Kelvar");
  return AddObjectToOpenSSLTables(kelVarObject);
}

int QRNOperatorCapabilityNIDOnRightArc() {
  return MakeNIDOnRightKelvarArc<2>("qrn operator capabilities", "QRN Operator Capabilities");
}

int QRNOperatorCapabilityNIDOnWrongArc() {
  return MakeNIDOnWrongKelvarArc<2>("qrn operator capabilities", "QRN Operator Capabilities");
}

int ExperimentalQRNOperatorCapabilityNID() {
  return MakeNIDOnExperimentalKelvarArc<2>("qrn experimental operator capabilities",
                                           "QRN Experimental Operator Capabilities");
}

int QRNIndirectRevocationNID() {
  return MakeNIDOnRightKelvarArc<4>("qrn indirect revocation list", "QRN Indirect Revocation List");
}

int QRNActionAuthorizationNID() {
  return MakeNIDOnRightKelvarArc<5>("qrn action authorized", "QRN Action Authorized");
}

int QRNRoleNID() {
  return MakeNIDOnRightKelvarArc<6>("qrn role", "QRN Role");
}

int KelvarSupportingCertificatesNID() {
  return MakeNIDOnRightKelvarArc<7>("qrn crl supporting certificates", "QRN CRL Supporting Certificates");
}

int QRNIntendedSiteNID() {
  return MakeNIDOnRightKelvarArc<9>("qrn intended site", "QRN Intended Site");
}

int QRNRoleCustomSiteOwnerNID() {
  QRNRoleNID();
  return MakeSubNIDOnKelvarArc<6, 1>("qrn custom site owner", "QRN Custom Site Owner");
}

int QRNRoleCustomSiteUserNID() {
  QRNRoleNID();
  return MakeSubNIDOnKelvarArc<6, 2>("qrn custom site user", "QRN Custom Site User");
}

unsigned PrivateObjectsTesting::AdditionCount() {
  return s_additions.load(std::memory_order_relaxed);
}
