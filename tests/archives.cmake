# Tests of archives read as folders: over an in-memory plain table in both configurations, and
# under Wine over real files with the Win32 back end.
qv_add_test(ArchiveTest portable/ArchiveTest.cpp)
target_link_libraries(ArchiveTest PRIVATE QvaWriter)

if(WIN32)
  qv_add_test(ArchiveTests windows/ArchiveTests.cpp)
  target_link_libraries(ArchiveTests PRIVATE QvaWriter QvTestSupport)
endif()
