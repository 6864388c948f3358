#pragma once

#include <array>

#include <QColor>

// The app's light and dark colour schemes, grown from one seed colour.
//
// Colours are worked out in CIE L*a*b*: a tonal palette keeps a hue and a colourfulness (chroma) and
// varies only the lightness L* from 0 (black) to 100 (white), so "tone 40" of the primary palette is
// the seed's hue at L* = 40. Equal tones have equal perceived lightness across palettes, which is what
// keeps text readable on every container: roles pair tones that are far apart (40 on 100, 90 on 10).
// Where a hue cannot reach the requested chroma at a tone inside sRGB, the chroma is reduced until it
// fits, so the hue and the lightness always hold.
namespace norvane {

// The roles of a scheme, as the components use them.
// clang-format off
#define NORVANE_COLOR_ROLES(X) \
    X(primary) X(onPrimary) X(primaryContainer) X(onPrimaryContainer) \
    X(secondary) X(onSecondary) X(secondaryContainer) X(onSecondaryContainer) \
    X(tertiary) X(onTertiary) X(tertiaryContainer) X(onTertiaryContainer) \
    X(error) X(onError) X(errorContainer) X(onErrorContainer) \
    X(surface) X(onSurface) X(surfaceVariant) X(onSurfaceVariant) \
    X(surfaceContainerLowest) X(surfaceContainerLow) X(surfaceContainer) X(surfaceContainerHigh) \
    X(surfaceContainerHighest) X(outline) X(outlineVariant) X(inverseSurface) X(onInverseSurface) \
    X(inversePrimary) X(shadow) X(scrim)
// clang-format on

enum class ColorRole {
#define NORVANE_ROLE_ENUM(name) name,
    NORVANE_COLOR_ROLES(NORVANE_ROLE_ENUM)
#undef NORVANE_ROLE_ENUM
        count
};

// A hue and chroma whose colours differ only in tone (L*, 0 to 100).
class TonalPalette
{
public:
    TonalPalette(double hueDegrees, double chroma);
    [[nodiscard]] static TonalPalette fromColor(const QColor &color);

    [[nodiscard]] QColor tone(double lightness) const;
    [[nodiscard]] double hue() const { return m_hue; }
    [[nodiscard]] double chroma() const { return m_chroma; }

private:
    double m_hue;
    double m_chroma;
};

struct ColorScheme
{
    std::array<QColor, static_cast<int>(ColorRole::count)> colors;

    [[nodiscard]] const QColor &operator[](ColorRole role) const { return colors[static_cast<int>(role)]; }
    [[nodiscard]] QColor &operator[](ColorRole role) { return colors[static_cast<int>(role)]; }

    [[nodiscard]] static ColorScheme fromSeed(const QColor &seed, bool dark);
    // Linear blend between two schemes (t = 0 gives a, t = 1 gives b), for animated changes.
    [[nodiscard]] static ColorScheme blend(const ColorScheme &a, const ColorScheme &b, double t);
};

// Lightness L* (0 to 100) and hue angle in degrees of an sRGB colour; for tests and tuning.
[[nodiscard]] double lightnessOf(const QColor &color);
[[nodiscard]] double hueOf(const QColor &color);
// WCAG contrast ratio between two colours (1 to 21).
[[nodiscard]] double contrastRatio(const QColor &a, const QColor &b);

} // namespace norvane
