# The built-in shaders (docs/SHADERS.md): every file under Source/Library/Main/Shaders is assembled,
# checked, packed and compressed by one run of qvshaderasm into QV_SHADER_BLOCKS_SOURCE, a source
# of the library. A cross build runs the tool under CMAKE_CROSSCOMPILING_EMULATOR (tools/wine-run),
# which CMake puts in front of a command naming an executable target. Adding a shader is adding a
# file: the glob is checked again at every build.
set(QV_SHADER_FOLDER ${QV_MAIN}/Shaders)
file(GLOB_RECURSE QV_SHADER_FILES CONFIGURE_DEPENDS ${QV_SHADER_FOLDER}/*)
set(QV_SHADER_BLOCKS_SOURCE ${CMAKE_BINARY_DIR}/Generated/QvShaderBlocks.cpp)
set(QV_SHADER_LISTING ${CMAKE_BINARY_DIR}/Generated/QvShaderBlocks.txt)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/Generated)
add_custom_command(
  OUTPUT ${QV_SHADER_BLOCKS_SOURCE} ${QV_SHADER_LISTING}
  COMMAND qvshaderasm ${QV_SHADER_FOLDER} ${QV_SHADER_BLOCKS_SOURCE} ${QV_SHADER_LISTING}
  DEPENDS qvshaderasm ${QV_SHADER_FILES}
  COMMENT "Assembling the built-in shaders"
  VERBATIM)
