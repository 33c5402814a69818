# The host configuration: the platform-free units, built natively with AddressSanitizer and UBSan,
# their tests, and the libFuzzer targets when the compiler is clang.
set(QV_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${QV_SANITIZE})
add_link_options(${QV_SANITIZE})

add_library(QvLib STATIC ${QV_PORTABLE_SOURCES} ${QV_HOST_SOURCES})
target_link_libraries(QvLib PRIVATE QvFlags)
# Coverage for the fuzzers' guidance; the tests link the same library without the fuzzer's main.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(QvLib PRIVATE -fsanitize=fuzzer-no-link)
endif()
target_include_directories(QvLib PUBLIC ${QV_MAIN})
# The image decoders' libraries, the system's own builds of the same versions.
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
target_link_libraries(QvLib PUBLIC PNG::PNG JPEG::JPEG ZLIB::ZLIB)

if(QV_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_subdirectory(fuzz)
endif()
# The archive tool, built natively.
add_subdirectory(Source/Tools/QvaPack)
