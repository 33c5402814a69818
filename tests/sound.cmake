# Sound handles and playback: the stream ring against a model player in both configurations.
qv_add_test(SoundStreamTest portable/SoundStreamTest.cpp)
