#pragma once

#include <QString>

// Names that come from outside (a profile's name from a link or a server, the tags of nodes and
// groups a profile defines) are shown as plain text, and also without the invisible characters that
// change how text around them is drawn: a right-to-left override makes "gpj.exe" look like
// "exe.jpg". The names themselves are kept as they are (a node is selected by its real tag); only what
// is drawn is cleaned.
namespace norvane {

// The text to draw for a name from outside: format characters (Unicode category Cf: bidirectional
// embeddings, overrides, isolates and marks, U+061C, zero-width spaces, the byte-order mark, soft
// hyphens, invisible operators...) are removed, except the zero-width joiner and non-joiner and the
// tag characters that emoji sequences and some scripts are built with; control characters (line
// breaks included) become spaces.
[[nodiscard]] QString shownText(const QString &text);

} // namespace norvane
