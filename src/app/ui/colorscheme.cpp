/*
 * Converts colours between sRGB and CIE L*a*b* so that a palette can give a colour of fixed hue
 * and chroma at any lightness, and builds a full scheme of role colours from one seed. fromColor
 * reads the seed's hue and chroma through labOf. tone() goes the other way: LCh to Lab to linear
 * RGB, a gamut check, and a bisection on chroma when the colour cannot be shown. fromSeed derives
 * six palettes from the seed's hue and takes one light or dark tone per role. The free helpers at
 * the end reuse the same conversions.
 */
#include "ui/colorscheme.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace norvane {

namespace {

// sRGB with the D65 white point, the usual companding curve and the CIE L*a*b* formulas.
constexpr double whiteX = 0.95047, whiteY = 1.0, whiteZ = 1.08883;

// Undoes the sRGB curve for one channel in 0..1, with a straight segment near black; 0.5 gives
// ((0.5 + 0.055) / 1.055)^2.4 ≈ 0.214.
double toLinear(double c)
{
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Inverse of toLinear: 0.214 comes back to about 0.5.
double fromLinear(double c)
{
    return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

// Cube root above e and a straight line below it, so the Lab curve stays finite in slope near
// black.
double labF(double t)
{
    constexpr double e = 216.0 / 24389.0, k = 24389.0 / 27.0;
    return t > e ? std::cbrt(t) : (k * t + 16.0) / 116.0;
}

// Inverse of labF; the branch is chosen on f cubed so that it matches the one labF took.
double labFInverse(double f)
{
    constexpr double e = 216.0 / 24389.0, k = 24389.0 / 27.0;
    const double f3 = f * f * f;
    return f3 > e ? f3 : (116.0 * f - 16.0) / k;
}

// L* runs from 0 to 100; a and b are signed and are 0 for greys.
struct Lab
{
    double l, a, b;
};

// Linearises the channels, maps them to XYZ, scales by the white point and applies labF; alpha is
// ignored. White gives x ≈ 0.95047, y = 1, z ≈ 1.08883, so every f is about 1 and the result is
// about L = 100, a = b = 0.
Lab labOf(const QColor &color)
{
    const double r = toLinear(color.redF()), g = toLinear(color.greenF()), b = toLinear(color.blueF());
    const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
    const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
    const double fx = labF(x / whiteX), fy = labF(y / whiteY), fz = labF(z / whiteZ);
    return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

// Linear sRGB of a Lab colour; components outside 0..1 mean "outside the sRGB gamut".
std::array<double, 3> linearRgbOf(const Lab &lab)
{
    // Reverses labOf step by step: L* gives fy, a and b shift fx and fz, and the second matrix
    // turns XYZ back into linear RGB.
    const double fy = (lab.l + 16.0) / 116.0;
    const double fx = fy + lab.a / 500.0;
    const double fz = fy - lab.b / 200.0;
    const double x = whiteX * labFInverse(fx), y = whiteY * labFInverse(fy), z = whiteZ * labFInverse(fz);
    return {3.2404542 * x - 1.5371385 * y - 0.4985314 * z, -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
            0.0556434 * x - 0.2040259 * y + 1.0572252 * z};
}

// A channel within 1e-4 of the 0..1 range still counts, so rounding in the round trip does not
// send a reachable colour into the chroma search.
bool inGamut(const std::array<double, 3> &rgb)
{
    constexpr double slack = 1e-4;
    return std::ranges::all_of(rgb, [](double c) { return c >= -slack && c <= 1.0 + slack; });
}

// Clamps before and after companding, so channels let through by the slack still give valid
// colours.
QColor colorOf(const std::array<double, 3> &rgb)
{
    const auto channel = [](double c) { return std::clamp(fromLinear(std::clamp(c, 0.0, 1.0)), 0.0, 1.0); };
    return QColor::fromRgbF(float(channel(rgb[0])), float(channel(rgb[1])), float(channel(rgb[2])));
}

// Polar to Cartesian: a hue of 90 degrees puts all the chroma in b, with a = 0.
Lab labFromLch(double l, double chroma, double hueDegrees)
{
    const double h = hueDegrees * std::numbers::pi / 180.0;
    return {l, chroma * std::cos(h), chroma * std::sin(h)};
}

// WCAG luminance on linear channels: 0 for black, 1 for white.
double relativeLuminance(const QColor &c)
{
    return 0.2126 * toLinear(c.redF()) + 0.7152 * toLinear(c.greenF()) + 0.0722 * toLinear(c.blueF());
}

} // namespace

// The double fmod wraps any angle into 0..360: -30 gives 330, and 390 gives 30. A negative chroma
// becomes 0.
TonalPalette::TonalPalette(double hueDegrees, double chroma)
    : m_hue(std::fmod(std::fmod(hueDegrees, 360.0) + 360.0, 360.0))
    , m_chroma(std::max(0.0, chroma))
{
}

// Chroma is the distance from the grey axis in the a-b plane. A grey seed gives chroma 0, with the
// hue atan2(0, 0) = 0.
TonalPalette TonalPalette::fromColor(const QColor &color)
{
    const Lab lab = labOf(color);
    return TonalPalette(hueOf(color), std::hypot(lab.a, lab.b));
}

QColor TonalPalette::tone(double lightness) const
{
    const double l = std::clamp(lightness, 0.0, 100.0);
    auto rgb = linearRgbOf(labFromLch(l, m_chroma, m_hue));
    if (inGamut(rgb))
        return colorOf(rgb);
    // Keep hue and lightness; find the largest chroma that sRGB can show.
    double low = 0.0, high = m_chroma;
    // Thirty halvings shrink the interval to chroma / 2^30. low only moves to a chroma that passed
    // the check, so the result is in gamut, or grey at zero chroma.
    for (int i = 0; i < 30; ++i) {
        const double mid = (low + high) / 2.0;
        if (inGamut(linearRgbOf(labFromLch(l, mid, m_hue))))
            low = mid;
        else
            high = mid;
    }
    return colorOf(linearRgbOf(labFromLch(l, low, m_hue)));
}

ColorScheme ColorScheme::fromSeed(const QColor &seed, bool dark)
{
    const TonalPalette source = TonalPalette::fromColor(seed);
    const double hue = source.hue();
    // The primary palette keeps the seed's colourfulness (but never goes dull); the others are
    // quieter relatives, the tertiary one turned a third of the way round the colour wheel.
    const TonalPalette p(hue, std::max(source.chroma(), 48.0));
    const TonalPalette s(hue, 16.0);
    const TonalPalette t(hue + 60.0, 24.0);
    // The neutral palettes keep the seed's hue at low chroma, so surfaces and outlines are faintly
    // tinted rather than pure grey.
    const TonalPalette n(hue, 4.0);
    const TonalPalette nv(hue, 8.0);
    const TonalPalette e(25.0, 84.0); // a red that reads as "error" next to any seed

    ColorScheme c;
    using R = ColorRole;
    // Picks the light or the dark tone of a role. For example, primary is tone 40 of p in the
    // light scheme and tone 80 in the dark one.
    const auto set = [&c](R role, const TonalPalette &palette, double light, double darkTone, bool isDark) {
        c[role] = palette.tone(isDark ? darkTone : light);
    };
    set(R::primary, p, 40, 80, dark);
    set(R::onPrimary, p, 100, 20, dark);
    set(R::primaryContainer, p, 90, 30, dark);
    set(R::onPrimaryContainer, p, 10, 90, dark);
    set(R::secondary, s, 40, 80, dark);
    set(R::onSecondary, s, 100, 20, dark);
    set(R::secondaryContainer, s, 90, 30, dark);
    set(R::onSecondaryContainer, s, 10, 90, dark);
    set(R::tertiary, t, 40, 80, dark);
    set(R::onTertiary, t, 100, 20, dark);
    set(R::tertiaryContainer, t, 90, 30, dark);
    set(R::onTertiaryContainer, t, 10, 90, dark);
    set(R::error, e, 40, 80, dark);
    set(R::onError, e, 100, 20, dark);
    set(R::errorContainer, e, 90, 30, dark);
    set(R::onErrorContainer, e, 10, 90, dark);
    set(R::surface, n, 98, 6, dark);
    set(R::onSurface, n, 10, 90, dark);
    set(R::surfaceVariant, nv, 90, 30, dark);
    set(R::onSurfaceVariant, nv, 30, 80, dark);
    set(R::surfaceContainerLowest, n, 100, 4, dark);
    set(R::surfaceContainerLow, n, 96, 10, dark);
    set(R::surfaceContainer, n, 94, 12, dark);
    set(R::surfaceContainerHigh, n, 92, 17, dark);
    set(R::surfaceContainerHighest, n, 90, 22, dark);
    set(R::outline, nv, 50, 60, dark);
    set(R::outlineVariant, nv, 80, 30, dark);
    set(R::inverseSurface, n, 20, 90, dark);
    set(R::onInverseSurface, n, 95, 20, dark);
    set(R::inversePrimary, p, 80, 40, dark);
    set(R::shadow, n, 0, 0, dark);
    set(R::scrim, n, 0, 0, dark);
    return c;
}

ColorScheme ColorScheme::blend(const ColorScheme &a, const ColorScheme &b, double t)
{
    t = std::clamp(t, 0.0, 1.0);
    ColorScheme out;
    for (std::size_t i = 0; i < out.colors.size(); ++i) {
        const QColor &x = a.colors[i];
        const QColor &y = b.colors[i];
        out.colors[i] = QColor::fromRgbF(
            float(x.redF() + (y.redF() - x.redF()) * t), float(x.greenF() + (y.greenF() - x.greenF()) * t),
            float(x.blueF() + (y.blueF() - x.blueF()) * t), float(x.alphaF() + (y.alphaF() - x.alphaF()) * t));
    }
    return out;
}

double lightnessOf(const QColor &color)
{
    return labOf(color).l;
}

// atan2 returns -180..180 degrees; negative angles are moved up, so -90 becomes 270.
double hueOf(const QColor &color)
{
    const Lab lab = labOf(color);
    const double h = std::atan2(lab.b, lab.a) * 180.0 / std::numbers::pi;
    return h < 0 ? h + 360.0 : h;
}

// The result does not depend on argument order. Black on white gives (1 + 0.05) / (0 + 0.05) = 21;
// equal colours give 1.
double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace norvane
