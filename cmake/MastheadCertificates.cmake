# The deployment's five built-in masthead certificates are compiled into the trust library from DER files:
# QRN_MASTHEAD_CERTIFICATES lists them in the order root (2048-bit), root (4096-bit), action-site registrar,
# evaluation registrar, registrar under the 4096-bit root. Without them a test deployment (keys beside the
# certificates) is made once in the build tree by scripts/masthead-certificates.sh; such a build must not go
# to production.
set(QRN_MASTHEAD_CERTIFICATES "" CACHE STRING "The 5 DER files of the built-in masthead certificates, in order")

set(masthead_generated "${PROJECT_BINARY_DIR}/generated/trust")
set(QRN_MASTHEAD_TEST_DEPLOYMENT "")
file(MAKE_DIRECTORY "${masthead_generated}")
set(masthead_files ${QRN_MASTHEAD_CERTIFICATES})
if(masthead_files)
  list(LENGTH masthead_files count)
  if(NOT count EQUAL 5)
    message(FATAL_ERROR "QRN_MASTHEAD_CERTIFICATES must name 5 DER files, not ${count}")
  endif()
  message(STATUS "Masthead certificates: ${QRN_MASTHEAD_CERTIFICATES}")
else()
  set(QRN_MASTHEAD_TEST_DEPLOYMENT "${PROJECT_BINARY_DIR}/masthead-test-deployment")
  message(STATUS "Masthead certificates: test deployment in ${QRN_MASTHEAD_TEST_DEPLOYMENT} (not for production)")
  execute_process(COMMAND sh "${PROJECT_SOURCE_DIR}/scripts/masthead-certificates.sh" deployment
                          "${QRN_MASTHEAD_TEST_DEPLOYMENT}"
                  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "Cannot make the masthead test deployment: ${errors}")
  endif()
  set(masthead_files "")
  foreach(base root root4096 registrar registrarEval registrar4096)
    list(APPEND masthead_files "${QRN_MASTHEAD_TEST_DEPLOYMENT}/${base}.der")
  endforeach()
endif()
set(QRN_MASTHEAD_CERTIFICATE_FILES ${masthead_files})

qrn_write_certificate_list("${masthead_generated}/MastheadCertificates.inc" cmake/MastheadCertificates.cmake ${masthead_files})
target_include_directories(trust_objects PRIVATE "${PROJECT_BINARY_DIR}/generated")
