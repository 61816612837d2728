/* A provider that offers no algorithms and registers as "fips" when found through OPENSSL_MODULES: loading it
   succeeds, so the set-up's successful FIPS switch can run on a system without a FIPS provider. */

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <stddef.h>

static const OSSL_ALGORITHM* QueryOperation(void* context, int operation, int* noCache) {
  (void)context;
  (void)operation;
  *noCache = 0;
  return NULL;
}

static void Teardown(void* context) {
  (void)context;
}

static const OSSL_DISPATCH dispatchTable[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, (void (*)(void))Teardown},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, (void (*)(void))QueryOperation},
    {0, NULL},
};

int OSSL_provider_init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
                       void** context) {
  (void)in;
  *out = dispatchTable;
  *context = (void*)handle;
  return 1;
}
