# Input: the platform-free tables in both configurations; under Wine the keyboard through
# SendInput on the DirectInput 7, DirectInput 8 and GetKeyboardState paths, pads and vibration
# through fake XInput functions and a fake DirectInput object, the mouse and the cursor.
qv_add_test(InputTablesTest portable/InputTablesTest.cpp)

if(WIN32)
  qv_add_test(InputTests windows/InputTests.cpp)
  target_link_libraries(InputTests PRIVATE QvTestSupport)
  # It opens the library's window (see the serial tests in CMakeLists.txt).
  set_tests_properties(InputTests PROPERTIES RUN_SERIAL TRUE TIMEOUT 600)
endif()
