# qrn_library(<name> [FOLDERS <folders...>] [DEPS <targets...>])
# Declares the library <name> over src/<folder> (default: the folder named like the library), one layer above
# the libraries declared before it. DEPS names exactly the project libraries its sources include, all of them
# declared earlier, and the imported targets it uses; scripts/check_layers.py fails when the two disagree.
# The libraries are made by qrn_make_libraries once all are declared.
function(qrn_library name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;DEPS" ${ARGN})
  if(NOT ARG_FOLDERS)
    set(ARG_FOLDERS ${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY QRN_DECLARED_LIBRARIES ${name})
  set_property(GLOBAL APPEND PROPERTY QRN_ALL_FOLDERS ${ARG_FOLDERS})
  set_property(GLOBAL PROPERTY QRN_FOLDERS_OF_${name} ${ARG_FOLDERS})
  set_property(GLOBAL PROPERTY QRN_DEPS_OF_${name} ${ARG_DEPS})
endfunction()

# qrn_make_libraries(): builds every .cpp under a declared library's folders, except a folder's main.cpp (the
# entry of an executable), once into the objects <name>_objects, and links them twice: into the static library
# <name> (the relay program and the benches) and into the shared library <name>_shared, libqrn_<name>.so in
# lib/ of the build (the test and fuzz replay programs, which so stay small and are linked quickly). A program
# links one of the two kinds, never both: a library's process-wide state must exist once. A library whose
# folders hold headers only is an interface library (both names); one whose folders hold no code yet is not
# made at all, and naming it in DEPS is an error. QRN_LIBRARIES lists the libraries made, lowest first.
function(qrn_make_libraries)
  get_property(declared GLOBAL PROPERTY QRN_DECLARED_LIBRARIES)
  foreach(name ${declared})
    get_property(folders GLOBAL PROPERTY QRN_FOLDERS_OF_${name})
    get_property(deps GLOBAL PROPERTY QRN_DEPS_OF_${name})
    set(sources "")
    set(headers "")
    foreach(folder ${folders})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS
           "${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp"
           "${PROJECT_SOURCE_DIR}/src/${folder}/*.c"
           "${PROJECT_SOURCE_DIR}/src/${folder}/*.h")
      list(FILTER found EXCLUDE REGEX "/main\\.cpp$")
      set(folder_headers ${found})
      list(FILTER folder_headers INCLUDE REGEX "\\.h$")
      list(FILTER found EXCLUDE REGEX "\\.h$")
      list(APPEND sources ${found})
      list(APPEND headers ${folder_headers})
    endforeach()
    # A folder may be listed beside its parent (reports and reports/forward): each file counts once.
    list(REMOVE_DUPLICATES sources)
    list(REMOVE_DUPLICATES headers)
    if(NOT sources AND NOT headers)
      continue()
    endif()
    foreach(dep ${deps})
      if(NOT dep MATCHES "::" AND NOT TARGET ${dep})
        message(FATAL_ERROR "library ${name} lists ${dep}, which is not a library made before it")
      endif()
    endforeach()
    # The shared library links the shared kind of each project library it lists.
    set(shared_deps "")
    foreach(dep ${deps})
      if(dep MATCHES "::")
        list(APPEND shared_deps ${dep})
      else()
        list(APPEND shared_deps ${dep}_shared)
      endif()
    endforeach()
    if(sources)
      add_library(${name}_objects OBJECT ${sources})
      target_include_directories(${name}_objects PUBLIC "${PROJECT_SOURCE_DIR}/src")
      if(deps)
        target_link_libraries(${name}_objects PUBLIC ${deps})
      endif()
      add_library(${name} STATIC $<TARGET_OBJECTS:${name}_objects>)
      add_library(${name}_shared SHARED $<TARGET_OBJECTS:${name}_objects>)
      set_target_properties(${name}_shared PROPERTIES OUTPUT_NAME qrn_${name}
                            LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/lib")
      set(scope PUBLIC)
    else()
      add_library(${name} INTERFACE)
      add_library(${name}_shared INTERFACE)
      set(scope INTERFACE)
    endif()
    target_include_directories(${name} ${scope} "${PROJECT_SOURCE_DIR}/src")
    target_include_directories(${name}_shared ${scope} "${PROJECT_SOURCE_DIR}/src")
    if(deps)
      target_link_libraries(${name} ${scope} ${deps})
      target_link_libraries(${name}_shared ${scope} ${shared_deps})
    endif()
    foreach(folder ${folders})
      set_property(GLOBAL PROPERTY QRN_LIBRARY_OF_${folder} ${name})
    endforeach()
    set_property(GLOBAL APPEND PROPERTY QRN_LIBRARIES ${name})
  endforeach()
endfunction()

# qrn_tests(<folder>)
# Each tests/<folder>/<Name>Test.cpp becomes its own GoogleTest executable <folder>_<Name>Test, with the
# CTest label <folder>. It links the shared kind of the library that owns src/<folder> and of every library
# below it, so a test may use a lower library's helpers (a log, a setting) that its own library does not
# include; it never includes a higher one (scripts/check_layers.py). One executable per file keeps a broken
# test file from holding up the others, and the shared libraries keep each one small. A program listed in
# QRN_TESTS_STATIC_LINKED links the static libraries instead. A folder without tests is skipped.
function(qrn_tests name)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${name}/*Test.cpp")
  if(NOT sources)
    return()
  endif()
  get_property(lib GLOBAL PROPERTY QRN_LIBRARY_OF_${name})
  if(NOT lib)
    message(FATAL_ERROR "tests/${name}: src/${name} holds no code, so there is no library to test")
  endif()
  get_property(libraries GLOBAL PROPERTY QRN_LIBRARIES)
  list(FIND libraries ${lib} at)
  math(EXPR count "${at} + 1")
  list(SUBLIST libraries 0 ${count} linked)
  # From the crypto library up, a test program's main sets the crypto library up first
  # (tests/crypto/CryptoTestMain.cpp), unless the program is listed in QRN_TESTS_OWN_CRYPTO_SET_UP.
  list(FIND libraries crypto crypto_at)
  foreach(src ${sources})
    get_filename_component(stem "${src}" NAME_WE)
    set(target "${name}_${stem}")
    add_executable(${target} "${src}")
    set(main GTest::gtest_main)
    if(crypto_at GREATER_EQUAL 0 AND at GREATER_EQUAL crypto_at AND NOT target IN_LIST QRN_TESTS_OWN_CRYPTO_SET_UP)
      set(main qrn_crypto_test_main)
    endif()
    if(target IN_LIST QRN_TESTS_STATIC_LINKED)
      # The crypto test main links the shared crypto library: with the static ones, two copies of its state.
      if(main STREQUAL "qrn_crypto_test_main")
        message(FATAL_ERROR "${target} links the static libraries, so it needs its own crypto set-up")
      endif()
      set(kind ${linked})
    else()
      list(TRANSFORM linked APPEND _shared OUTPUT_VARIABLE kind)
    endif()
    target_link_libraries(${target} PRIVATE ${kind} qrn_test_support GTest::gtest GTest::gmock ${main})
    gtest_discover_tests(${target}
      PROPERTIES LABELS "${name}"
      DISCOVERY_TIMEOUT 120
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endforeach()
endfunction()
