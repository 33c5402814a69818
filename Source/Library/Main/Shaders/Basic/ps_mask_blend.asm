// The mask's copy-back: the colour of texture 0 (the screen as it was before the draw) with the
// alpha of texture 1 (the mask image), both at coordinate set 0, as the mask's stage program
// gives them. The alpha test then keeps or drops each pixel by the mask.
ps_2_0
dcl t0.xy
dcl_2d s0
dcl_2d s1
texld r0, t0, s0
texld r1, t0, s1
mov r0.w, r1.w
mov oC0, r0
