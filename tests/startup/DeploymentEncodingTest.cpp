#include "startup/DeploymentEncoding.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/TestSupport.h"
#include "text/CharacterSetNames.h"

namespace {

int StandardSourcesWithoutEnvironment(void*) {
  ::unsetenv("QRNClientActionMastheadPath");
  // No masthead location and no settings store: the default converter's name.
  return GetDeploymentEncodingName(NullOr<FileLocation>()) == GetDefaultCharacterSetName() ? 0 : 30;
}

TEST(GetDeploymentEncodingName, StandardSourcesFallBackToTheDefault) {
  EXPECT_EQ(0,
            TestSupport::RunInChild({"LANG=C.UTF-8", "LC_ALL="}, StandardSourcesWithoutEnvironment, nullptr));
}

} // namespace
