# The Windows configuration: the library, its dependencies, the test application, the tests run
# under Wine, the benchmarks and the install package.

# Under Wine, through the wrapper that gives each test its prefix settings, locale and HOME.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tools/wine-run)
endif()

# SSE arithmetic: Direct3D 9 lowers the x87 precision to 24 bits when it creates its device.
target_compile_options(QvFlags INTERFACE -msse2 -mfpmath=sse)
target_compile_definitions(QvFlags INTERFACE _WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN
                                             NOMINMAX)

# --- Dependencies: installed, found the usual way ------------------------------------------------

# Where tools/bootstrap cross-built libpng, libjpeg, libogg, libvorbis and libtheora.
set(QV_DEPS_PREFIX "$ENV{QV_DEPS_PREFIX}" CACHE PATH "Prefix of the cross-built dependencies")
if(QV_DEPS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${QV_DEPS_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${QV_DEPS_PREFIX})
  set(ENV{PKG_CONFIG_LIBDIR} ${QV_DEPS_PREFIX}/lib/pkgconfig)
endif()
include(cmake/QvDependencies.cmake)
if(NOT QV_DEPENDENCY_TARGETS)
  message(FATAL_ERROR "QvLib's dependencies are missing: run tools/bootstrap, or set QV_DEPS_PREFIX")
endif()

# --- The library ---------------------------------------------------------------------------------

# The built-in shaders, assembled and packed into a generated source of the library.
include(cmake/QvShaders.cmake)

add_library(QvLib STATIC ${QV_PORTABLE_SOURCES} ${QV_WINDOWS_SOURCES} ${QV_SHADER_BLOCKS_SOURCE})
add_library(QvLib::QvLib ALIAS QvLib)
target_link_libraries(QvLib PRIVATE $<BUILD_INTERFACE:QvFlags>)
# dxguid: the class and interface ids of DirectDraw, Direct3D and DirectInput; dinput: only the
# standard device data formats (DirectInput itself comes through COM, so no DLL is imported).
target_link_libraries(QvLib PUBLIC ${QV_DEPENDENCY_TARGETS} user32 gdi32 shell32 kernel32 dxguid dinput)
target_include_directories(QvLib PUBLIC $<BUILD_INTERFACE:${QV_MAIN}> $<INSTALL_INTERFACE:include>)
# No MinGW runtime DLL is needed at run time.
target_link_options(QvLib INTERFACE -static)
set_target_properties(QvLib PROPERTIES PUBLIC_HEADER ${QV_MAIN}/QvLib.h)

add_executable(QvTestApp WIN32 app/QvTestApp.cpp)
target_link_libraries(QvTestApp PRIVATE QvLib QvFlags imm32)

# The archive tool, also for Windows, and the shader build step.
add_subdirectory(Source/Tools/QvaPack)
add_subdirectory(Source/Tools/ShaderAsm)

# --- Tests and benchmarks --------------------------------------------------------------------------

if(QV_TESTS)
  enable_testing()
  add_subdirectory(tests)
  add_subdirectory(bench)
endif()

# --- Install package ---------------------------------------------------------------------------------

include(CMakePackageConfigHelpers)
install(TARGETS QvLib EXPORT QvLibTargets ARCHIVE DESTINATION lib PUBLIC_HEADER DESTINATION include)
install(EXPORT QvLibTargets NAMESPACE QvLib:: DESTINATION lib/cmake/QvLib)
configure_package_config_file(cmake/QvLibConfig.cmake.in ${CMAKE_BINARY_DIR}/QvLibConfig.cmake
                              INSTALL_DESTINATION lib/cmake/QvLib)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QvLibConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QvLibConfig.cmake ${CMAKE_BINARY_DIR}/QvLibConfigVersion.cmake
              cmake/QvDependencies.cmake
        DESTINATION lib/cmake/QvLib)
