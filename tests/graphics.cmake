# Graphic handles: the arithmetic of sizes, pieces, draw lists, copies and the staging cache in
# both configurations; under Wine the handles on a Direct3D 9 device, read back from the textures
# against PIL's decode of the files that tests/graphics_fixtures.py writes before the tests run.
qv_add_test(GraphicsBaseTest portable/GraphicsBaseTest.cpp)

if(WIN32)
  qv_add_test(GraphicsTests windows/GraphicsTests.cpp)
  target_link_libraries(GraphicsTests PRIVATE QvTestSupport)
  add_test(NAME GraphicsFixtures
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/graphics_fixtures.py
                   ${CMAKE_CURRENT_BINARY_DIR}/run/GraphicsTests)
  set_tests_properties(GraphicsFixtures PROPERTIES FIXTURES_SETUP GraphicsFiles TIMEOUT 120)
  # It opens the library's window (see the serial tests in CMakeLists.txt).
  set_tests_properties(GraphicsTests PROPERTIES FIXTURES_REQUIRED GraphicsFiles RUN_SERIAL TRUE TIMEOUT 600)
endif()
