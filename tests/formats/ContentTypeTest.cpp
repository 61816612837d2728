#include "formats/ContentType.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/Lexer.h"

namespace {

struct Read {
  Read(MIMEMajorType::Type m, MIMEType::Type t, std::string b = "", std::string tp = "", std::string cs = "",
       std::string p = "", std::vector<long> a = {})
      : major(m), type(t), boundary(std::move(b)), typeParameter(std::move(tp)), charset(std::move(cs)),
        protocol(std::move(p)), micalg(std::move(a)) {}
  MIMEMajorType::Type major;
  MIMEType::Type type;
  std::string boundary, typeParameter, charset, protocol;
  std::vector<long> micalg;
  bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Read& r) {
  o << r.major << "/" << r.type << " boundary=" << r.boundary << " type=" << r.typeParameter
    << " charset=" << r.charset << " protocol=" << r.protocol << " micalg={";
  for (long n : r.micalg)
    o << n << ",";
  return o << "}";
}

Read Result(const ContentTypeReceiver& r) {
  return Read{r.majorType,
              r.type,
              MakeString(r.boundary.Written()),
              MakeString(r.typeParameter.Written()),
              MakeString(r.charset.Written()),
              MakeString(r.protocol.Written()),
              std::vector<long>(r.micalg.begin(), r.micalg.end())};
}

void Feed(ContentTypeReceiver& receiver, const std::vector<std::string>& pieces) {
  StructuredFieldMaker maker(receiver);
  maker.Start();
  for (const std::string& p : pieces)
    maker.Receive(ConstData(p.data(), static_cast<uint32_t>(p.size())));
  maker.ReceiveEnd();
}

Read ReadField(const std::vector<std::string>& pieces) {
  ContentTypeReceiver receiver;
  Feed(receiver, pieces);
  return Result(receiver);
}

constexpr MIMEType::Type Type(MIMEMajorType::Type major, uint32_t subtype) {
  return major * 4096u + subtype;
}

TEST(ContentTypeTest, Values) {
  using M = MIMEMajorType;
  const struct {
    std::string value;
    Read read;
  } cases[] = {
      {"Text/HTML (c)", {M::text, Type(M::text, 3)}},
      {"text/plain", {M::text, 0}},
      {"multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha1; boundary=\"b;=x\"",
       {M::multipart, Type(M::multipart, 11), "b;=x", "", "", "application/pkcs7-signature", {64}}},
      {"application/vnd.ms-excel", {M::application, Type(M::application, 25)}},
      {"application/X-EXCEL", {M::application, Type(M::application, 25)}},
      {"application/x-pkcs7-signature", {M::application, Type(M::application, 24)}},
      {"application/zip", {M::application, Type(M::application, 17)}},
      {"application/x-kelvar-kvastinstructions", {M::application, Type(M::application, 47)}},
      {"application/wordperfect5.1", {M::application, Type(M::application, 15)}},
      {"application/unknown", {M::application, Type(M::application, 48)}},
      {"video/x-mpeg", {M::video, Type(M::video, 0)}},
      {"message/delivery-status", {M::message, Type(M::message, 5)}},
      {"audio/x-midi", {M::audio, Type(M::audio, 4)}},
      {"image/x-bmp", {M::image, Type(M::image, 6)}},
      {"model/vrml", {M::unrecognised, 7 * 4096u}},
      {"text/x-unknown", {M::text, 7}},
      {"image", {M::image, 0}},
      // An empty value names no major type; the type stays text/plain.
      {"", {M::unrecognised, 0}},
      {"multipart/mixed; boundary=a.b.c", {M::multipart, Type(M::multipart, 0), "a.b.c"}},
      {"multipart/related; type=\"Text/XML\"; boundary=B",
       {M::multipart, Type(M::multipart, 9), "B", "Text/XML"}},
      {"text/plain; charset=\"UTF-8\"", {M::text, 0, "", "", "utf-8"}},
      {"text/plain; CHARSET=Windows-1252; format=flowed", {M::text, 0, "", "", "windows-1252"}},
      {"multipart/signed; micalg=\"SHA-256, sha1 ,md2\"",
       {M::multipart, Type(M::multipart, 11), "", "", "", "", {64, 672}}},
      {"multipart/signed; micalg=\"\"", {M::multipart, Type(M::multipart, 11)}},
      {"multipart/mixed; boundary=first; boundary=second", {M::multipart, Type(M::multipart, 0), "second"}},
      {"text/plain; (comment) charset=(x)ascii", {M::text, 0, "", "", "ascii"}},
      {"text/plain; charset=[domain]", {M::text, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadField({c.value}), c.read) << c.value;
    std::vector<std::string> bytes;
    for (char b : c.value)
      bytes.emplace_back(1, b);
    EXPECT_EQ(ReadField(bytes), c.read) << c.value << " (byte by byte)";
  }
}

TEST(ContentTypeTest, Refusals) {
  const struct {
    const char* value;
    bool overflow;
  } cases[] = {
      {"multipart/signed; micalg=SHA-256, sha1 ,md2", false},
      {"text/plain\x01", false},
      {"text/html, text/plain", false},
      {"text/html,", false},
      {"text@html", false},
      {"text/plain; a:b", false},
      {"multipart/signed; micalg=\"sha1,abcdefghijklmnopqrstu\"", true},
  };
  for (const auto& c : cases) {
    if (c.overflow)
      EXPECT_THROW(ReadField({c.value}), DataOverflow) << c.value;
    else
      EXPECT_THROW(ReadField({c.value}), InvalidMIMEData) << c.value;
  }
  EXPECT_EQ(ReadField({"multipart/signed; micalg=\"abcdefghijklmnopqrst,md5\""}).micalg,
            std::vector<long>{4});
}

TEST(ContentTypeTest, ResetAndStart) {
  ContentTypeReceiver receiver;
  receiver.Reset(MIMEType::multipartMixed);
  EXPECT_EQ(receiver.type, MIMEType::multipartMixed);
  EXPECT_EQ(receiver.majorType, MIMEMajorType::multipart);
  EXPECT_EQ(EncodingCast<std::string>(receiver.CharacterSet()), "iso-8859-1");

  // A field read always starts from text/plain without parameters.
  Feed(receiver, {"text/html; charset=UTF-8; boundary=x"});
  EXPECT_EQ(EncodingCast<std::string>(receiver.CharacterSet()), "utf-8");
  Feed(receiver, {"image"});
  EXPECT_EQ(receiver.majorType, MIMEMajorType::image);
  EXPECT_EQ(receiver.type, MIMEType::textPlain);
  EXPECT_EQ(EncodingCast<std::string>(receiver.CharacterSet()), "iso-8859-1");
  EXPECT_EQ(receiver.boundary.WrittenLength(), 0u);

  receiver.Reset(MIMEType::textPlain);
  Feed(receiver, {"multipart/signed; micalg=md5"});
  Feed(receiver, {"multipart/signed"});
  EXPECT_TRUE(receiver.micalg.Empty());
}

TEST(ContentTypeTest, LongValuesAreCut) {
  const std::string boundary(100, 'b'), charset(50, 'C');
  const Read read = ReadField({"multipart/mixed; boundary=\"" + boundary + "\"; charset=" + charset});
  EXPECT_EQ(read.boundary, boundary.substr(0, 80));
  EXPECT_EQ(read.charset, std::string(40, 'c'));
  EXPECT_EQ(ReadField({"text/" + std::string(200, 'x')}).type, 7u);
}

// The message parser passes a continuation line as one blank followed by its text.
TEST(ContentTypeTest, FoldedFieldReadsLikeTheUnfoldedOne) {
  const Read unfolded =
      ReadField({"multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=\"x y\""});
  EXPECT_EQ(ReadField({"multipart/signed;", " ", "protocol=\"application/pkcs7-signature\";", " ",
                       "boundary=\"x", " ", "y\""}),
            unfolded);
  EXPECT_EQ(unfolded.boundary, "x y");
}

// The tables are searched by bisection: every row must be in byte order and found by its name.
TEST(ContentTypeTest, TablesAreSortedAndEveryNameIsFound) {
  const char* const majors[] = {"text", "image", "audio", "video", "application", "multipart", "message"};
  const uint32_t unrecognised[] = {7, 7, 5, 3, 48, 14, 6};
  const std::vector<std::vector<const char*>> names = {
      {"plain", "richtext", "tab-separated-values", "html", "enriched", "rfc822-headers", "rtf"},
      {"jpeg", "gif", "g3fax", "ief", "tiff", "x-pict", "x-bmp"},
      {"basic", "x-aiff", "x-wav", "x-mpeg", "x-midi"},
      {"mpeg", "quicktime", "x-msvideo"},
      {"octet-stream",
       "postscript",
       "oda",
       "atomicmail",
       "andrew-inset",
       "slate",
       "wita",
       "dec-dx",
       "dca-rft",
       "activemessage",
       "rtf",
       "applefile",
       "mac-binhex40",
       "news-message-id",
       "news-transmission",
       "wordperfect5.1",
       "pdf",
       "zip",
       "macwriteii",
       "msword",
       "remote-printing",
       "pgp-encrypted",
       "pgp-keys",
       "pgp-signature",
       "pkcs7-signature",
       "vnd.ms-excel",
       "x-applescript",
       "x-gzip",
       "x-stuffit",
       "x-macbinary",
       "x-compress",
       "x-tar",
       "x-vendik-windows-findfile",
       "x-vendik-windows-shell",
       "x-vendik-windows-edit",
       "x-vendik-windows-registry",
       "x-vendik-windows-script",
       "x-kelvar-analysis-template",
       "x-kelvar-itclient-action",
       "x-kelvar-itclient-analysis",
       "x-kelvar-itclient-property",
       "x-kelvar-itclient-property-reference",
       "x-sh",
       "x-python",
       "x-vendik-windows-powershell",
       "x-vendik-module",
       "x-x509-user-cert",
       "x-kelvar-kvastinstructions"},
      {"mixed", "alternative", "digest", "parallel", "appledouble", "byteranges", "header-set", "encrypted",
       "form-data", "related", "report", "signed", "voice-message", "x-directory2"},
      {"rfc822", "partial", "external-body", "news", "http", "delivery-status"},
  };
  const struct {
    const char* alias;
    const char* name;
    MIMEMajorType::Type major;
  } aliases[] = {{"x-mpeg", "mpeg", MIMEMajorType::video},
                 {"x-hqx", "mac-binhex40", MIMEMajorType::application},
                 {"x-pdf", "pdf", MIMEMajorType::application},
                 {"x-zip", "zip", MIMEMajorType::application},
                 {"x-pkcs7-signature", "pkcs7-signature", MIMEMajorType::application},
                 {"x-excel", "vnd.ms-excel", MIMEMajorType::application},
                 {"x-compressed", "x-compress", MIMEMajorType::application}};
  for (uint32_t m = 0; m < 7; ++m) {
    const auto major = static_cast<MIMEMajorType::Type>(m);
    EXPECT_EQ(MIMEMajorType::Lookup(ConstCString(majors[m])), major);
    for (uint32_t i = 0; i < names[m].size(); ++i)
      EXPECT_EQ(MIMEType::Lookup(major, ConstCString(names[m][i])), m * 4096 + i) << names[m][i];
    EXPECT_EQ(MIMEType::Lookup(major, ConstData("zzz")), m * 4096 + unrecognised[m]);
    EXPECT_EQ(MIMEType::Lookup(major, ConstData("")), m * 4096 + unrecognised[m]);
    // Lower-case names only: the reader lower-cases before it looks up.
    EXPECT_EQ(MIMEType::Lookup(major, ConstData("PLAIN")), m * 4096 + unrecognised[m]);
  }
  for (const auto& a : aliases)
    EXPECT_EQ(MIMEType::Lookup(a.major, ConstCString(a.alias)),
              MIMEType::Lookup(a.major, ConstCString(a.name)));
  EXPECT_EQ(MIMEMajorType::Lookup(ConstData("model")), MIMEMajorType::unrecognised);
  EXPECT_EQ(MIMEType::Lookup(MIMEMajorType::unrecognised, ConstData("plain")), 7u * 4096u);
  EXPECT_EQ(MIMEType::multipartSigned, 5u * 4096u + 11u);
  EXPECT_EQ(MIMEType::applicationPKCS7Signature, 4u * 4096u + 24u);
}

TEST(HashAlgorithmReceiverTest, ReadsLists) {
  const struct {
    std::string list;
    std::vector<long> set;
  } cases[] = {
      {"SHA-256, sha1 ,md2", {64, 672}},
      {"", {}},
      {",,,", {}},
      {"pgp-sha1,rsa-md5", {4, 64}},
      {"s h a 5\t1 2", {674}},
      {"sha1\x01,SHA384", {64, 673}},
  };
  for (const auto& c : cases) {
    HashAlgorithmSet set(675);
    HashAlgorithmReceiver receiver(set);
    StartReceiveAndEnd(receiver, ConstData(c.list.data(), static_cast<uint32_t>(c.list.size())));
    EXPECT_EQ(std::vector<long>(set.begin(), set.end()), c.set) << c.list;
  }
}

} // namespace
