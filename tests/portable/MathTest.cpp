// The matrices of the 2D camera: products and inverses of random matrices, the refused singular
// ones, and the look-at, perspective and viewport matrices against their definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "QvMath.h"

namespace {

// The engine is taken by reference, so each call goes on in the sequence and two calls give
// different matrices.
MAT44F RandomMatrix(std::mt19937 &random)
{
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    MAT44F m;
    for (auto &row : m.m) {
        for (float &v : row) v = u(random);
    }
    return m;
}

TEST(Matrix, InverseTimesMatrixIsIdentity)
{
    std::mt19937 random(1);
    for (int trial = 0; trial < 200; trial++) {
        const MAT44F m = RandomMatrix(random);
        MAT44F inv, product;
        // A refused matrix has no inverse to check, and inv would still be uninitialised.
        if (MatrixInverse(&inv, &m) == -1) continue;
        MatrixMultiply(&product, &m, &inv);
        double error = 0;
        for (int i = 0; i < 4; i++) {
            // Comparing i with j gives 1 on the diagonal and 0 elsewhere, the identity; the
            // largest deviation of the sixteen is kept.
            for (int j = 0; j < 4; j++) error = std::fmax(error, std::fabs(product.m[i][j] - (i == j)));
        }
        // Bounded by the condition of the matrix; random ones are rarely worse than this.
        EXPECT_LT(error, 1e-3) << trial;
    }
}

TEST(Matrix, SingularMatrixIsRefusedAndOutputKept)
{
    MAT44F m;
    MatrixIdentity(&m);
    // Row 2 becomes a copy of row 1, so the determinant is 0 and no inverse exists.
    m.m[2][0] = m.m[1][0];
    m.m[2][1] = m.m[1][1];
    m.m[2][2] = m.m[1][2];
    m.m[2][3] = m.m[1][3];
    MAT44F out;
    // A recognisable byte pattern, so that even a partly written result shows up in the comparison
    // below.
    memset(&out, 0x3C, sizeof(out));
    const MAT44F before = out;
    EXPECT_EQ(MatrixInverse(&out, &m), -1);
    EXPECT_EQ(memcmp(&out, &before, sizeof(out)), 0);
}

TEST(Matrix, MultiplyMayWriteOverItsInput)
{
    std::mt19937 random(2);
    MAT44F a = RandomMatrix(random);
    const MAT44F b = RandomMatrix(random);
    MAT44F separate;
    MatrixMultiply(&separate, &a, &b);
    // The output is the left factor here and the right factor further down. An entry stored too
    // early would be read again as input, so the bytes must equal those of the product written
    // elsewhere.
    MatrixMultiply(&a, &a, &b);
    EXPECT_EQ(memcmp(&a, &separate, sizeof(a)), 0);
    MAT44F c = b;
    MatrixMultiply(&c, &separate, &c);
    MAT44F check;
    MatrixMultiply(&check, &separate, &b);
    EXPECT_EQ(memcmp(&c, &check, sizeof(c)), 0);
}

TEST(Matrix, LookAtPerspectiveAndViewportFollowTheirDefinitions)
{
    const VEC3F eye = {1, 2, -10}, target = {1, 2, 0}, up = {0, 1, 0};
    MAT44F view;
    ASSERT_EQ(MatrixLookAt(&view, &eye, &target, &up), 0);
    const float point[4] = {3, 5, 4, 1};
    float out[4];
    // The eye is subtracted and the axes are unchanged: (3 - 1, 5 - 2, 4 + 10) gives (2, 3, 14).
    VecTransform4(out, point, &view);
    EXPECT_FLOAT_EQ(out[0], 2.0f);     // right is +x
    EXPECT_FLOAT_EQ(out[1], 3.0f);     // up is +y
    EXPECT_FLOAT_EQ(out[2], 14.0f);    // forward is +z
    const VEC3F along = {0, 0, 5};
    const VEC3F there = {0, 0, 9};
    // An up vector along the view direction leaves the sideways axis undefined, and in the next
    // check an eye on its target leaves no direction at all.
    EXPECT_EQ(MatrixLookAt(&view, &along, &there, &along), -1);
    EXPECT_EQ(MatrixLookAt(&view, &eye, &eye, &up), -1);

    MAT44F p;
    ASSERT_EQ(MatrixPerspectiveFov(&p, 1.0471976f, 10.0f, 1000.0f, 0.75f), 0);
    // The field of view is 60 degrees, so half of it is 30 and the cotangent about 1.732. The x
    // scale is that times 0.75, about 1.299.
    const double cot = 1.0 / std::tan(0.5235988);
    EXPECT_NEAR(p.m[0][0], cot * 0.75, 1e-5);
    EXPECT_NEAR(p.m[1][1], cot, 1e-5);
    EXPECT_NEAR(p.m[2][2], 1000.0 / 990.0, 1e-6);
    EXPECT_EQ(p.m[2][3], 1.0f);
    EXPECT_NEAR(p.m[3][2], -1000.0 / 990.0 * 10.0, 1e-5);
    EXPECT_EQ(p.m[3][3], 0.0f);
    // Depth runs 0 at near to 1 at far.
    for (float z : {10.0f, 1000.0f}) {
        const float in[4] = {0, 0, z, 1};
        // The matrix copies z into w, and the depth is only right after dividing by it: at z = 10
        // the two terms cancel to 0, at z = 1000 they leave 1000 / 1000.
        VecTransform4(out, in, &p);
        EXPECT_NEAR(out[2] / out[3], z == 10.0f ? 0.0f : 1.0f, 1e-6);
    }
    // Near and far almost coincide, and the depth scale divides by their distance. A zero angle,
    // tried next, has no finite cotangent.
    EXPECT_EQ(MatrixPerspectiveFov(&p, 1.0f, 5.0f, 5.00001f, 1.0f), -1);
    EXPECT_EQ(MatrixPerspectiveFov(&p, 0.0f, 1.0f, 10.0f, 1.0f), -1);

    MAT44F v;
    // The scale is half the size and the offset is the centre, so x from -1 to 1 covers 0 to 640.
    // The y scale is negative because screen rows grow downwards: y = 1 lands on row 0.
    MatrixViewport(&v, 320, 240, 640, 480);
    EXPECT_EQ(v.m[0][0], 320.0f);
    EXPECT_EQ(v.m[1][1], -240.0f);
    EXPECT_EQ(v.m[2][2], 1.0f);
    EXPECT_EQ(v.m[3][0], 320.0f);
    EXPECT_EQ(v.m[3][1], 240.0f);
    EXPECT_EQ(v.m[3][2], 0.0f);
    EXPECT_EQ(v.m[0][3], 0.0f);
}

}  // namespace
