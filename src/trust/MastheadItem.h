#pragma once

// A verified masthead as a value: its operators, header fields, part ranges, the signature set with the
// authorised signer chains, and the description. Load reads, verifies and authorises a masthead for the
// accepted types and replaces the item only when all of it succeeded; a failed load leaves it as it was.

#include <cstdint>
#include <functional>
#include <memory>

#include "core/UString.h"
#include "platform/FileLocation.h"
#include "trust/MastheadHeaderSet.h"
#include "trust/MastheadOperatorSet.h"
#include "trust/MastheadReading.h"
#include "trust/MastheadTypes.h"
#include "trust/PKCS7SignatureSet.h"

class MastheadItem {
public:
  // The operator list and the description are read whole: larger parts throw RequiredValueWouldOverflow.
  static constexpr uint32_t kMaximumWholePart = 16u << 20;

  MastheadItem();
  MastheadItem(const MastheadItem& other);
  MastheadItem(MastheadItem&& other);
  MastheadItem& operator=(const MastheadItem& other);
  MastheadItem& operator=(MastheadItem&& other) noexcept;
  ~MastheadItem();

  // The file is opened once: the parts, the description and the operators come from the bytes that were
  // verified, even when another file is renamed over it meanwhile.
  void Load(const FileLocation& file, const MastheadTypeSet& types);
  void Load(const UStringRef<UTF8>& text, const MastheadTypeSet& types);

  void ClearSignatures();

  bool HasIcon() const noexcept { return fields_->parts.icon.Present(); }
  bool HasOperatorSet() const noexcept { return fields_->parts.operatorList.Present(); }
  // The icon range of the masthead file, Base64-decoded, replaces the icon file whole.
  void ReadIcon(const FileLocation& masthead, const FileLocation& icon) const;
  // The operator-list range of the masthead (file or text) loaded into the set.
  void ReadOperatorSet(const FileLocation& masthead, MastheadOperatorSet& operators) const;
  void ReadOperatorSet(const UStringRef<UTF8>& masthead, MastheadOperatorSet& operators) const;

  // The unique-site-id field, else the serial-number field, else the serial number of the first authorised
  // chain's first certificate; bit 31 set for an action or evaluation masthead.
  uint32_t GetUniqueSiteID() const;
  // The description without its trailing line feeds (a carriage return stays).
  AutoUString<UTF8> CleanDescription() const;
  // "x-qrn-require-fips-cryptography" holds a number other than 0.
  bool RequiresFIPSCryptography() const noexcept { return fields_->headers.requireFIPSCryptography != 0; }

  const MastheadHeaderSet& HeaderSet() const noexcept { return fields_->headers; }
  const MastheadOperatorSet& OperatorSet() const noexcept { return fields_->operators; }
  const MastheadPartSet& PartSet() const noexcept { return fields_->parts; }
  const SignatureSet& Signatures() const noexcept { return fields_->signatures; }
  const CopiedUString<UTF8>& Description() const noexcept { return fields_->description; }

private:
  struct Fields {
    MastheadOperatorSet operators;
    MastheadHeaderSet headers;
    MastheadPartSet parts;
    SignatureSet signatures;
    CopiedUString<UTF8> description;
  };

  // Kept behind a pointer so that a finished load is swapped in whole.
  std::unique_ptr<Fields> fields_;
};

namespace MastheadItemTesting {
// Called by Load(file) between the verifying read and the reading of the parts; empty to remove.
void SetAfterVerifyingRead(std::function<void()> hook);
} // namespace MastheadItemTesting
