# The sound output device: the level, range, piece and reverb arithmetic in both configurations;
# under Wine, playback recorded through ALSA's file sink on each back end (one process each, as the
# sink records one device per process) and checked by tests/sound_capture.py, and the device's
# start and stop with and without its service thread.
qv_add_test(SoundLevelTest portable/SoundLevelTest.cpp)

if(WIN32)
  qv_add_test(SoundDeviceTests windows/SoundDeviceTests.cpp)
  target_link_libraries(SoundDeviceTests PRIVATE QvTestSupport)
  # Run by the capture script, not on its own.
  set_tests_properties(SoundDeviceTests PROPERTIES DISABLED TRUE)
  foreach(backend xaudio2_8 xaudio2_7 directsound)
    set(directory ${CMAKE_CURRENT_BINARY_DIR}/run/SoundPlayback_${backend})
    file(MAKE_DIRECTORY ${directory})
    add_test(NAME SoundPlayback_${backend}
             COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/sound_capture.py ${backend} ${directory}
                     ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:SoundDeviceTests>)
    set_tests_properties(SoundPlayback_${backend} PROPERTIES TIMEOUT 300)
  endforeach()

  qv_add_test(SoundSystemTests windows/SoundSystemTests.cpp)
  target_link_libraries(SoundSystemTests PRIVATE QvTestSupport)
  set_tests_properties(SoundSystemTests PROPERTIES DISABLED TRUE)
  set(directory ${CMAKE_CURRENT_BINARY_DIR}/run/SoundSystem)
  file(MAKE_DIRECTORY ${directory})
  add_test(NAME SoundSystem
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/sound_capture.py xaudio2_8 ${directory}
                   ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:SoundSystemTests>)
  set_tests_properties(SoundSystem PROPERTIES TIMEOUT 300)
endif()
