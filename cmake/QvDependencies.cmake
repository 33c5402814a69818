# Finds the libraries QvLib links and lists their targets in QV_DEPENDENCY_TARGETS. Used by the
# build and, installed beside the package, by applications that find_package(QvLib).
include(CMakeFindDependencyMacro)
find_dependency(ZLIB)
find_dependency(PNG)
find_dependency(JPEG)
find_dependency(PkgConfig)
# Static archives: each library before the ones it uses.
pkg_check_modules(QV_XIPH REQUIRED IMPORTED_TARGET vorbisfile vorbis theoradec ogg)
set(QV_DEPENDENCY_TARGETS PNG::PNG JPEG::JPEG PkgConfig::QV_XIPH ZLIB::ZLIB)
