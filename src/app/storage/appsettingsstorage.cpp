#include "storage/appsettingsstorage.h"

#include <cstdio>

#include <QFile>

#include "domain/constants.h"
#include "storage/atomicfile.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

namespace {

const QString kFileName = QStringLiteral("settings.json");
const QString kLegacyFileName = QStringLiteral("vaskel.json");

json::object parseObject(const QByteArray &bytes, std::string_view what)
{
    json::ParseOptions options;
    options.allowBom = true;
    json::value v = json::parse(bytes, options);
    return std::move(json::asObject(v, what));
}

// Adopts the predecessor's settings when the app has none of its own yet. Any failure leaves
// vaskel.json in place so the next load tries again.
void migrateFromVaskel()
{
    const QString legacy = Constants::homePath(kLegacyFileName);
    if (!QFile::exists(legacy))
        return;
    if (QFile::exists(AppSettingsStorage::path())) {
        QFile::remove(legacy);
        return;
    }
    try {
        AppSettingsStorage::save(parseObject(AtomicFile::read(legacy), "vaskel.json"));
        QFile::remove(legacy);
    } catch (const std::exception &) {
        // Silent by design: the next load retries.
    }
}

} // namespace

QString AppSettingsStorage::path()
{
    return Constants::homePath(kFileName);
}

json::object AppSettingsStorage::load()
{
    migrateFromVaskel();
    const QString file = path();
    if (!QFile::exists(file))
        return {};
    try {
        return parseObject(AtomicFile::read(file), "settings.json");
    } catch (const std::exception &e) {
        appLog(QStringLiteral("settings"), QStringLiteral("Failed to load settings: ") + errorText(e),
               LogLevel::warning);
        // rename(2) replaces an earlier backup in one step; a failure leaves the file where it is.
        const QString backup = file + QStringLiteral(".bak");
        (void)std::rename(QFile::encodeName(file).constData(), QFile::encodeName(backup).constData());
        return {};
    }
}

void AppSettingsStorage::save(const json::object &settings)
{
    const std::string text = json::toPretty(settings);
    AtomicFile::write(path(), QByteArray(text.data(), qsizetype(text.size())), QStringLiteral(".tmp"));
}

} // namespace norvane
