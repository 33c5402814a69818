# Tests of the QVA format and its writer, in both configurations.
qv_add_test(QvaFormatTest portable/QvaFormatTest.cpp)
target_link_libraries(QvaFormatTest PRIVATE QvaWriter)

# The tool as a user runs it (natively, or qvapack.exe under Wine), against this script's own
# reading and writing of the format and Python's code page codecs.
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/run/QvaPackTool)
add_test(NAME QvaPackTool
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/qvapack_check.py
                 ${CMAKE_CURRENT_BINARY_DIR}/run/QvaPackTool/work $<TARGET_FILE:qvapack>
                 ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(QvaPackTool PROPERTIES TIMEOUT 300)

