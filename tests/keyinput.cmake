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

# The test application as a user meets it: keys typed into its window, its first line read back
# from a screenshot and compared with the same text drawn by the font functions.
if(WIN32)
  add_executable(TypedTextReference WIN32 windows/TypedTextReference.cpp)
  target_link_libraries(TypedTextReference PRIVATE QvLib QvFlags)
  add_test(NAME QvTestAppTyping
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/app_typing.py ${CMAKE_CROSSCOMPILING_EMULATOR}
                   $<TARGET_FILE:QvTestApp> $<TARGET_FILE:TypedTextReference>
                   ${CMAKE_CURRENT_BINARY_DIR}/run/QvTestAppTyping)
  set_tests_properties(QvTestAppTyping PROPERTIES RUN_SERIAL TRUE TIMEOUT 180)
endif()
