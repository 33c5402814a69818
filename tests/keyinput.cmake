# Key input: the character buffer and the editing rules, in both configurations.
qv_add_test(InputStringTest portable/InputStringTest.cpp)

# Under Wine: handles, keys typed through the system, the text and the input method's composition
# and candidate window read back from the screen, with the input method played by stand-ins in the
# library's Imm32 table. It opens the library's window (see the serial tests in CMakeLists.txt).
if(WIN32)
  qv_add_test(KeyInputTests windows/KeyInputTests.cpp)
  target_link_libraries(KeyInputTests PRIVATE QvTestSupport)
  set_tests_properties(KeyInputTests PROPERTIES RUN_SERIAL TRUE)
endif()
