// QvMath: the float matrices and vectors of the Direct3D convention that drawing needs so far.
//
// Every sum is taken in double so that a chain of products loses no more than the final rounding
// to float.
#include "QvMath.h"

#include <cmath>
#include <cstring>

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

struct VEC3D {
    double x, y, z;
};

// Order matters, since swapping a and b negates the result: (1,0,0) and (0,1,0) give (0,0,1).
// MatrixLookAt depends on this for its handedness.
static VEC3D Cross(VEC3D a, VEC3D b)
{
    return VEC3D{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

static double Dot(VEC3D a, VEC3D b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// a / |a|; 0 when a is (nearly) zero.
static int Normalise(VEC3D *a)
{
    const double length = std::sqrt(Dot(*a, *a));
    // Written as a negated test so that a NaN length is refused too; the vector is left as it was.
    if (!(length > 1e-12)) return -1;
    a->x /= length;
    a->y /= length;
    a->z /= length;
    return 0;
}

static VEC3D ToDouble(const VEC3F *v) { return VEC3D{v->x, v->y, v->z}; }

// The 3 x 3 determinant of rows r0, r1, r2 of a, leaving out column skip.
static double Minor3(const double a[4][4], int r0, int r1, int r2, int skip)
{
    // c collects the three kept columns in ascending order, so skip = 1 gives 0, 2, 3. The signs
    // of the expansion along r0 below rely on that order.
    int c[3], n = 0;
    for (int j = 0; j < 4; j++) {
        if (j != skip) c[n++] = j;
    }
    return a[r0][c[0]] * (a[r1][c[1]] * a[r2][c[2]] - a[r1][c[2]] * a[r2][c[1]]) -
           a[r0][c[1]] * (a[r1][c[0]] * a[r2][c[2]] - a[r1][c[2]] * a[r2][c[0]]) +
           a[r0][c[2]] * (a[r1][c[0]] * a[r2][c[1]] - a[r1][c[1]] * a[r2][c[0]]);
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

int MatrixIdentity(MAT44F *out)
{
    memset(out, 0, sizeof(*out));
    for (int i = 0; i < 4; i++) out->m[i][i] = 1.0f;
    return 0;
}

int MatrixMultiply(MAT44F *out, const MAT44F *a, const MAT44F *b)
{
    // The product is built apart from out, because out may be a or b and their elements are read
    // until the last sum.
    MAT44F product;
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            double sum = 0.0;
            // The cast makes the multiplication itself run in double, where the product of two
            // floats is exact.
            for (int k = 0; k < 4; k++) sum += (double)a->m[i][k] * b->m[k][j];
            product.m[i][j] = (float)sum;
        }
    }
    *out = product;
    return 0;
}

int MatrixInverse(MAT44F *out, const MAT44F *in)
{
    double a[4][4];
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) a[i][j] = in->m[i][j];
    }
    // cofactor[i][j] of a; the inverse is the transposed cofactors over the determinant.
    double cofactor[4][4];
    for (int i = 0; i < 4; i++) {
        int rows[3], n = 0;
        for (int r = 0; r < 4; r++) {
            if (r != i) rows[n++] = r;
        }
        for (int j = 0; j < 4; j++) {
            const double minor = Minor3(a, rows[0], rows[1], rows[2], j);
            // Signs alternate like a chessboard: (0,0) keeps its minor, (0,1) negates it.
            cofactor[i][j] = (i + j) % 2 == 0 ? minor : -minor;
        }
    }
    double determinant = 0.0;
    // Expansion along row 0 reuses the cofactors already computed.
    for (int j = 0; j < 4; j++) determinant += a[0][j] * cofactor[0][j];
    // The limit is absolute: a uniform scaling by 0.004 has determinant 6.4e-8 and is refused.
    if (determinant > -1e-7 && determinant < 1e-7) return -1;
    for (int i = 0; i < 4; i++) {
        // The swapped indices of cofactor do the transposing.
        for (int j = 0; j < 4; j++) out->m[i][j] = (float)(cofactor[j][i] / determinant);
    }
    return 0;
}

int MatrixViewport(MAT44F *out, float centreX, float centreY, float width, float height)
{
    memset(out, 0, sizeof(*out));
    out->m[0][0] = width * 0.5f;
    // Negative because pixel y grows downwards: with height 480 and centreY 240, y = 1 lands on 0
    // and y = -1 on 480.
    out->m[1][1] = height * -0.5f;
    out->m[2][2] = 1.0f;
    out->m[3][3] = 1.0f;
    out->m[3][0] = centreX;
    out->m[3][1] = centreY;
    return 0;
}

int MatrixLookAt(MAT44F *out, const VEC3F *eye, const VEC3F *target, const VEC3F *up)
{
    const VEC3D e = ToDouble(eye), t = ToDouble(target);
    VEC3D d{t.x - e.x, t.y - e.y, t.z - e.z};
    VEC3D r = Cross(ToDouble(up), d);
    // Taken before normalising: for d = (0,0,10) and up = (0,1,0), r is (10,0,0) and u is
    // (0,100,0), so each needs its own division.
    VEC3D u = Cross(d, r);
    if (Normalise(&d) == -1 || Normalise(&r) == -1 || Normalise(&u) == -1) return -1;
    // The last row moves the eye to the origin of view space.
    const double rows[4][3] = {
        {r.x, u.x, d.x}, {r.y, u.y, d.y}, {r.z, u.z, d.z}, {-Dot(r, e), -Dot(u, e), -Dot(d, e)}};
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 3; j++) out->m[i][j] = (float)rows[i][j];
        out->m[i][3] = i == 3 ? 1.0f : 0.0f;
    }
    return 0;
}

int MatrixPerspectiveFov(MAT44F *out, float fov, float nearZ, float farZ, float aspect)
{
    // fov is in radians, as std::sin expects.
    const double half = fov * 0.5, s = std::sin(half), c = std::cos(half);
    const double range = (double)farZ - nearZ;
    // The negated aspect test also refuses NaN.
    if (std::fabs(range) < 0.0001 || std::fabs(s) < 0.0001 || !(aspect >= 0.0f)) return -1;
    memset(out, 0, sizeof(*out));
    out->m[0][0] = (float)(c / s * aspect);
    out->m[1][1] = (float)(c / s);
    out->m[2][2] = (float)(farZ / range);
    out->m[2][3] = 1.0f;
    // After division by w = z, depth runs from 0 at nearZ to 1 at farZ: for 1 and 101, m22 is 1.01
    // and m32 is -1.01, so z = 101 gives 101 / 101.
    out->m[3][2] = (float)(-(farZ / range) * nearZ);
    return 0;
}

void VecTransform4(float out[4], const float in[4], const MAT44F *m)
{
    // Held back until all four sums are done, since out may be in.
    double result[4];
    for (int j = 0; j < 4; j++) {
        double sum = 0.0;
        for (int k = 0; k < 4; k++) sum += (double)in[k] * m->m[k][j];
        result[j] = sum;
    }
    for (int j = 0; j < 4; j++) out[j] = (float)result[j];
}
