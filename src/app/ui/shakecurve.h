#pragma once

// The wobble of a shaken view: the angle in radians at progress t (0 to 1) of the shake. Five
// swings of shrinking size (0 → 0.2 → -0.18 → 0.12 → -0.07 → 0), the first and last easing out, the
// middle ones easing in and out; the middle swings take one and a half times as long as the others.
namespace norvane {

[[nodiscard]] double shakeAngle(double t);

// A cubic Bézier easing curve from (0,0) to (1,1) with control points (x1,y1) and (x2,y2).
[[nodiscard]] double cubicEasing(double x1, double y1, double x2, double y2, double t);

} // namespace norvane
