# Graphic handles: the arithmetic of sizes, pieces, draw lists, copies and the staging cache in
# both configurations.
qv_add_test(GraphicsBaseTest portable/GraphicsBaseTest.cpp)
