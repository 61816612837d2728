# The deployment's eight equivalent CA certificates (four pairs, one key and two subjects each) are compiled
# into the crypto library from DER files: QRN_EQUIVALENT_CERTIFICATES lists them in pair order. Without them,
# test pairs are made once in the build tree; such a build must not go to production.
set(QRN_EQUIVALENT_CERTIFICATES "" CACHE STRING "The 8 DER files of the equivalent CA certificate pairs, in order")

set(equivalent_dir "${PROJECT_BINARY_DIR}/generated/crypto")
file(MAKE_DIRECTORY "${equivalent_dir}/pairs")
set(equivalent_files ${QRN_EQUIVALENT_CERTIFICATES})
if(equivalent_files)
  list(LENGTH equivalent_files count)
  if(NOT count EQUAL 8)
    message(FATAL_ERROR "QRN_EQUIVALENT_CERTIFICATES must name 8 DER files, not ${count}")
  endif()
else()
  message(STATUS "Equivalent CA certificates: generated test pairs (not for production)")
  find_program(QRN_OPENSSL_TOOL openssl REQUIRED)
  set(equivalent_files "")
  foreach(pair 1 2 3 4)
    set(key "${equivalent_dir}/pairs/pair${pair}.key")
    if(NOT EXISTS "${key}")
      execute_process(COMMAND ${QRN_OPENSSL_TOOL} genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256
                      -out "${key}" RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
      if(failed)
        message(FATAL_ERROR "Cannot make the test key ${key}")
      endif()
    endif()
    foreach(member A B)
      set(der "${equivalent_dir}/pairs/pair${pair}${member}.der")
      if(NOT EXISTS "${der}")
        execute_process(COMMAND ${QRN_OPENSSL_TOOL} req -x509 -new -key "${key}" -days 7300 -outform DER
                        -subj "/O=QRN Test/CN=Equivalent Test CA ${pair}${member}" -out "${der}"
                        RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
        if(failed)
          message(FATAL_ERROR "Cannot make the test certificate ${der}")
        endif()
      endif()
      list(APPEND equivalent_files "${der}")
    endforeach()
  endforeach()
endif()

qrn_write_certificate_list("${equivalent_dir}/EquivalentCertificates.inc" cmake/EquivalentCertificates.cmake ${equivalent_files})
target_include_directories(crypto_objects PRIVATE "${PROJECT_BINARY_DIR}/generated")
