// Model record 0, the plain pair: the position through the world (c94-c97), view (c6-c9) and
// projection (c2-c5) matrices, each stored transposed, and the vertex's diffuse colour passed on.
vs_2_0
dcl_position v0
dcl_color v1
m4x4 r0, v0, c94
m4x4 r1, r0, c6
m4x4 oPos, r1, c2
mov oD0, v1
