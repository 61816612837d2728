#pragma once

// The crypto library's entry points that this program calls, by their export names, in the fixed order in
// which the loader resolves them. The list is the single source of the entry-point table, the namespaced
// wrappers of crypto/CryptoFunctions.h and the test library that leaves chosen names out; a caller of a new
// crypto function adds its name at the end. The names are those the library exports (OPENSSL_sk_push, not the
// sk_push macro), each declared by the library's own headers.
//
// ERR_add_error_data, the ASN.1 items and d2i/i2d_X509_EXTENSIONS are the library's own and are resolved
// like every other name: a definition of our own would be a second copy that libssl could bind to.

#define QRN_CRYPTO_FUNCTIONS(X)                                                                              \
  X(ERR_add_error_data)                                                                                      \
  X(ERR_set_error_data)                                                                                      \
  X(ERR_get_error)                                                                                           \
  X(ERR_peek_error)                                                                                          \
  X(ERR_clear_error)                                                                                         \
  X(ERR_reason_error_string)                                                                                 \
  X(OPENSSL_init_crypto)                                                                                     \
  X(OPENSSL_thread_stop)                                                                                     \
  X(OpenSSL_version)                                                                                         \
  X(OSSL_PROVIDER_load)                                                                                      \
  X(OSSL_PROVIDER_available)                                                                                 \
  X(EVP_default_properties_enable_fips)                                                                      \
  X(EVP_default_properties_is_fips_enabled)                                                                  \
  X(RAND_status)                                                                                             \
  X(RAND_poll)                                                                                               \
  X(RAND_bytes)                                                                                              \
  X(ASN1_STRING_set_default_mask_asc)                                                                        \
  X(ASN1_OBJECT_it)                                                                                          \
  X(ASN1_BOOLEAN_it)                                                                                         \
  X(ASN1_OCTET_STRING_it)                                                                                    \
  X(X509_EXTENSION_it)                                                                                       \
  X(X509_EXTENSIONS_it)                                                                                      \
  X(d2i_X509_EXTENSIONS)                                                                                     \
  X(i2d_X509_EXTENSIONS)                                                                                     \
  X(EVP_sha256)                                                                                              \
  X(BIO_new)                                                                                                 \
  X(BIO_free)                                                                                                \
  X(BIO_new_mem_buf)                                                                                         \
  X(BIO_f_md)                                                                                                \
  X(BIO_s_null)                                                                                              \
  X(BIO_ctrl)                                                                                                \
  X(BIO_read)                                                                                                \
  X(BIO_write)                                                                                               \
  X(BIO_gets)                                                                                                \
  X(BIO_push)                                                                                                \
  X(BIO_pop)                                                                                                 \
  X(BIO_meth_new)                                                                                            \
  X(BIO_meth_set_write)                                                                                      \
  X(BIO_meth_set_read)                                                                                       \
  X(BIO_meth_set_puts)                                                                                       \
  X(BIO_meth_set_ctrl)                                                                                       \
  X(BIO_meth_set_destroy)                                                                                    \
  X(BIO_set_data)                                                                                            \
  X(BIO_get_data)                                                                                            \
  X(BIO_set_init)                                                                                            \
  X(EVP_md5)                                                                                                 \
  X(EVP_sha1)                                                                                                \
  X(EVP_sha224)                                                                                              \
  X(EVP_sha384)                                                                                              \
  X(EVP_sha512)                                                                                              \
  X(EVP_add_digest)                                                                                          \
  X(EVP_MD_get_type)                                                                                         \
  X(EVP_MD_get_size)                                                                                         \
  X(EVP_PKEY_new)                                                                                            \
  X(EVP_PKEY_free)                                                                                           \
  X(X509_free)                                                                                               \
  X(X509_get_pubkey)                                                                                         \
  X(PEM_read_bio_PrivateKey)                                                                                 \
  X(PEM_write_bio_PKCS8PrivateKey)                                                                           \
  X(PEM_read_bio_PUBKEY)                                                                                     \
  X(PEM_write_bio_PUBKEY)                                                                                    \
  X(i2d_PrivateKey)                                                                                          \
  X(d2i_AutoPrivateKey)                                                                                      \
  X(EVP_PKEY_CTX_new_id)                                                                                     \
  X(EVP_PKEY_CTX_free)                                                                                       \
  X(EVP_PKEY_keygen_init)                                                                                    \
  X(EVP_PKEY_CTX_set_rsa_keygen_bits)                                                                        \
  X(EVP_PKEY_keygen)                                                                                         \
  X(BIO_next)                                                                                                \
  X(BIO_puts)                                                                                                \
  X(EVP_aes_256_cbc)                                                                                         \
  X(PEM_read_bio_X509)                                                                                       \
  X(BIO_meth_set_gets)                                                                                       \
  X(X509_new)                                                                                                \
  X(X509_dup)                                                                                                \
  X(X509_set_serialNumber)                                                                                   \
  X(X509_set_issuer_name)                                                                                    \
  X(X509_set_subject_name)                                                                                   \
  X(X509_set1_notBefore)                                                                                     \
  X(X509_set1_notAfter)                                                                                      \
  X(X509_set_pubkey)                                                                                         \
  X(X509_sign)                                                                                               \
  X(X509_NAME_new)                                                                                           \
  X(X509_NAME_free)                                                                                          \
  X(X509_NAME_add_entry_by_NID)                                                                              \
  X(ASN1_INTEGER_new)                                                                                        \
  X(ASN1_INTEGER_set)                                                                                        \
  X(ASN1_INTEGER_free)                                                                                       \
  X(X509_gmtime_adj)                                                                                         \
  X(ASN1_UTCTIME_free)
