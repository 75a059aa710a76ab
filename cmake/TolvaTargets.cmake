# Project-wide warnings, sanitizers and the helpers every subsystem uses to declare its
# library and its tests.

add_library(tolva_options INTERFACE)
target_compile_options(tolva_options INTERFACE -Wall -Wextra -Werror)
target_include_directories(tolva_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(tolva_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  TOLVA_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  TOLVA_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  TOLVA_VERSION_PATCH=${PROJECT_VERSION_PATCH}
  TOLVA_VERSION_BUILD=${PROJECT_VERSION_TWEAK})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O2/-O3 reports impossible overlaps inside std::string's own inlined copies
  # (GCC bug 105329); the warning fires in library code, not on anything we write.
  target_compile_options(tolva_options INTERFACE -Wno-restrict)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # RapidJSON's member iterators define both == and != as members, which clang 14 in C++20
  # mode reports as ambiguous with the rewritten candidates; the warning is about the
  # library's header, not our code.
  target_compile_options(tolva_options INTERFACE -Wthread-safety -Wno-ambiguous-reversed-operator)
endif()

if(TOLVA_SANITIZE)
  string(REPLACE ";" "," _san "${TOLVA_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_san})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/ubsan_ignorelist.txt)
  endif()
  # g++ warns that TSan does not model std::atomic_thread_fence, which Boost.Asio's headers
  # use; the warning is about the library's code, and the races TSan checks are ours.
  if("thread" IN_LIST TOLVA_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()

# Fuzz builds instrument every library for coverage, not only the harnesses, so that the
# fuzzer can steer into the parsers it feeds.
if(TOLVA_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# tolva_add_library(<name> [DEPS <targets>...])
# One static library per subsystem folder: every *.cpp of the folder, plus the files of
# linux/ (and *_linux.cpp) on this platform.
function(tolva_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
                                   ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp)
  add_library(${name} STATIC ${_src})
  target_link_libraries(${name} PUBLIC tolva_options ${ARG_DEPS})
endfunction()

# tolva_add_tests(<name> [DEPS <targets>...])
# One GoogleTest program per test folder, every *_test.cpp in it.
function(tolva_add_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${name} ${_src})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TOLVA_BUILD_DIR=${PROJECT_BINARY_DIR}")
  # The folders are also compiled in, for tests run by hand outside ctest.
  target_compile_definitions(${name} PRIVATE TOLVA_TEST_BUILD_DIR="${PROJECT_BINARY_DIR}"
                                             TOLVA_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()
