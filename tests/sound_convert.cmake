# Sound conversion: the RIFF walk, the WAVE converter, the MP3 frame scan and output growth in both
# configurations; every converter (the compression manager's and vorbisfile's included) against
# ffmpeg's decode under Wine.
#
# The sound files and the PCM they must give are written before the tests run by
# sound_convert_fixtures.py into each test's working directory ("sounds").
qv_add_test(SoundConvertTest portable/SoundConvertTest.cpp)
set(sound_convert_directories ${CMAKE_CURRENT_BINARY_DIR}/run/SoundConvertTest)

if(WIN32)
  qv_add_test(SoundConvertTests windows/SoundConvertTests.cpp)
  target_link_libraries(SoundConvertTests PRIVATE QvaWriter QvTestSupport)
  list(APPEND sound_convert_directories ${CMAKE_CURRENT_BINARY_DIR}/run/SoundConvertTests)
endif()

add_test(NAME SoundConvertFixtures
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/sound_convert_fixtures.py ${sound_convert_directories})
set_tests_properties(SoundConvertFixtures PROPERTIES FIXTURES_SETUP SoundFiles TIMEOUT 120)
set_tests_properties(SoundConvertTest PROPERTIES FIXTURES_REQUIRED SoundFiles)
if(WIN32)
  set_tests_properties(SoundConvertTests PROPERTIES FIXTURES_REQUIRED SoundFiles)
endif()
