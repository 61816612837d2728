#pragma once

// The DER bytes of the five certificates compiled into the program (cmake/MastheadCertificates.cmake).

#include "core/Bytes.h"

enum class BuiltInCertificate {
  Root,
  Root4096,
  ActionSiteRegistrar,
  ActionSiteRegistrarEval,
  ActionSiteRegistrar4096,
};

ConstData BuiltInCertificateDER(BuiltInCertificate which);
