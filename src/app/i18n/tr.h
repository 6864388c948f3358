#pragma once

#include <initializer_list>
#include <utility>

#include <QString>

// Every user-visible text is looked up by its key path ("core.initTimeout") in the current language.
// Texts with parameters carry named placeholders such as {error} or {name}, filled in here.
namespace norvane {

[[nodiscard]] QString tr(const char *keyPath);
[[nodiscard]] QString tr(const char *keyPath, std::initializer_list<std::pair<const char *, QString>> params);

} // namespace norvane
