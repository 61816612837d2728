/*
 * Checks reading certificates from files and strings, and writing them so that a failure keeps the
 * previous file. Most tests compare the DER or PEM of what was read or written with prepared
 * certificates. The case of a full disk needs a file system of its own, so it runs in a child
 * process that reports its result through the exit status. The last test covers the file BIOs by
 * themselves.
 */
#include "crypto/X509Files.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <set>
#include <string>

#include "crypto/FileBIO.h"
#include "crypto/X509TestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::DER;
using TestSupport::PEM;
using TestSupport::ReadWholeFile;
using TestSupport::WriteWholeFile;

FileLocation Location(const std::string& path) {
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

class X509FilesTest : public TestSupport::ThreeCertificatesTest {};

TEST_F(X509FilesTest, ReadersTakeTheFirstOrEveryCertificate) {
  const std::string three = Fixture("a.pem") + Fixture("b.pem") + Fixture("c.pem") + "and some text\n";
  // The text after the last certificate must end the reading quietly. Input without any
  // certificate, further below, is an error instead of an empty stack.
  WriteWholeFile(dir / "three.pem", three);
  AutoX509Stack stack = ReadMultipleX509FromFile(Location(dir / "three.pem"));
  ASSERT_EQ(X509StackCount(stack), 3);
  const char* names[] = {"a.pem", "b.pem", "c.pem"};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(DER(X509StackAt(stack, i)), DER(Certificate(names[i]))) << i;
  EXPECT_EQ(DER(ReadX509File(Location(dir / "three.pem"))), DER(Certificate("a.pem")));
  EXPECT_EQ(DER(ReadX509String(three)), DER(Certificate("a.pem")));
  const auto* b = reinterpret_cast<const uint8_t*>(three.data());
  EXPECT_EQ(DER(ReadX509UString(UStringRef<UTF8>(b, b + three.size()))), DER(Certificate("a.pem")));

  WriteWholeFile(dir / "text.pem", "no certificate\n");
  EXPECT_THROW(ReadMultipleX509FromFile(Location(dir / "text.pem")), PEMReadX509Failed);
  EXPECT_THROW(ReadX509File(Location(dir / "text.pem")), PEMReadX509Failed);
  EXPECT_THROW(ReadX509String("no certificate\n"), PEMReadX509Failed);
  EXPECT_THROW(ReadX509File(Location(dir / "missing.pem")), BIO_read_filenameFailed);
  ERR_clear_error();
}

TEST_F(X509FilesTest, FilesIntoAStackGoInLocationOrder) {
  WriteWholeFile(dir / "2.pem", Fixture("b.pem"));
  WriteWholeFile(dir / "1.pem", Fixture("a.pem"));
  WriteWholeFile(dir / "3.pem", Fixture("c.pem"));
  // The locations are passed as 3, 1, 2 and come out as 1, 2, 3, so the position in the stack
  // follows from the location, not from the order of the arguments.
  AutoX509Stack stack =
      ReadX509FilesIntoStack({Location(dir / "3.pem"), Location(dir / "1.pem"), Location(dir / "2.pem")});
  ASSERT_EQ(X509StackCount(stack), 3);
  EXPECT_EQ(DER(X509StackAt(stack, 0)), DER(Certificate("a.pem")));
  EXPECT_EQ(DER(X509StackAt(stack, 2)), DER(Certificate("c.pem")));
  // The first file is readable, but one missing file fails the whole call; no partly filled stack
  // is returned.
  EXPECT_THROW(ReadX509FilesIntoStack({Location(dir / "1.pem"), Location(dir / "4.pem")}),
               BIO_read_filenameFailed);
  ERR_clear_error();
}

TEST_F(X509FilesTest, ValidFileTestNeverRaises) {
  WriteWholeFile(dir / "cert.pem", Fixture("a.pem"));
  WriteWholeFile(dir / "key.pem", Fixture("key.pem"));
  EXPECT_TRUE(IsValidX509File(Location(dir / "cert.pem")));
  // This is well-formed PEM of another kind, so the test has to look for a certificate and not
  // just for a PEM block.
  EXPECT_FALSE(IsValidX509File(Location(dir / "key.pem")));
  EXPECT_FALSE(IsValidX509File(Location(dir / "missing.pem")));
  EXPECT_FALSE(IsValidX509File(Location(dir.Path())));
  ERR_clear_error();
}

TEST_F(X509FilesTest, WritersReplaceTheFileWhole) {
  AutoX509 a = Certificate("a.pem");
  AutoX509 b = Certificate("b.pem");
  const std::string target = dir / "out.pem";
  WriteWholeFile(target, "old content\n");
  PEMWriteX509File(a, Location(target));
  EXPECT_EQ(ReadWholeFile(target), PEM(a));
  EXPECT_EQ(TestSupport::OpenSSL("x509 -in " + target + " -noout -subject"), "subject=CN = a\n");

  AutoX509Stack stack = CreateX509Stack();
  PushX509(stack, b);
  PushX509(stack, a);
  PEMWriteX509StackFile(stack, Location(target));
  // The stack writer puts an extra newline after each certificate, which the writer for a single
  // one does not. The order is that of the pushes.
  EXPECT_EQ(ReadWholeFile(target), PEM(b) + "\n" + PEM(a) + "\n");
  AutoX509Stack empty = CreateX509Stack();
  PEMWriteX509StackFile(empty, Location(target));
  // An empty stack still replaces the file, leaving it with no content.
  EXPECT_EQ(ReadWholeFile(target), "");
  // With nothing but the target in the directory, no temporary file was left behind by the writes.
  EXPECT_EQ(TestSupport::Entries(dir.Path()), (std::vector<std::string>{"out.pem"}));

  EXPECT_THROW(PEMWriteX509File(a, Location(dir / "missing/out.pem")), BIO_write_filenameFailed);
  EXPECT_THROW(PEMWriteX509StackFile(stack, Location(dir / "missing/out.pem")), BIO_write_filenameFailed);
}

// In a private mount namespace, a tmpfs of a few pages, filled but for less than a certificate.
int FullDiskInChild(void* arg) {
  const std::string& root = *static_cast<const std::string*>(arg);
  // Making every mount private first keeps the tmpfs from spreading to the parent's namespace; it
  // goes away with the child.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=16k") != 0)
    return 77;
  const std::string target = root + "/cert.pem";
  const std::string old = "old certificate file\n";
  TestSupport::WriteWholeFile(target, old);
  // Fill what is left.
  FILE* filler = std::fopen((root + "/filler").c_str(), "w");
  // Flushing after each byte makes the loop stop at the first one that does not fit, instead of
  // leaving a larger piece in the stdio buffer.
  while (filler != nullptr && std::fputc('x', filler) != EOF && std::fflush(filler) == 0) {
  }
  if (filler != nullptr)
    std::fclose(filler);
  // From the root of the mounted tmpfs, ".." leads to the directory that holds the mount point,
  // where the prepared certificates lie.
  AutoX509 certificate = TestSupport::LoadCertificate(root + "/../a.pem");
  try {
    PEMWriteX509File(certificate, Location(target));
    return 1;
  } catch (const PEMWriteX509Failed&) {
  } catch (const BIO_write_filenameFailed&) {
    // The temporary file could not even be made: also the old file kept.
  }
  if (TestSupport::ReadWholeFile(target) != old)
    return 2;
  if (TestSupport::Entries(root) != std::vector<std::string>{"cert.pem", "filler"})
    return 3;
  return 0;
}

TEST_F(X509FilesTest, AFullDiskKeepsTheOldFile) {
  // The directory is empty again for the parent once the child has ended, because the mount
  // existed in the child's namespace alone. It can therefore be removed whatever the status was.
  const std::string mountPoint = *fixtures / "full";
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
  const int status = TestSupport::RunInChild({}, &FullDiskInChild, const_cast<std::string*>(&mountPoint));
  ::rmdir(mountPoint.c_str());
  if (status == 77)
    GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs root)";
  EXPECT_EQ(status, 0);
}

TEST_F(X509FilesTest, FileBIOsOpenForReadingAndTruncateForWriting) {
  const std::string path = dir / "file";
  WriteWholeFile(path, "contents");
  {
    AutoBIO bio = NewFileReadBIO(Location(path));
    char buffer[16] = {};
    // The file has 8 bytes and the buffer 16 zeroed ones, so the text is terminated for the
    // comparison below.
    EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), 8);
    EXPECT_EQ(std::string(buffer), "contents");
  }
  {
    AutoBIO bio = NewFileWriteBIO(Location(path));
    // Emptied on opening.
    EXPECT_EQ(ReadWholeFile(path), "");
    // The end of the scope closes the file, so the new content is complete when it is read back.
    EXPECT_EQ(BIO_write(bio, "new", 3), 3);
  }
  EXPECT_EQ(ReadWholeFile(path), "new");
  EXPECT_THROW(NewFileReadBIO(Location(dir / "missing")), BIO_read_filenameFailed);
  EXPECT_THROW(NewFileWriteBIO(Location(dir / "missing/file")), BIO_write_filenameFailed);
  EXPECT_FALSE(TestSupport::Exists(dir / "missing"));
  ERR_clear_error();
}

} // namespace
