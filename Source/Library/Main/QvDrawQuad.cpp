// QvDrawQuad: the vertex layouts, the quads of images and rectangles, and the 2D camera.
//
// Positions are computed in double from the float corners and rounded once when stored, so a
// piece edge shared by two pieces, or by the clip box, lands on the same float from either side.
// Pixel centres lie at integer positions: the quad of pixels x1..x2 - 1 runs from x1 - 0.5 to
// x2 - 0.5, which is also where the draw area's clip box lies.
#include "QvDrawBase.h"

#include <climits>
#include <cmath>

//------------------------------------------------------------------------------------------------
// Tables
//------------------------------------------------------------------------------------------------

static_assert(sizeof(VERTEX_2D) == 28, "the untextured 2D vertex is 28 bytes");
// Position, depth and w take 16 bytes, the colour 4 and two coordinate pairs 16, which makes 36.
// The layout has to follow the FVF flags in VertexFormats field by field, so a new or padded
// member breaks the reading of the vertices, not just this check.
static_assert(sizeof(VERTEX_2D_TEX) == 36, "the textured 2D vertex is 36 bytes");
static_assert(sizeof(VERTEX_2D_BLEND) == 48, "the blend 2D vertex is 48 bytes");
static_assert(sizeof(VERTEX_3D) == 16, "the untextured 3D vertex is 16 bytes");
static_assert(sizeof(VERTEX_3D_TEX) == 24, "the textured 3D vertex is 24 bytes");

// Each row holds the FVF flags, the stride, the number of whole vertices that fit in
// QV_BATCH_BYTES (the division drops the rest) and 0 for already transformed XYZRHW positions or 1
// for XYZ ones. A change to a vertex struct needs the matching change of flags here.
const VERTEX_FORMAT_INFO VertexFormats[VERTEX_FORMAT_COUNT] = {
    {QV_D3DFVF_XYZRHW | QV_D3DFVF_DIFFUSE | QV_D3DFVF_TEX1, (int)sizeof(VERTEX_2D),
     QV_BATCH_BYTES / (int)sizeof(VERTEX_2D), 0},
    {QV_D3DFVF_XYZRHW | QV_D3DFVF_DIFFUSE | QV_D3DFVF_TEX2, (int)sizeof(VERTEX_2D_TEX),
     QV_BATCH_BYTES / (int)sizeof(VERTEX_2D_TEX), 0},
    {QV_D3DFVF_XYZRHW | QV_D3DFVF_DIFFUSE | QV_D3DFVF_SPECULAR | QV_D3DFVF_TEX3, (int)sizeof(VERTEX_2D_BLEND),
     QV_BATCH_BYTES / (int)sizeof(VERTEX_2D_BLEND), 0},
    {QV_D3DFVF_XYZ | QV_D3DFVF_DIFFUSE, (int)sizeof(VERTEX_3D), QV_BATCH_BYTES / (int)sizeof(VERTEX_3D), 1},
    {QV_D3DFVF_XYZ | QV_D3DFVF_DIFFUSE | QV_D3DFVF_TEX1, (int)sizeof(VERTEX_3D_TEX),
     QV_BATCH_BYTES / (int)sizeof(VERTEX_3D_TEX), 1},
};

// The corners of a quad in triangle-list order: LT, RT, LB and RB, LB, RT.
static const int TriangleCorners[6] = {0, 1, 2, 3, 2, 1};

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

// One axis of a quad: positions a (where the texture coordinate is ta) and b (tb).
struct AXIS_SPAN {
    // A may be greater than B: a mirrored image runs backwards along its axis. The ends are never
    // sorted, because each position has to stay paired with its own texture coordinate.
    double A, B, TA, TB;
};

// Cuts the span to [low, high] with the coordinates interpolated linearly: false when nothing
// of it is left.
static bool ClipSpan(AXIS_SPAN *span, double low, double high)
{
    // The tests and interpolations below read this copy, so moving A first does not disturb the
    // slope or the new B.
    const AXIS_SPAN s = *span;
    // A span without length has no slope; leaving here avoids the division by zero.
    if (s.A == s.B) return false;
    const double first = s.A < s.B ? s.A : s.B, last = s.A < s.B ? s.B : s.A;
    // Written as negated comparisons so that a NaN end is rejected too. A span that merely touches
    // the range at one edge also counts as outside.
    if (!(last > low) || !(first < high)) return false;
    const double slope = (s.TB - s.TA) / (s.B - s.A);
    // The limit itself is stored, not a computed position, so cut pieces end exactly on the clip
    // edge. For A = 0, B = 10, TA = 0, TB = 1 and low = 2.5 the slope is 0.1, giving A = 2.5 and
    // TA = 0.25. Both ends are tested against both limits because either may be the lower one.
    if (s.A < low) { span->A = low; span->TA = s.TA + (low - s.A) * slope; }
    if (s.A > high) { span->A = high; span->TA = s.TA + (high - s.A) * slope; }
    if (s.B < low) { span->B = low; span->TB = s.TA + (low - s.A) * slope; }
    if (s.B > high) { span->B = high; span->TB = s.TA + (high - s.A) * slope; }
    // Both ends meet when the range itself is empty (low equals high), which the earlier tests let
    // through for a span that crosses it.
    return span->A != span->B;
}

// Corner i takes its x from i % 2 and its y from i / 2, the order TriangleCorners indexes. For a
// mirrored span the "left" corners lie on the right.
static void SetQuad(QUAD_CORNERS *quad, const AXIS_SPAN &x, const AXIS_SPAN &y)
{
    const double xs[4] = {x.A, x.B, x.A, x.B}, us[4] = {x.TA, x.TB, x.TA, x.TB};
    const double ys[4] = {y.A, y.A, y.B, y.B}, vs[4] = {y.TA, y.TA, y.TB, y.TB};
    for (int i = 0; i < 4; i++) {
        quad->X[i] = (float)xs[i];
        quad->Y[i] = (float)ys[i];
        quad->U[i] = (float)us[i];
        quad->V[i] = (float)vs[i];
    }
}

// A pixel rectangle as a quad with texture coordinates 0.
static void SetRectQuad(QUAD_CORNERS *quad, const IMAGE_RECT &rect)
{
    SetQuad(quad, AXIS_SPAN{rect.Left - 0.5, rect.Right - 0.5, 0, 0},
            AXIS_SPAN{rect.Top - 0.5, rect.Bottom - 0.5, 0, 0});
}

// Callers add in 64 bits and saturate here, so extreme coordinates stop at the int limits instead
// of wrapping round to the other side.
static int ClampToInt(int64_t value) { return value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : (int)value; }

// A vertex-space coordinate rounded down to a pixel, kept within [low, high].
static int FloorWithin(double value, int low, int high)
{
    if (!(value >= low)) return low;     // also NaN
    // Both limits are tested before the cast, since converting a double outside the int range is
    // undefined; infinities end here as well.
    if (value > high) return high;
    return (int)std::floor(value);
}

static void MapCoords(const TEXCOORD_MAP *map, float x, float y, float *u, float *v)
{
    // A null map means the stage has no position-based texture; its coordinates are still written,
    // as 0, so no vertex field is left unset.
    if (map == nullptr) {
        *u = *v = 0.0f;
        return;
    }
    *u = (float)((double)x * map->ScaleX + map->OffsetX);
    *v = (float)((double)y * map->ScaleY + map->OffsetY);
}

//------------------------------------------------------------------------------------------------
// Functions: image quads
//------------------------------------------------------------------------------------------------

void PlaceImage(int x1, int y1, int x2, int y2, int width, int height, IMAGE_PLACEMENT *placement)
{
    // x2 below x1 (or y2 below y1) is kept as given and mirrors the image, as MakePieceQuad then
    // gets a negative scale. Pixels 100 to 164 become 99.5 to 163.5.
    placement->X1 = (float)((double)x1 - 0.5);
    placement->Y1 = (float)((double)y1 - 0.5);
    placement->X2 = (float)((double)x2 - 0.5);
    placement->Y2 = (float)((double)y2 - 0.5);
    // This is the size of the image in its own pixels, not the drawn size; MakePieceQuad divides
    // the drawn extent by it.
    placement->Width = width;
    placement->Height = height;
}

// Places the whole image so that the wanted part lands at x, y, and hands back the part's visible
// rectangle as the clip for MakePieceQuad. Returns 0 when something is visible, 1 when the area
// cuts everything away, and -1 for an empty part, with both outputs untouched.
int PlaceImagePart(int x, int y, int srcX, int srcY, int width, int height, int imageWidth,
                   int imageHeight, int mirror, const IMAGE_RECT *area, IMAGE_PLACEMENT *placement,
                   IMAGE_RECT *clip)
{
    if (width <= 0 || height <= 0) return -1;
    const int top = ClampToInt((int64_t)y - srcY);
    if (mirror) {
        // The mirrored image lies so that the part shows, mirrored, over the same pixels.
        const int left = ClampToInt((int64_t)x + srcX + width - imageWidth);
        // The right end goes in as x1, so the image runs backwards. With x = 100, srcX = 8, width
        // = 32 and imageWidth = 64, left is 76 and the image runs from 140 down to 76: source
        // column edge 8 falls on 132 and edge 40 on 100, just the pixels of the part.
        PlaceImage(ClampToInt((int64_t)left + imageWidth), top, left, ClampToInt((int64_t)top + imageHeight),
                   imageWidth, imageHeight, placement);
    } else {
        const int left = ClampToInt((int64_t)x - srcX);
        PlaceImage(left, top, ClampToInt((int64_t)left + imageWidth), ClampToInt((int64_t)top + imageHeight),
                   imageWidth, imageHeight, placement);
    }
    const IMAGE_RECT part = {x, y, ClampToInt((int64_t)x + width), ClampToInt((int64_t)y + height)};
    return IntersectDrawRect(&part, area, clip) == 0 ? 1 : 0;
}

// Scales a piece, given in image pixels, into the placement and cuts it to the clip rectangle.
// Returns 0, leaving the quad unwritten, when a size is not positive or nothing stays visible.
int MakePieceQuad(const IMAGE_PIECE *piece, const IMAGE_PLACEMENT *placement, const IMAGE_RECT *clip,
                  QUAD_CORNERS *quad)
{
    if (piece->Width <= 0 || piece->Height <= 0 || placement->Width <= 0 || placement->Height <= 0) return 0;
    // An image 64 wide placed from 99.5 to 227.5 has a scale of 2, so a piece with X = 32 starts
    // at 163.5. Mirrored placements give a negative scale.
    const double scaleX = ((double)placement->X2 - placement->X1) / placement->Width;
    const double scaleY = ((double)placement->Y2 - placement->Y1) / placement->Height;
    // The far edge is computed from X + Width rather than from the near edge plus a scaled width:
    // the next piece's X is that same number, so both get an identical position and no seam opens.
    AXIS_SPAN x = {placement->X1 + piece->X * scaleX, placement->X1 + ((double)piece->X + piece->Width) * scaleX,
                   piece->U1, piece->U2};
    AXIS_SPAN y = {placement->Y1 + piece->Y * scaleY, placement->Y1 + ((double)piece->Y + piece->Height) * scaleY,
                   piece->V1, piece->V2};
    if (!ClipSpan(&x, clip->Left - 0.5, clip->Right - 0.5)) return 0;
    if (!ClipSpan(&y, clip->Top - 0.5, clip->Bottom - 0.5)) return 0;
    SetQuad(quad, x, y);
    return 1;
}

// Spreads the piece over an arbitrary four-cornered shape by bilinear interpolation of the
// corners. Unlike MakePieceQuad it does no clipping, so positions may lie outside the draw area.
int MakePieceFreeQuad(const IMAGE_PIECE *piece, int imageWidth, int imageHeight,
                      const float corners[4][2], QUAD_CORNERS *quad)
{
    if (piece->Width <= 0 || piece->Height <= 0 || imageWidth <= 0 || imageHeight <= 0) return 0;
    const double s[2] = {(double)piece->X / imageWidth, ((double)piece->X + piece->Width) / imageWidth};
    const double t[2] = {(double)piece->Y / imageHeight, ((double)piece->Y + piece->Height) / imageHeight};
    for (int i = 0; i < 4; i++) {
        // The quad is filled in LT, RT, LB, RB order while the caller's corners go round the
        // shape, hence the swapped last two weights. The weights add up to 1: a = 0.5 and b = 0
        // gives 0.5, 0.5, 0, 0, the middle of the top edge.
        const double a = s[i % 2], b = t[i / 2];
        // corners: LT, RT, RB, LB.
        const double weights[4] = {(1 - a) * (1 - b), a * (1 - b), a * b, (1 - a) * b};
        double px = 0.0, py = 0.0;
        for (int c = 0; c < 4; c++) {
            px += weights[c] * corners[c][0];
            py += weights[c] * corners[c][1];
        }
        quad->X[i] = (float)px;
        quad->Y[i] = (float)py;
        quad->U[i] = i % 2 == 0 ? piece->U1 : piece->U2;
        quad->V[i] = i / 2 == 0 ? piece->V1 : piece->V2;
    }
    return 1;
}

//------------------------------------------------------------------------------------------------
// Functions: rectangles
//------------------------------------------------------------------------------------------------

int MakeRectangleQuads(int x1, int y1, int x2, int y2, int fill, const IMAGE_RECT *area,
                       QUAD_CORNERS quads[4])
{
    // The corners may come in either order; after sorting, right and bottom are exclusive.
    const int left = x1 < x2 ? x1 : x2, right = x1 < x2 ? x2 : x1;
    const int top = y1 < y2 ? y1 : y2, bottom = y1 < y2 ? y2 : y1;
    if (left == right || top == bottom) return 0;
    IMAGE_RECT sides[4];
    int count = 0;
    if (fill) {
        sides[count++] = IMAGE_RECT{left, top, right, bottom};
    } else {
        // Sides that would cover a pixel twice are left out: under blending it would show.
        const int64_t width = (int64_t)right - left, height = (int64_t)bottom - top;
        // The top and bottom rows take the full width and so own the corner pixels. An outline 1
        // wide and 5 high becomes a top pixel, a bottom pixel and a left side of 3, with no right
        // side.
        sides[count++] = IMAGE_RECT{left, top, right, top + 1};
        if (height >= 2) sides[count++] = IMAGE_RECT{left, bottom - 1, right, bottom};
        // At height 2 the two rows already cover everything, and the sides between them would be
        // empty.
        if (height > 2) {
            sides[count++] = IMAGE_RECT{left, top + 1, left + 1, bottom - 1};
            if (width >= 2) sides[count++] = IMAGE_RECT{right - 1, top + 1, right, bottom - 1};
        }
    }
    int made = 0;
    for (int i = 0; i < count; i++) {
        IMAGE_RECT visible;
        // Sides outside the area are skipped and the rest packed to the front, so only the first
        // `made` entries of quads are valid, and that may be none.
        if (IntersectDrawRect(&sides[i], area, &visible) == 0) SetRectQuad(&quads[made++], visible);
    }
    return made;
}

// Red, green and blue come from the screen colour scaled by the settings, while alpha is the top
// byte of GetVertexColour, so rectangles fade by the same alpha as that colour.
uint32_t RectangleVertexColour(const COLOR_FORMAT *screen, uint32_t colour, const DRAW_SETTINGS *settings)
{
    int red, green, blue;
    UnpackScreenColour(screen, colour, &red, &green, &blue);
    // Integer division rounds down: 200 with a scale of 128 gives 100, and 255 leaves the value
    // alone. Nothing is clamped or masked before the shifts, so the scales must stay within 0..255
    // or one channel spills into the next.
    red = red * settings->ScaleRed / 255;
    green = green * settings->ScaleGreen / 255;
    blue = blue * settings->ScaleBlue / 255;
    return (GetVertexColour(settings) & 0xFF000000u) | (uint32_t)red << 16 | (uint32_t)green << 8 |
           (uint32_t)blue;
}

//------------------------------------------------------------------------------------------------
// Functions: vertices
//------------------------------------------------------------------------------------------------

void MakeWorkTextureMap(int width, int height, TEXCOORD_MAP *map)
{
    // Maps a pixel centre to its texel centre, (x + 0.5) / width. At width 640 a quad edge at -0.5
    // gives 0 and one at 639.5 gives 1. A size of 0 gives an all-zero map instead of a division by
    // zero.
    map->ScaleX = width > 0 ? 1.0f / (float)width : 0.0f;
    map->OffsetX = width > 0 ? 0.5f / (float)width : 0.0f;
    map->ScaleY = height > 0 ? 1.0f / (float)height : 0.0f;
    map->OffsetY = height > 0 ? 0.5f / (float)height : 0.0f;
}

// Expands the four corners to two triangles. The 1.0 is the reciprocal w of a position that is
// already in screen space.
void WriteQuad2D(const QUAD_CORNERS *quad, uint32_t colour, float depth, VERTEX_2D out[6])
{
    for (int i = 0; i < 6; i++) {
        const int c = TriangleCorners[i];
        out[i] = VERTEX_2D{quad->X[c], quad->Y[c], depth, 1.0f, colour, quad->U[c], quad->V[c]};
    }
}

void WriteQuad2DTex(const QUAD_CORNERS *quad, uint32_t colour, float depth, const TEXCOORD_MAP *second,
                    VERTEX_2D_TEX out[6])
{
    for (int i = 0; i < 6; i++) {
        const int c = TriangleCorners[i];
        VERTEX_2D_TEX &v = out[i];
        v = VERTEX_2D_TEX{quad->X[c], quad->Y[c], depth, 1.0f, colour, quad->U[c], quad->V[c], 0.0f, 0.0f};
        // The second pair comes from the vertex position, not from the quad's own U and V, so that
        // texture stays fixed to the screen wherever the quad lies.
        MapCoords(second, v.X, v.Y, &v.U2, &v.V2);
    }
}

void WriteQuad2DBlend(const QUAD_CORNERS *quad, uint32_t colour, float depth, const TEXCOORD_MAP *second,
                      const TEXCOORD_MAP *third, VERTEX_2D_BLEND out[6])
{
    for (int i = 0; i < 6; i++) {
        const int c = TriangleCorners[i];
        VERTEX_2D_BLEND &v = out[i];
        v = VERTEX_2D_BLEND{quad->X[c], quad->Y[c], depth, 1.0f, colour, 0xFFFFFFFFu,
                            quad->U[c], quad->V[c], 0.0f, 0.0f, 0.0f, 0.0f};
        MapCoords(second, v.X, v.Y, &v.U2, &v.V2);
        MapCoords(third, v.X, v.Y, &v.U3, &v.V3);
    }
}

//------------------------------------------------------------------------------------------------
// Functions: subtraction
//------------------------------------------------------------------------------------------------

int TouchedRectOfQuads(const QUAD_CORNERS *quads, int count, const IMAGE_RECT *area, IMAGE_RECT *out)
{
    if (count <= 0) return -1;
    // Starting from infinities lets the first corner replace them, and fmin and fmax pass over NaN
    // corners.
    double minX = HUGE_VAL, minY = HUGE_VAL, maxX = -HUGE_VAL, maxY = -HUGE_VAL;
    for (int q = 0; q < count; q++) {
        for (int i = 0; i < 4; i++) {
            minX = std::fmin(minX, quads[q].X[i]);
            maxX = std::fmax(maxX, quads[q].X[i]);
            minY = std::fmin(minY, quads[q].Y[i]);
            maxY = std::fmax(maxY, quads[q].Y[i]);
        }
    }
    // Pixel centres lie at integers; a pixel more on each side costs nothing (the two white fills
    // cancel exactly where nothing was drawn).
    const IMAGE_RECT bounds = {FloorWithin(minX, area->Left, area->Right),
                               FloorWithin(minY, area->Top, area->Bottom),
                               FloorWithin(maxX + 1.0, area->Left, area->Right),
                               FloorWithin(maxY + 1.0, area->Top, area->Bottom)};
    // Right and bottom are exclusive, hence the 1.0 added to the maxima: corners from 99.5 to
    // 131.5 give 99 to 132.
    return IntersectDrawRect(&bounds, area, out);
}

//------------------------------------------------------------------------------------------------
// Functions: 2D transforms
//------------------------------------------------------------------------------------------------

int Make2DCamera(int width, int height, CAMERA_2D *camera)
{
    if (width < 1 || height < 1) return -1;
    // With this distance the plane z = 0 fills the field of view exactly.
    const double distance = height * 0.5 / std::tan(QV_CAMERA_2D_FOV * 0.5);
    // Eye and target share x and y, so the camera looks straight along +z at the centre of the
    // plane z = 0.
    camera->Position = VEC3F{(float)(width * 0.5), (float)(height * 0.5), (float)-distance};
    camera->Target = VEC3F{(float)(width * 0.5), (float)(height * 0.5), 0.0f};
    camera->Up = VEC3F{0.0f, 1.0f, 0.0f};
    camera->FieldOfView = QV_CAMERA_2D_FOV;
    camera->NearZ = (float)(distance * 0.1);
    camera->FarZ = (float)(distance + QV_CAMERA_2D_FAR_EXTRA);
    // Height over width, the inverse of the usual ratio: 640 x 480 gives 0.75.
    camera->Aspect = (float)((double)height / width);
    // A failure from here on leaves the camera partly filled, so it must not be used after -1.
    if (MatrixLookAt(&camera->View, &camera->Position, &camera->Target, &camera->Up) == -1) return -1;
    if (MatrixPerspectiveFov(&camera->Projection, camera->FieldOfView, camera->NearZ, camera->FarZ,
                             camera->Aspect) == -1) {
        return -1;
    }
    MatrixViewport(&camera->Viewport, (float)(width * 0.5), (float)(height * 0.5), (float)width, (float)height);
    return MatrixInverse(&camera->InverseViewport, &camera->Viewport);
}

int MakeAreaViewport(const IMAGE_RECT *area, MAT44F *viewport, MAT44F *inverse)
{
    // An empty area is refused before anything is written, as a viewport without extent has no
    // inverse.
    if (area->Right <= area->Left || area->Bottom <= area->Top) return -1;
    // Sums and differences are taken in double, where two large int edges cannot overflow. An area
    // from 100 to 740 gives centre 420 and width 640.
    MatrixViewport(viewport, (float)(((double)area->Left + area->Right) * 0.5),
                   (float)(((double)area->Top + area->Bottom) * 0.5), (float)((double)area->Right - area->Left),
                   (float)((double)area->Bottom - area->Top));
    return MatrixInverse(inverse, viewport);
}
