# Image loading: the decoder chain, PNG and JPEG, post-processing and the alpha companions in both
# configurations; the DIB conversions, the GDI path and Japanese file names under Wine.
#
# The image files and the pixels they must decode to are written before the tests run by
# image_load_fixtures.py into each test's working directory ("images"): PNG files from known
# pixels, JPEG and BMP files with PIL's decode of them as the expected pixels.
qv_add_test(ImageLoadTest portable/ImageLoadTest.cpp)
set(image_load_directories ${CMAKE_CURRENT_BINARY_DIR}/run/ImageLoadTest)

if(WIN32)
  qv_add_test(ImageLoadTests windows/ImageLoadTests.cpp)
  target_link_libraries(ImageLoadTests PRIVATE QvTestSupport)
  list(APPEND image_load_directories ${CMAKE_CURRENT_BINARY_DIR}/run/ImageLoadTests)
endif()

add_test(NAME ImageLoadFixtures
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/image_load_fixtures.py ${image_load_directories})
set_tests_properties(ImageLoadFixtures PROPERTIES FIXTURES_SETUP ImageFiles TIMEOUT 120)
set_tests_properties(ImageLoadTest PROPERTIES FIXTURES_REQUIRED ImageFiles)
if(WIN32)
  set_tests_properties(ImageLoadTests PROPERTIES FIXTURES_REQUIRED ImageFiles)
endif()
