# Sound handles and playback: the stream ring against a model player in both configurations.
qv_add_test(SoundStreamTest portable/SoundStreamTest.cpp)

# Under Wine, one process per output, each in a directory of its own whose OUT.wav records what
# the library plays (ALSA's default device pointed at a file through the test's HOME).
if(WIN32)
  add_executable(SoundTests windows/SoundTests.cpp)
  target_link_libraries(SoundTests PRIVATE QvLib QvFlags QvTestMain QvTestSupport QvaWriter)
  foreach(output directsound xaudio2)
    set(directory ${CMAKE_CURRENT_BINARY_DIR}/run/Sound_${output})
    file(MAKE_DIRECTORY ${directory})
    add_test(NAME Sound_${output} COMMAND SoundTests WORKING_DIRECTORY ${directory})
    set(environment QV_SOUND_OUTPUT=${output})
    if(output STREQUAL directsound)
      list(APPEND environment "WINEDLLOVERRIDES=xaudio2_8=d\\;xaudio2_7=d")
    endif()
    # They open the library's window (see the serial tests in CMakeLists.txt).
    set_tests_properties(Sound_${output} PROPERTIES ENVIRONMENT "${environment}" RUN_SERIAL TRUE TIMEOUT 600)
  endforeach()
endif()
