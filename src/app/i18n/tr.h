#pragma once

#include <exception>
#include <initializer_list>
#include <utility>

#include <QString>

// Every user-visible text is looked up by its key path ("core.initTimeout") in the current language.
// Texts with parameters carry named placeholders such as {error} or {name}, filled in here.
namespace norvane {

[[nodiscard]] QString tr(const char *keyPath);
[[nodiscard]] QString tr(const char *keyPath, std::initializer_list<std::pair<const char *, QString>> params);

// A caught failure for a person to read: the core link's usual failures (not connected, closed, a
// request that timed out) in the current language, anything else as its message (errorText()).
[[nodiscard]] QString userErrorText(const std::exception &e);
[[nodiscard]] QString userErrorText(std::exception_ptr e);

} // namespace norvane
