# Fonts: the glyph arithmetic in both configurations (against tests/glyph_reference.py's own
# reduction, dilation and encodings); under Wine the font handles and text drawn on the device,
# read back against GDI's own rasterising.
qv_add_test(GlyphTest portable/GlyphTest.cpp)

if(WIN32)
  qv_add_test(FontTests windows/FontTests.cpp)
  target_link_libraries(FontTests PRIVATE QvTestSupport)
  # It opens the library's window (see the serial tests in CMakeLists.txt).
  set_tests_properties(FontTests PROPERTIES RUN_SERIAL TRUE TIMEOUT 600)
endif()
