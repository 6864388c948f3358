/*
 * Computes the angle of a shake at progress t. The five swings in segments are laid end to end,
 * each getting a share of [0,1] in proportion to its weight. The position inside a swing is eased
 * by a cubic Bézier curve, and the angle is then interpolated between that swing's start and end.
 * cubicEasing inverts the curve's x coordinate by bisection and reads y at the parameter it finds.
 */
#include "ui/shakecurve.h"

#include <algorithm>
#include <iterator>

namespace norvane {

namespace {

double bezier(double a, double b, double m)
{
    // One coordinate of the curve with end points 0 and 1 at parameter m.
    return 3 * a * (1 - m) * (1 - m) * m + 3 * b * (1 - m) * m * m + m * m * m;
}

struct Segment
{
    double from, to;
    double x1, y1, x2, y2; // easing curve
    double weight;
};

constexpr double easeOut[4] = {0.0, 0.0, 0.58, 1.0};
constexpr double easeInOut[4] = {0.42, 0.0, 0.58, 1.0};

// Weights total 6.5, so the swings end at progress 1/6.5 ≈ 0.154, 0.385, 0.615, 0.846 and 1.
constexpr Segment segments[] = {
    {0.0, 0.2, easeOut[0], easeOut[1], easeOut[2], easeOut[3], 1.0},
    {0.2, -0.18, easeInOut[0], easeInOut[1], easeInOut[2], easeInOut[3], 1.5},
    {-0.18, 0.12, easeInOut[0], easeInOut[1], easeInOut[2], easeInOut[3], 1.5},
    {0.12, -0.07, easeInOut[0], easeInOut[1], easeInOut[2], easeInOut[3], 1.5},
    {-0.07, 0.0, easeOut[0], easeOut[1], easeOut[2], easeOut[3], 1.0},
};

} // namespace

double cubicEasing(double x1, double y1, double x2, double y2, double t)
{
    t = std::clamp(t, 0.0, 1.0);
    if (t == 0.0 || t == 1.0)
        return t;
    // x is increasing in the parameter for control points inside [0,1]: bisect for x = t.
    double low = 0.0, high = 1.0, m = t;
    // Forty halvings narrow the parameter to about 1e-12.
    for (int i = 0; i < 40; ++i) {
        m = (low + high) / 2;
        if (bezier(x1, x2, m) < t)
            low = m;
        else
            high = m;
    }
    return bezier(y1, y2, m);
}

double shakeAngle(double t)
{
    t = std::clamp(t, 0.0, 1.0);
    double total = 0;
    for (const Segment &s : segments)
        total += s.weight;
    double start = 0;
    for (const Segment &s : segments) {
        const double end = start + s.weight / total;
        // The last swing also takes any t that lies past its summed end because of rounding.
        if (t <= end || &s == &segments[std::size(segments) - 1]) {
            const double local = end > start ? (t - start) / (end - start) : 1.0;
            const double eased = cubicEasing(s.x1, s.y1, s.x2, s.y2, std::clamp(local, 0.0, 1.0));
            // At t = 0.5 the third swing gives local 0.5 and eased 0.5, so the angle is -0.18 +
            // 0.30 × 0.5 = -0.03.
            return s.from + (s.to - s.from) * eased;
        }
        start = end;
    }
    return 0.0;
}

} // namespace norvane
