#pragma once

// Whether the deployment masthead asks for FIPS cryptography, answered from the file itself. Start-up needs
// the answer to choose the crypto library before anything can verify the masthead, so the header is read
// unverified here; the masthead object compares the verified answer with the running mode later.

// The masthead's location from the environment (UnknownMastheadLocation passes to the caller, after its
// critical line); false when nothing is at that path; otherwise the file's "x-qrn-require-fips-cryptography"
// (read and parse errors pass to the caller).
bool DeploymentMastheadRequiresFIPSCryptography();
