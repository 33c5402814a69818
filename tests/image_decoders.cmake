# The BMP, TGA, DDS and raw BGRA decoders and block decompression, in both configurations. Their
# fixtures (files written by PIL, ImageMagick or by hand, with the pixels PIL or ImageMagick read
# from them) are made by a script in the decoder test's working directory before it runs.
qv_add_test(ImageDecoderTest portable/ImageDecoderTest.cpp)

add_test(NAME ImageDecoderFixtures
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/image_decoder_fixtures.py
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/run/ImageDecoderTest)
set_tests_properties(ImageDecoderFixtures PROPERTIES FIXTURES_SETUP ImageDecoderFiles TIMEOUT 120)
set_tests_properties(ImageDecoderTest PROPERTIES FIXTURES_REQUIRED ImageDecoderFiles)
