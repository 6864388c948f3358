#include "services/legacymigration.h"

#include <climits>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <yaml-cpp/yaml.h>

#include "core/libcore.h"
#include "domain/constants.h"
#include "services/subscriptionservice.h"
#include "storage/appsettingsstorage.h"
#include "storage/appstoredconfig.h"
#include "storage/atomicfile.h"
#include "storage/coreconfigstorage.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

namespace {

const QString kMarker = QStringLiteral("config.yaml");

void logMigrate(const QString &message, LogLevel level = LogLevel::info)
{
    appLog(QStringLiteral("migrate"), message, level);
}

// The type a plain YAML scalar has under the YAML 1.2 core schema, which is how the predecessor
// read the file: "7890" is an integer, "true" a boolean, "abc" and any quoted scalar a string.
enum class ScalarKind { null, boolean, integer, floating, string };

ScalarKind kindOf(const YAML::Node &node)
{
    if (node.IsNull())
        return ScalarKind::null;
    if (!node.IsScalar())
        return ScalarKind::string; // reported as the wrong type by the caller
    if (node.Tag() == "!")
        return ScalarKind::string; // quoted
    const QString s = QString::fromStdString(node.Scalar());
    static const QRegularExpression nullRe(QStringLiteral("^(~|null|Null|NULL|)$"));
    static const QRegularExpression boolRe(QStringLiteral("^(true|True|TRUE|false|False|FALSE)$"));
    static const QRegularExpression intRe(QStringLiteral("^([-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)$"));
    static const QRegularExpression floatRe(QStringLiteral(
        "^([-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN))$"));
    if (nullRe.match(s).hasMatch())
        return ScalarKind::null;
    if (boolRe.match(s).hasMatch())
        return ScalarKind::boolean;
    if (intRe.match(s).hasMatch())
        return ScalarKind::integer;
    if (floatRe.match(s).hasMatch())
        return ScalarKind::floating;
    return ScalarKind::string;
}

[[noreturn]] void wrongType(const char *key, const char *expected)
{
    throw Error(QStringLiteral("config.yaml: \"%1\" must be %2").arg(QLatin1String(key), QLatin1String(expected)));
}

// A present, non-null value of the key. The map is const so that looking a key up never adds it.
std::optional<YAML::Node> present(const YAML::Node &map, const char *key)
{
    const YAML::Node n = map[key];
    if (!n.IsDefined() || kindOf(n) == ScalarKind::null)
        return std::nullopt;
    return n;
}

std::optional<QString> readString(const YAML::Node &map, const char *key)
{
    const std::optional<YAML::Node> n = present(map, key);
    if (!n)
        return std::nullopt;
    if (!n->IsScalar() || kindOf(*n) != ScalarKind::string)
        wrongType(key, "a string");
    return QString::fromStdString(n->Scalar());
}

std::optional<bool> readBool(const YAML::Node &map, const char *key)
{
    const std::optional<YAML::Node> n = present(map, key);
    if (!n)
        return std::nullopt;
    if (!n->IsScalar() || kindOf(*n) != ScalarKind::boolean)
        wrongType(key, "a boolean");
    return n->Scalar().front() == 't' || n->Scalar().front() == 'T';
}

std::optional<int> readInt(const YAML::Node &map, const char *key)
{
    const std::optional<YAML::Node> n = present(map, key);
    if (!n)
        return std::nullopt;
    if (!n->IsScalar() || kindOf(*n) != ScalarKind::integer)
        wrongType(key, "an integer");
    const QString s = QString::fromStdString(n->Scalar());
    bool ok = false;
    qlonglong v = 0;
    if (s.startsWith(QLatin1String("0o")))
        v = s.mid(2).toLongLong(&ok, 8);
    else if (s.startsWith(QLatin1String("0x")))
        v = s.mid(2).toLongLong(&ok, 16);
    else
        v = s.toLongLong(&ok, 10);
    if (!ok || v < INT_MIN || v > INT_MAX)
        wrongType(key, "an integer");
    return int(v);
}

} // namespace

LegacyMigration::LegacyMigration(LibCore *core)
    : m_core(core)
{
}

LibCore &LegacyMigration::core() const
{
    return m_core ? *m_core : LibCore::instance();
}

SingboxConfig LegacyMigration::parseLegacyConfig(const QByteArray &yaml)
{
    YAML::Node loaded;
    try {
        loaded = YAML::Load(yaml.toStdString());
    } catch (const YAML::Exception &e) {
        throw Error(QStringLiteral("config.yaml: ") + QString::fromStdString(e.what()));
    }
    const YAML::Node &root = loaded;
    if (!root.IsMap())
        throw Error(QStringLiteral("config.yaml is not a mapping"));
    SingboxConfig c;
    if (const auto mode = readString(root, "mode"))
        c.mode = modeFromName(*mode);
    if (const auto level = readString(root, "log-level"))
        c.logLevel = logLevelFromName(*level);
    c.mixedPort = readInt(root, "mixed-port");
    c.allowLan = readBool(root, "allow-lan");
    c.ipv6 = readBool(root, "ipv6");
    c.externalController = readBool(root, "external-controller");
    c.externalControllerAddr = readString(root, "external-controller-addr");
    c.portEnabled = readBool(root, "port-enabled");
    c.systemProxy = readBool(root, "mixed-system-proxy");
    return c;
}

std::optional<SingboxConfig> LegacyMigration::loadLegacyConfig()
{
    try {
        return parseLegacyConfig(AtomicFile::read(Constants::homePath(kMarker)));
    } catch (const std::exception &e) {
        logMigrate(QStringLiteral("read legacy config.yaml failed: ") + errorText(e), LogLevel::warning);
        return std::nullopt;
    }
}

QCoro::Task<Profile> LegacyMigration::convertLocalFile(Conversion convert, QString directory, Profile profile)
{
    const QDir dir(directory);
    const QByteArray yaml = AtomicFile::read(dir.filePath(profile.file));
    const QString converted = co_await convert(QString::fromUtf8(yaml));
    const QString fileName = SubscriptionService::uniqueProfileFileName();
    const QString path = dir.filePath(fileName);
    AtomicFile::write(path, converted.toUtf8(), QStringLiteral(".tmp"), AtomicFile::Durability::replaceOnly);

    co_await SubscriptionService::validateConfigFile(core(), path);

    Profile p = profile;
    p.file = fileName;
    p.time = QDateTime::currentDateTime();
    co_return p;
}

QCoro::Task<> LegacyMigration::migrateLegacy()
{
    const QString marker = Constants::homePath(kMarker);
    if (!QFile::exists(marker))
        co_return;
    QElapsedTimer clock;
    clock.start();
    bool keepMarker = false;

    // Core settings, saved exactly as read.
    if (const std::optional<SingboxConfig> legacy = loadLegacyConfig()) {
        try {
            CoreConfigStorage::save(*legacy);
            logMigrate(QStringLiteral("migrate core config: config.yaml → config.json"));
        } catch (const std::exception &e) {
            logMigrate(QStringLiteral("migrate core config failed: ") + errorText(e), LogLevel::warning);
            keepMarker = true;
        }
    } else {
        logMigrate(QStringLiteral("migrate core config: config.yaml parse returned null"), LogLevel::warning);
        keepMarker = true;
    }

    // Profiles.
    int yamlCount = 0;
    int converted = 0;
    int failed = 0;
    std::exception_ptr settingsFailure;
    try {
        const AppStoredConfig stored = AppStoredConfig::fromJson(AppSettingsStorage::load());
        const QString directory = Constants::profilesDir();
        LibCore *lib = &core();
        const Conversion convert = [lib](QString text) { return lib->convert(std::move(text)); };
        QList<Profile> list;
        std::optional<QString> selected = stored.selectedFile;
        for (const Profile &p : stored.profiles) {
            if (!p.file.endsWith(QLatin1String(".yaml")) && !p.file.endsWith(QLatin1String(".yml"))) {
                list.append(p);
                continue;
            }
            ++yamlCount;
            const QString oldPath = QDir(directory).filePath(p.file);
            if (!QFile::exists(oldPath)) {
                list.append(p);
                continue;
            }
            std::exception_ptr failure;
            Profile fresh;
            try {
                fresh = co_await convertLocalFile(convert, directory, p);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                logMigrate(QStringLiteral("legacy profile migration failed: ") + p.file + QStringLiteral(": ")
                               + errorText(failure),
                           LogLevel::warning);
                list.append(p);
                ++failed;
                keepMarker = true;
                continue;
            }
            QFile::remove(oldPath);
            // The selection names files: it moves with the converted profile instead of falling
            // back to the first profile at the next start.
            if (selected == p.file)
                selected = fresh.file;
            list.append(fresh);
            ++converted;
        }
        if (converted > 0) {
            AppStoredConfig updated = stored.copyWith(list);
            updated.selectedFile = selected;
            AppSettingsStorage::save(updated.toJson());
        }
    } catch (...) {
        settingsFailure = std::current_exception();
    }
    if (settingsFailure) {
        logMigrate(QStringLiteral("migrate profiles failed: ") + errorText(settingsFailure), LogLevel::warning);
        keepMarker = true;
    }

    logMigrate(QStringLiteral("migrate profiles: %1 yaml, %2 converted, %3 failed in %4ms, marker %5")
                   .arg(yamlCount)
                   .arg(converted)
                   .arg(failed)
                   .arg(clock.elapsed())
                   .arg(keepMarker ? QStringLiteral("kept") : QStringLiteral("deleted")));

    if (!keepMarker) {
        QFile f(marker);
        if (!f.remove())
            logMigrate(QStringLiteral("delete legacy config.yaml marker failed: ") + f.errorString(),
                       LogLevel::warning);
    }
}

} // namespace norvane
