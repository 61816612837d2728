/*
 * Checks how the private object identifiers are registered with OpenSSL: on first use, once per
 * process, and with the expected names, encoded lengths and places in the tree. The bodies are
 * plain functions that return 0 on success or the line of the failed CHECK, and the single TEST at
 * the end hands them to RunInChild. An addition counter read around the calls shows what a call
 * registered, so order inside a body matters: an extra lookup before a count comparison could add
 * objects and spoil it.
 */
#include "crypto/PrivateObjects.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace {

// The last argument, 1, asks for the dotted number even when the object has a name. Without it a
// registered object would come back as its long name, and comparisons such as parent + ".9" would
// fail.
std::string OID(int nid) {
  char text[128];
  const int length = OBJ_obj2txt(text, sizeof text, OBJ_nid2obj(nid), 1);
  return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

// Counts the content bytes of the encoded identifier, without tag and length. A last arc below 128
// takes one byte, so a child of an 8-byte arc has 9.
int Length(int nid) {
  return static_cast<int>(OBJ_length(OBJ_nid2obj(nid)));
}

// Each case runs in a child of its own: what a first call does can be seen only once per process.
#define CHECK(condition)                                                                                     \
  if (!(condition)) {                                                                                        \
    std::fprintf(stderr, "failed: %s\n", #condition);                                                        \
    return __LINE__;                                                                                         \
  }

int TwoCallsAddOnce(void*) {
  const unsigned before = PrivateObjectsTesting::AdditionCount();
  const int nid = QRNIntendedSiteNID();
  CHECK(nid > 0);
  CHECK(QRNIntendedSiteNID() == nid);
  // The parent arc is looked up further down, after this count, so whatever that lookup adds
  // cannot disturb it.
  CHECK(PrivateObjectsTesting::AdditionCount() == before + 1);
  // The library knows it by its identifier and names from now on.
  CHECK(OBJ_txt2nid(OID(nid).c_str()) == nid);
  CHECK(std::strcmp(OBJ_nid2sn(nid), "qrn intended site") == 0);
  CHECK(std::strcmp(OBJ_nid2ln(nid), "QRN Intended Site") == 0);
  CHECK(Length(nid) == 9);
  CHECK(OID(nid) == OID(RightKelvarNID()) + ".9");
  return 0;
}

int ChildRegistersItsParent(void*) {
  const unsigned before = PrivateObjectsTesting::AdditionCount();
  const int owner = QRNRoleCustomSiteOwnerNID();
  // Two additions from one call: the owner and the role above it. Asking for the role next must
  // leave the count alone, which shows that the second addition was the role.
  CHECK(PrivateObjectsTesting::AdditionCount() == before + 2);
  const int role = QRNRoleNID();
  CHECK(PrivateObjectsTesting::AdditionCount() == before + 2);
  CHECK(role != owner);
  CHECK(OID(owner) == OID(role) + ".1");
  CHECK(OID(QRNRoleCustomSiteUserNID()) == OID(role) + ".2");
  CHECK(Length(owner) == 10);
  CHECK(std::strcmp(OBJ_nid2sn(owner), "qrn custom site owner") == 0);
  return 0;
}

int RightAndWrongArcsDiffer(void*) {
  const int right = QRNOperatorCapabilityNIDOnRightArc();
  const int wrong = QRNOperatorCapabilityNIDOnWrongArc();
  CHECK(right != wrong);
  CHECK(OID(right) != OID(wrong));
  // Both arcs give the capability the same names, so a name cannot tell the two apart; the NID and
  // the dotted number can.
  CHECK(std::strcmp(OBJ_nid2sn(right), OBJ_nid2sn(wrong)) == 0);
  CHECK(std::strcmp(OBJ_nid2ln(right), "QRN Operator Capabilities") == 0);
  CHECK(std::strcmp(OBJ_nid2ln(wrong), "QRN Operator Capabilities") == 0);
  CHECK(OID(right) == OID(RightKelvarNID()) + ".2");
  CHECK(OID(wrong) == OID(WrongKelvarNID()) + ".2");
  // The arcs all carry the same names and lengths 8, 8 and 5.
  const int arcs[] = {RightKelvarNID(), WrongKelvarNID(), ExperimentalKelvarNID()};
  CHECK(arcs[0] != arcs[1] && arcs[1] != arcs[2] && arcs[0] != arcs[2]);
  for (int arc : arcs)
    CHECK(std::strcmp(OBJ_nid2ln(arc), "Kelvar") == 0);
  CHECK(Length(arcs[0]) == 8 && Length(arcs[1]) == 8 && Length(arcs[2]) == 5);
  CHECK(Length(ExperimentalQRNOperatorCapabilityNID()) == 6);
  CHECK(OID(ExperimentalQRNOperatorCapabilityNID()) == OID(arcs[2]) + ".2");
  return 0;
}

int RacingThreadsGetOneNID(void*) {
  const unsigned before = PrivateObjectsTesting::AdditionCount();
  // Sized before the threads start: each thread writes its own element, so the vector needs no
  // lock but must not grow meanwhile.
  std::vector<int> nids(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&nids, i] { nids[i] = KelvarSupportingCertificatesNID(); });
  // The joins come before the first CHECK on the results, since an early return with a joinable
  // thread would call std::terminate.
  for (std::thread& thread : threads)
    thread.join();
  for (int nid : nids)
    CHECK(nid == nids[0] && nid > 0);
  CHECK(PrivateObjectsTesting::AdditionCount() == before + 1);
  return 0;
}

int EveryObjectIsDistinct(void*) {
  const int nids[] = {QRNOperatorCapabilityNIDOnRightArc(),
                      QRNOperatorCapabilityNIDOnWrongArc(),
                      ExperimentalQRNOperatorCapabilityNID(),
                      QRNIndirectRevocationNID(),
                      QRNActionAuthorizationNID(),
                      QRNRoleNID(),
                      KelvarSupportingCertificatesNID(),
                      QRNIntendedSiteNID(),
                      QRNRoleCustomSiteOwnerNID(),
                      QRNRoleCustomSiteUserNID()};
  // Compares the 10 objects pairwise, 45 pairs, by NID and also by dotted number.
  for (std::size_t i = 0; i < std::size(nids); ++i)
    for (std::size_t j = i + 1; j < std::size(nids); ++j)
      CHECK(nids[i] != nids[j] && OID(nids[i]) != OID(nids[j]));
  CHECK(OID(QRNIndirectRevocationNID()) == OID(RightKelvarNID()) + ".4");
  CHECK(OID(QRNActionAuthorizationNID()) == OID(RightKelvarNID()) + ".5");
  CHECK(OID(KelvarSupportingCertificatesNID()) == OID(RightKelvarNID()) + ".7");
  return 0;
}

TEST(PrivateObjectsTest, FirstUses) {
  const struct {
    const char* name;
    int (*body)(void*);
  } cases[] = {{"two calls add once", &TwoCallsAddOnce},
               {"a child registers its parent", &ChildRegistersItsParent},
               {"right and wrong arcs differ", &RightAndWrongArcsDiffer},
               {"racing threads get one NID", &RacingThreadsGetOneNID},
               {"every object is distinct", &EveryObjectIsDistinct}};
  for (const auto& c : cases)
    EXPECT_EQ(TestSupport::RunInChild({}, c.body, nullptr), 0) << c.name;
}

} // namespace
