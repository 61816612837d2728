#pragma once

// Object identifiers under the deployment's own arcs, which the crypto library does not know: each object is
// added to the library's tables the first time it is needed, and from then on it is known by the NID the
// library uses for it. Certificates, CRLs and signed messages made elsewhere in the deployment carry the same
// identifiers (internal/PrivateArcs.h holds the arcs).
//
// Each object is made once per process, also when threads race for it, and added to the library at most
// once: a refused addition is not remembered, so the next call tries again.

#include <openssl/asn1.h>

#include "core/DebuggableException.h"

// The library refused to add an object.
class AddObjectToOpenSSLTablesFailed : public DebuggableException {};

// The NID of the object, adding it to the library's tables on its first call. The object must live as long
// as the process: it is known by its address.
int AddObjectToOpenSSLTables(ASN1_OBJECT& object);

// The three arcs themselves, all named "kelvar" / "Kelvar".
int RightKelvarNID();
int WrongKelvarNID();
int ExperimentalKelvarNID();

int QRNOperatorCapabilityNIDOnRightArc();
int QRNOperatorCapabilityNIDOnWrongArc();
int ExperimentalQRNOperatorCapabilityNID();
int QRNIndirectRevocationNID();
int QRNActionAuthorizationNID();
int QRNRoleNID();
int KelvarSupportingCertificatesNID();
int QRNIntendedSiteNID();
// Both register the role object first, their parent.
int QRNRoleCustomSiteOwnerNID();
int QRNRoleCustomSiteUserNID();

namespace PrivateObjectsTesting {
// How many objects the process has added to the library's tables.
unsigned AdditionCount();
} // namespace PrivateObjectsTesting
