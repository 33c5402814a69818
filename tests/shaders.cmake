# Tests of the built-in shaders: the code tables and the token walk in both configurations; under
# Wine the expanded blocks, the set-up on a Direct3D 9 device the test makes, and the build step's
# tool itself on broken and good shader folders.
qv_add_test(ShaderTableTest portable/ShaderTableTest.cpp)

if(WIN32)
  qv_add_test(ShaderCodeTests windows/ShaderCodeTests.cpp)
  target_link_libraries(ShaderCodeTests PRIVATE QvaWriter QvTestSupport d3d9)
  target_compile_definitions(ShaderCodeTests PRIVATE QV_SHADER_FOLDER="${QV_MAIN}/Shaders")
  # It opens a window (for its device).
  set_tests_properties(ShaderCodeTests PROPERTIES RUN_SERIAL TRUE)

  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/run/ShaderAsmTool)
  add_test(NAME ShaderAsmTool
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/shaderasm_check.py
                   ${CMAKE_CURRENT_BINARY_DIR}/run/ShaderAsmTool $<TARGET_FILE:qvshaderasm>
                   ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(ShaderAsmTool PROPERTIES TIMEOUT 300)
endif()
