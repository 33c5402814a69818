# Colour formats, memory images and the conversion engine, in both configurations.
qv_add_test(BaseImageTest portable/BaseImageTest.cpp)
qv_add_test(ImageConvertTest portable/ImageConvertTest.cpp)

# The YUV converters are checked against PIL's own YCbCr conversion: the script writes the frames
# and PIL's RGB into the conversion test's working directory before it runs.
add_test(NAME ImageConvertYuvReference
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/yuv_reference.py
                 ${CMAKE_CURRENT_BINARY_DIR}/run/ImageConvertTest)
set_tests_properties(ImageConvertYuvReference PROPERTIES FIXTURES_SETUP YuvFrames TIMEOUT 60)
set_tests_properties(ImageConvertTest PROPERTIES FIXTURES_REQUIRED YuvFrames)
