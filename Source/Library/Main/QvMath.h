// QvMath: the float matrices and vectors of the Direct3D convention that drawing needs so far.
//
// Owns VEC3F and MAT44F and the few operations the 2D camera and the draw-area transforms are
// made of: identity, product, inverse, the viewport, look-at and perspective matrices and the
// four-component transform. Row vectors are multiplied from the left (v' = v x M); matrices are
// row-major with the translation in the fourth row; view space is left-handed. Products are
// summed in double and rounded to float when stored. Platform-free; uses the C++ maths library.
#ifndef QV_MATH_H
#define QV_MATH_H

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

struct VEC3F {
    float x, y, z;
};

struct MAT44F {
    float m[4][4];
};

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

// Each returns 0 unless said otherwise; out may be one of the inputs.
int MatrixIdentity(MAT44F *out);
// out = a x b.
int MatrixMultiply(MAT44F *out, const MAT44F *a, const MAT44F *b);
// The inverse by cofactors over the determinant; -1 with out unchanged when the determinant lies
// strictly between -1e-7 and 1e-7.
int MatrixInverse(MAT44F *out, const MAT44F *in);
// Projected coordinates (-1..1, y up) to pixels around (centreX, centreY): m00 = width / 2,
// m11 = -height / 2, m22 = m33 = 1, m30 = centreX, m31 = centreY, the rest 0.
int MatrixViewport(MAT44F *out, float centreX, float centreY, float width, float height);
// The view from eye towards target: d = target - eye, r = up x d, u = d x r, all three
// normalised; rows (r.x, u.x, d.x, 0), (r.y, u.y, d.y, 0), (r.z, u.z, d.z, 0),
// (-(r . eye), -(u . eye), -(d . eye), 1). -1 (out unchanged) when d is zero or parallel to up.
int MatrixLookAt(MAT44F *out, const VEC3F *eye, const VEC3F *target, const VEC3F *up);
// With h = fov / 2, s = sin h, c = cos h: m00 = c / s x aspect, m11 = c / s,
// m22 = far / (far - near), m23 = 1, m32 = -near x far / (far - near), the rest 0. aspect is
// height over width. -1 (out unchanged) when |far - near| < 0.0001, |s| < 0.0001 or aspect < 0.
int MatrixPerspectiveFov(MAT44F *out, float fov, float nearZ, float farZ, float aspect);
// (x, y, z, w) x m, all four components.
void VecTransform4(float out[4], const float in[4], const MAT44F *m);

#endif
