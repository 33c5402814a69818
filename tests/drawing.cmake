# Drawing and presentation arithmetic, in both configurations; under Wine also the Direct3D values
# the platform-free units spell for themselves, checked against the platform's own header.
qv_add_test(DrawBaseTest portable/DrawBaseTest.cpp)
qv_add_test(PresentBaseTest portable/PresentBaseTest.cpp)
qv_add_test(MathTest portable/MathTest.cpp)
if(WIN32)
  qv_add_test(DrawConstantsTests windows/DrawConstantsTests.cpp)
endif()

# Drawing on the device: the blend modes against tests/draw_fixtures.py's arithmetic, placements
# against the pixel-centre rule, the batch and the state cache through a counting device. Then the
# same tests in a Wine prefix whose device has no pixel shaders, so that only the stage programs
# draw (tests/with_stage_programs).
if(WIN32)
  qv_add_test(DrawTests windows/DrawTests.cpp)
  target_link_libraries(DrawTests PRIVATE QvTestSupport)
  add_test(NAME DrawFixtures
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/draw_fixtures.py ${CMAKE_CURRENT_BINARY_DIR}/run/DrawTests
                   ${CMAKE_CURRENT_BINARY_DIR}/run/DrawTestsStagePrograms)
  set_tests_properties(DrawFixtures PROPERTIES FIXTURES_SETUP DrawFiles TIMEOUT 120)
  set(stage_directory ${CMAKE_CURRENT_BINARY_DIR}/run/DrawTestsStagePrograms)
  file(MAKE_DIRECTORY ${stage_directory})
  add_test(NAME DrawTestsStagePrograms
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/with_stage_programs ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:DrawTests>
           WORKING_DIRECTORY ${stage_directory})
  # They open the library's window (see the serial tests in CMakeLists.txt).
  set_tests_properties(DrawTests DrawTestsStagePrograms PROPERTIES FIXTURES_REQUIRED DrawFiles RUN_SERIAL TRUE
                                                                   TIMEOUT 300)
endif()
