# Drawing and presentation arithmetic, in both configurations; under Wine also the Direct3D values
# the platform-free units spell for themselves, checked against the platform's own header.
qv_add_test(DrawBaseTest portable/DrawBaseTest.cpp)
qv_add_test(PresentBaseTest portable/PresentBaseTest.cpp)
qv_add_test(MathTest portable/MathTest.cpp)
if(WIN32)
  qv_add_test(DrawConstantsTests windows/DrawConstantsTests.cpp)
endif()
