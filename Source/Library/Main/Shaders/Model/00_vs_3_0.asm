// Model record 0, the plain pair: the position through the world (c94-c97), view (c6-c9) and
// projection (c2-c5) matrices, each stored transposed, and the vertex's diffuse colour passed on.
vs_3_0
dcl_position v0
dcl_color v1
dcl_position o0
dcl_color o1
m4x4 r0, v0, c94
m4x4 r1, r0, c6
m4x4 o0, r1, c2
mov o1, v1
