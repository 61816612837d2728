#include "crypto/CertificateStore.h"

#include <new>

#include "crypto/CryptoFunctions.h"
#include "crypto/EquivalentSubjects.h"

namespace {

OPENSSL_STACK* Plain(STACK_OF(X509_OBJECT) * stack) noexcept {
  return reinterpret_cast<OPENSSL_STACK*>(stack);
}

class AutoX509_OBJECT {
public:
  AutoX509_OBJECT() : object_(CryptoLib::X509_OBJECT_new()) {
    if (object_ == nullptr)
      throw std::bad_alloc();
  }
  AutoX509_OBJECT(const AutoX509_OBJECT&) = delete;
  AutoX509_OBJECT& operator=(const AutoX509_OBJECT&) = delete;
  ~AutoX509_OBJECT() { CryptoLib::X509_OBJECT_free(object_); }
  X509_OBJECT* Get() const noexcept { return object_; }

private:
  X509_OBJECT* object_;
};

} // namespace

void AddToX509_STORE(X509_STORE* store, X509_OBJECT* object) {
  const int type = object == nullptr ? X509_LU_NONE : CryptoLib::X509_OBJECT_get_type(object);
  if (type == X509_LU_X509)
    AddToX509_STORE(store, CryptoLib::X509_OBJECT_get0_X509(object));
  else if (type == X509_LU_CRL)
    AddToX509_STORE(store, CryptoLib::X509_OBJECT_get0_X509_CRL(object));
  else
    throw AddToX509_STORE_Failed();
}

void AddToX509_STOREIfNecessary(X509_STORE* store, X509* certificate) {
  if (!X509_STOREContains(store, certificate))
    AddToX509_STORE(store, certificate);
}

X509_LOOKUP* AddLookupToX509Store(X509_STORE* store, X509_LOOKUP_METHOD* method) {
  X509_LOOKUP* lookup = store == nullptr ? nullptr : CryptoLib::X509_STORE_add_lookup(store, method);
  if (lookup == nullptr)
    throw AddLookupToX509StoreFailed();
  return lookup;
}

void SetVerifyParam(X509_STORE* store, X509_VERIFY_PARAM* parameters) {
  if (store == nullptr || CryptoLib::X509_STORE_set1_param(store, parameters) != 1)
    throw SetVerifyParamFailed();
}

bool X509_STOREContains(X509_STORE* store, X509* certificate) {
  if (store == nullptr || certificate == nullptr)
    return false;
  AutoX509_OBJECT object;
  if (CryptoLib::X509_OBJECT_set1_X509(object.Get(), certificate) != 1)
    throw std::bad_alloc();
  return CryptoLib::X509_OBJECT_retrieve_match(CryptoLib::X509_STORE_get0_objects(store), object.Get()) !=
         nullptr;
}

AutoX509_STORE_CTX::AutoX509_STORE_CTX(X509_STORE* store, X509* certificate, STACK_OF(X509) * untrusted)
    : context_(CryptoLib::X509_STORE_CTX_new()) {
  if (context_ == nullptr)
    throw X509_STORE_CTX_init_Failed();
  if (CryptoLib::X509_STORE_CTX_init(context_, store, certificate, untrusted) != 1) {
    CryptoLib::X509_STORE_CTX_free(context_);
    throw X509_STORE_CTX_init_Failed();
  }
}

AutoX509_STORE_CTX::~AutoX509_STORE_CTX() {
  CryptoLib::X509_STORE_CTX_free(context_);
}

int IgnoreTimeErrorsWhenVerifying(int ok, X509_STORE_CTX* context) {
  if (ok != 0)
    return 1;
  if (context == nullptr)
    return 0;
  const int error = CryptoLib::X509_STORE_CTX_get_error(context);
  return error == X509_V_ERR_CERT_NOT_YET_VALID || error == X509_V_ERR_CERT_HAS_EXPIRED ? 1 : 0;
}

void VerifyCertificates(X509_STORE_CTX& context) {
  if (CryptoLib::X509_verify_cert(&context) < 1)
    ThrowX509VerifyError(CryptoLib::X509_STORE_CTX_get_error(&context));
}

AutoX509Stack BuildVerifiedChain(X509_STORE* store, X509* certificate, STACK_OF(X509) * untrusted,
                                 int purpose) {
  if (store == nullptr)
    throw NoTrustedCertificates();
  // Built here, outside the library's callbacks: they must not throw.
  try {
    InitializeEquivalentSubjectHolder();
  } catch (...) {
  }
  // A context takes its issuer check from the store when it is set up; the store keeps its own.
  const X509_STORE_CTX_check_issued_fn previous = CryptoLib::X509_STORE_get_check_issued(store);
  CryptoLib::X509_STORE_set_check_issued(store, &QRN_check_issued);
  struct Restore {
    X509_STORE* store;
    X509_STORE_CTX_check_issued_fn previous;
    ~Restore() { CryptoLib::X509_STORE_set_check_issued(store, previous); }
  };
  AutoX509_STORE_CTX context = [&] {
    Restore restore{store, previous};
    return AutoX509_STORE_CTX(store, certificate, untrusted);
  }();
  CryptoLib::X509_STORE_CTX_set_purpose(context.Get(), purpose);
  CryptoLib::OPENSSL_sk_set_cmp_func(Plain(CryptoLib::X509_STORE_get0_objects(store)),
                                     reinterpret_cast<OPENSSL_sk_compfunc>(&QRN_x509_object_cmp));
  VerifyCertificates(context);
  return AutoX509Stack(CryptoLib::X509_STORE_CTX_get1_chain(context.Get()));
}
