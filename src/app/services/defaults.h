#pragma once

#include <QString>

// The app's version and the built-in User-Agent of subscription downloads, fixed at start-up.
namespace norvane {

class Defaults
{
public:
    // Reads the version the app was built with. Called first thing at start-up; reading before it
    // gives the same values (the version is compiled in).
    static void init();
    [[nodiscard]] static QString version();
    // "norvane/<version> clash-meta": subscription servers look for the last word to pick a format
    // the core can convert.
    [[nodiscard]] static QString userAgent();
};

} // namespace norvane
