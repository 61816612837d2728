/*
 * Builds the disk locations and the parent URLs of mailbox files, certificates and the database.
 * DigestNames cuts a digest's hex text into the three path parts, and the disk, URL and
 * relative-path builders for files all use it, so their layouts agree; CertificateFileName does
 * the same for certificates. The URL builders pass ParentURLWithPath a callback that adds the
 * segments, and it keeps or drops the other parts of the parent URL. The only lasting state is the
 * three constant names made on first use.
 */
#include "mailbox/MailboxLocations.h"

#include <string>

#include "core/Numerals.h"
#include "core/TextView.h"
#include "net/URLInfo.h"

namespace {

// Made once per process; the initialisation of function statics is safe against racing first calls.
const FileName& FilesName() {
  static const FileName name(U8("files"));
  return name;
}
const FileName& CertificatesName() {
  static const FileName name(U8("certificates"));
  return name;
}
const FileName& DatabaseName() {
  static const FileName name(U8("Mailboxes.db"));
  return name;
}

// The hex text and its two directory levels. Every caller passes a SHA-1 digest; a digest of one byte would
// give an empty second level, which is left as it falls.
struct DigestNames {
  explicit DigestNames(const OpenSSLHashValue& digest) : hex(digest.AsHexString()) {}

  // These views point into hex, so the object must outlive their use. A digest starting with the
  // bytes 3f a2 gives "3f", then "a2", then the whole text. An empty digest makes the substr(2, 2)
  // in Second throw std::out_of_range.
  UStringRef<UTF8> First() const { return TextView::Ref(std::string_view(hex).substr(0, 2)); }
  UStringRef<UTF8> Second() const { return TextView::Ref(std::string_view(hex).substr(2, 2)); }
  UStringRef<UTF8> All() const { return TextView::Ref(hex); }

  std::string hex;
};

std::string CertificateFileName(uint32_t certificateID) {
  std::string name(MakeAsciiDecimalNumeral(certificateID, 1).CString());
  name += ".crt";
  return name;
}

// The parent's scheme, user information, host and port, with the path that add writes and no query or
// fragment.
template <class AddSegments>
URL ParentURLWithPath(const URL& parent, AddSegments add) {
  // Works on its own builder, so parent is untouched. add runs once, before this returns, so the
  // callers' lambdas may capture their locals by reference.
  URLBuilder builder(parent);
  builder.RemovePath();
  URLPathBuilder path = builder.Path();
  path.Absolute();
  add(path);
  path.End();
  builder.RemoveQuery();
  builder.RemoveFragment();
  return builder.Finish();
}

} // namespace

FileLocation MailboxFileDirectory(const FileLocation& base) {
  return base.Child(FilesName());
}

FileLocation MailboxFileLocation(const FileLocation& base, const OpenSSLHashValue& digest) {
  const DigestNames names(digest);
  return MailboxFileDirectory(base)
      .Child(FileName(names.First()))
      .Child(FileName(names.Second()))
      .Child(FileName(names.All()));
}

namespace {

// Swaps the last name only, so the result lies in the same directory. The suffix makes the name
// longer than 40 characters, which is why GarbageCollectFiles does not take such a file for a
// digest.
FileLocation SiblingWithSuffix(const FileLocation& file, const char* suffix) {
  std::string name(TextView::StdView(file.Name().NameURef()));
  name += suffix;
  return file.Sibling(FileName(TextView::Ref(name)));
}

} // namespace

FileLocation DecryptedFileLocation(const FileLocation& base, const OpenSSLHashValue& digest) {
  return SiblingWithSuffix(MailboxFileLocation(base, digest), ".decrypted");
}

FileLocation DecryptedVDFFileLocation(const FileLocation& base, const OpenSSLHashValue& digest) {
  return SiblingWithSuffix(MailboxFileLocation(base, digest), ".decryptedVDF");
}

FileLocation MailboxCertificateDirectory(const FileLocation& base) {
  return base.Child(CertificatesName());
}

FileLocation MailboxCertificateLocation(const FileLocation& base, uint32_t certificateID) {
  const std::string name = CertificateFileName(certificateID);
  return MailboxCertificateDirectory(base).Child(FileName(TextView::Ref(name)));
}

FileLocation MailboxDatabaseLocation(const FileLocation& base) {
  return base.Child(DatabaseName());
}

URL MailboxFileURL(const URL& parent, const OpenSSLHashValue& digest) {
  const DigestNames names(digest);
  return ParentURLWithPath(parent, [&](URLPathBuilder& path) {
    path.Add(U8("mailbox")).Add(U8("files")).Add(names.First()).Add(names.Second()).Add(names.All());
  });
}

CopiedURLPath MailboxFileURLPath(const OpenSSLHashValue& digest) {
  const DigestNames names(digest);
  // Without the Absolute call that ParentURLWithPath makes, the path stays relative. The result is
  // a CopiedURLPath because the builder ends with this function.
  URLPathBuilder path;
  path.Add(names.First()).Add(names.Second()).Add(names.All());
  return CopiedURLPath(path.Result().Text());
}

URL MailboxCertificateURL(const URL& parent, uint32_t certificateID) {
  const std::string name = CertificateFileName(certificateID);
  return ParentURLWithPath(parent, [&](URLPathBuilder& path) {
    path.Add(U8("mailbox")).Add(U8("certificates")).Add(TextView::Ref(name));
  });
}

URL MailboxRequestURL(const URL& parent) {
  return ParentURLWithPath(parent, [](URLPathBuilder& path) { path.Add(U8("mailbox-request")); });
}
