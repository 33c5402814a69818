# Key input: the character buffer and the editing rules, in both configurations.
qv_add_test(InputStringTest portable/InputStringTest.cpp)
