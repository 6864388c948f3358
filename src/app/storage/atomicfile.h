#pragma once

#include <QByteArray>
#include <QString>

// Whole-file writes for the settings files. A write goes to a temporary file beside the target, is
// synced to disk and then renamed over the target in one step, so a crash (of the app or of the
// machine) leaves either the old or the new file, never a partial one.
namespace norvane::AtomicFile {

enum class Durability {
    // Synced to disk before the rename: survives a power cut (the settings files).
    synced,
    // Replaced in one step for readers, but may be lost in a power cut (caches, re-creatable files).
    replaceOnly,
};

// Writes `content` to `path` through `path + tmpSuffix`, creating missing parent directories.
// An existing temporary file is reused. Throws IoError naming the path and the system's reason.
void write(const QString &path, const QByteArray &content, const QString &tmpSuffix = QStringLiteral(".tmp"),
           Durability durability = Durability::synced);

// Reads the whole file. Throws IoError when it cannot be opened or read.
[[nodiscard]] QByteArray read(const QString &path);

} // namespace norvane::AtomicFile
