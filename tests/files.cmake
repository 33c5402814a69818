# Tests of the file access layer: the platform-free part in both configurations, the Win32 back
# end and the file handles under Wine.
qv_add_test(FileTest portable/FileTest.cpp)

if(WIN32)
  qv_add_test(FileTests windows/FileTests.cpp)
  target_link_libraries(FileTests PRIVATE QvTestSupport)
endif()
