// Model record 0, the plain pair: the interpolated diffuse colour.
ps_2_0
dcl v0
mov oC0, v0
