# Shared compile flags and helpers for one-library-per-folder targets.

add_library(tandrel_flags INTERFACE)
target_compile_options(tandrel_flags INTERFACE -Wall -Wextra -Wpedantic
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
  -Wnull-dereference -Wimplicit-fallthrough)
if(TANDREL_WERROR)
  target_compile_options(tandrel_flags INTERFACE -Werror)
endif()
if(TANDREL_SANITIZE)
  # GCC 12's flow warnings misfire on sanitizer-instrumented code; the
  # release build keeps them as errors.
  target_compile_options(tandrel_flags INTERFACE -fsanitize=${TANDREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all
    $<$<CXX_COMPILER_ID:GNU>:-Wno-null-dereference -Wno-maybe-uninitialized -Wno-stringop-overflow
      -Wno-stringop-overread -Wno-array-bounds>)
  target_link_options(tandrel_flags INTERFACE -fsanitize=${TANDREL_SANITIZE})
endif()
if(TANDREL_FUZZ)
  target_compile_options(tandrel_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Every test executable links most of the libraries, so uncompressed debug
# information would take several gigabytes per build tree. gdb, addr2line and
# the sanitizers' symbolizers read compressed sections; dwz, which the Debian
# package build runs, does not, so that build turns it off.
option(TANDREL_COMPRESS_DEBUG_INFO "Compress debug sections" ON)
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS -gz)
set(CMAKE_REQUIRED_FLAGS -gz)
check_cxx_source_compiles("int main() { return 0; }" TANDREL_HAS_COMPRESSED_DEBUG_INFO)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
unset(CMAKE_REQUIRED_FLAGS)
if(TANDREL_COMPRESS_DEBUG_INFO AND TANDREL_HAS_COMPRESSED_DEBUG_INFO)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()
# Sanitizer reports need file and line, not variables and types.
if(TANDREL_SANITIZE)
  add_compile_options(-g1)
endif()
target_include_directories(tandrel_flags INTERFACE ${PROJECT_SOURCE_DIR}/src)

# tandrel_library(<name> [DEPS ...]): a static library from every .cc in the
# calling folder, named tandrel_<name>.
function(tandrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(tandrel_${name} STATIC ${sources})
  target_link_libraries(tandrel_${name} PUBLIC tandrel_flags ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY TANDREL_LIBRARIES tandrel_${name})
endfunction()

# tandrel_test_suite(<name> [DEPS ...] [LABELS ...]): one GoogleTest executable
# from every *_test.cc in the calling folder, registered with CTest.
function(tandrel_test_suite name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE tandrel_flags tandrel_test_support ${ARG_DEPS}
    GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # gtest_discover_tests flattens PROPERTIES, so a list of labels would keep
  # only its first entry; one label "suite,extra,..." survives, and ctest's
  # -L/-LE regular expressions match its parts.
  set(labels ${name} ${ARG_LABELS})
  string(REPLACE ";" "," labels "${labels}")
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "TANDREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};TANDREL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
