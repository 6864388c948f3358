/*
 * Moves settings and profiles from an older home layout into the current storage, as long as
 * config.yaml exists as the marker of a pending migration. migrateLegacy applies config.yaml to
 * the core config once per content fingerprint. It then converts each YAML profile in the app
 * settings through the core's converter, validates the written result, deletes the old file and
 * saves the updated profile list and selection. Any step that fails keeps the marker, and
 * MigrationRecord stores the config fingerprint and the fingerprints of failed profiles in
 * legacy-migration.json, so a later start skips what is unchanged. When nothing needs keeping,
 * both files are deleted.
 */
#include "services/legacymigration.h"

#include <climits>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <yaml-cpp/yaml.h>

#include "core/libcore.h"
#include "domain/constants.h"
#include "services/subscriptionservice.h"
#include "storage/appsettingsstorage.h"
#include "storage/appstoredconfig.h"
#include "storage/atomicfile.h"
#include "storage/coreconfigstorage.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/logfilewriter.h"

namespace norvane {

namespace {

// Existence of this file in the home directory means a migration is pending, and its content is
// also the source of the core settings.
const QString kMarker = QStringLiteral("config.yaml");

void logMigrate(const QString &message, LogLevel level = LogLevel::info)
{
    appLog(QStringLiteral("migrate"), message, level);
}

// The type a plain YAML scalar has under the YAML 1.2 core schema, which is how the predecessor
// read the file: "7890" is an integer, "true" a boolean, "abc" and any quoted scalar a string.
enum class ScalarKind { null, boolean, integer, floating, string };

// Worked cases: "7890" and "0x1F" are integers, "1.5e3" is floating, "yes" is a string because
// only true/false forms count as booleans, and a quoted "7890" is a string.
ScalarKind kindOf(const YAML::Node &node)
{
    if (node.IsNull())
        return ScalarKind::null;
    if (!node.IsScalar())
        return ScalarKind::string; // reported as the wrong type by the caller
    if (node.Tag() == "!")
        return ScalarKind::string; // quoted
    const QString s = QString::fromStdString(node.Scalar());
    // The empty alternative makes an empty plain scalar null.
    static const QRegularExpression nullRe(QStringLiteral("^(~|null|Null|NULL|)$"));
    static const QRegularExpression boolRe(QStringLiteral("^(true|True|TRUE|false|False|FALSE)$"));
    static const QRegularExpression intRe(QStringLiteral("^([-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)$"));
    static const QRegularExpression floatRe(QStringLiteral(
        "^([-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN))$"));
    if (nullRe.match(s).hasMatch())
        return ScalarKind::null;
    if (boolRe.match(s).hasMatch())
        return ScalarKind::boolean;
    // Integers are tested before floats because floatRe also matches "10"; "1." matches only
    // floatRe.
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
    // Absent keys and null values are treated alike, so the caller keeps whatever default it
    // already has.
    if (!n.IsDefined() || kindOf(n) == ScalarKind::null)
        return std::nullopt;
    return n;
}

std::optional<QString> readString(const YAML::Node &map, const char *key)
{
    const std::optional<YAML::Node> n = present(map, key);
    if (!n)
        return std::nullopt;
    // A sequence or map under the key is rejected as well, and a plain number under a string key,
    // such as mode: 1, throws instead of being converted.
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
    // Among boolRe's matches, only the true forms start with t or T, so the first character
    // settles the value: "True" gives true, "FALSE" gives false.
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
    // Worked cases: "0o17" parses "17" in base 8, giving 15; "0x1F" gives 31; "-5" parses in base
    // 10. A sign before 0o or 0x never passes intRe, so it never gets here.
    if (s.startsWith(QLatin1String("0o")))
        v = s.mid(2).toLongLong(&ok, 8);
    else if (s.startsWith(QLatin1String("0x")))
        v = s.mid(2).toLongLong(&ok, 16);
    else
        v = s.toLongLong(&ok, 10);
    // "3000000000" parses as a 64-bit value but is above INT_MAX, so it is reported as a wrong
    // type.
    if (!ok || v < INT_MIN || v > INT_MAX)
        wrongType(key, "an integer");
    return int(v);
}

bool isYamlFile(const QString &file)
{
    // The check is case-sensitive: "work.YAML" does not count as YAML and is kept as it is.
    return file.endsWith(QLatin1String(".yaml")) || file.endsWith(QLatin1String(".yml"));
}

QString fingerprint(const QByteArray &content)
{
    // Hex SHA-256 of the raw bytes, used only to compare with a stored print to tell whether a
    // file's content changed.
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

// What a pending migration already did: the content of config.yaml it has read, and the profiles
// that failed with the content they had and why. Kept beside the marker, gone with it.
struct MigrationRecord
{
    struct Failure
    {
        QString print;
        QString reason;
    };
    // Fingerprint of the config.yaml content already applied, or already found unparsable,
    // compared against the current content.
    QString config;
    QHash<QString, Failure> failures;

    static QString path() { return Constants::homePath(QStringLiteral("legacy-migration.json")); }

    static MigrationRecord load()
    {
        MigrationRecord r;
        if (!QFile::exists(path()))
            return r;
        try {
            const json::value v = json::parse(AtomicFile::read(path()));
            const json::object &o = v.as_object();
            if (const json::value *c = o.if_contains("config"); c && c->is_string())
                r.config = json::toQString(c->get_string());
            if (const json::value *f = o.if_contains("failed"); f && f->is_object()) {
                for (const auto &kv : f->get_object()) {
                    // Entries that are not objects, or that lack a string "sha256", are dropped; a
                    // missing reason becomes an empty text.
                    if (!kv.value().is_object())
                        continue;
                    const json::object &e = kv.value().get_object();
                    const json::value *print = e.if_contains("sha256");
                    const json::value *reason = e.if_contains("reason");
                    if (print && print->is_string())
                        r.failures.insert(
                            json::toQString(kv.key()),
                            {json::toQString(print->get_string()),
                             reason && reason->is_string() ? json::toQString(reason->get_string()) : QString()});
                }
            }
        } catch (const std::exception &e) {
            // Forgetting only means trying once more.
            logMigrate(QStringLiteral("read legacy-migration.json failed: ") + errorText(e), LogLevel::warning);
            return {};
        }
        return r;
    }

    void save() const
    {
        // Writes the same "config"/"failed" and "sha256"/"reason" keys that load reads, so a save
        // followed by a load round-trips.
        json::object failed;
        for (auto it = failures.cbegin(); it != failures.cend(); ++it)
            failed[json::fromQString(it.key())] = json::object{{"sha256", json::fromQString(it->print)},
                                                               {"reason", json::fromQString(it->reason)}};
        json::object o{{"config", json::fromQString(config)}, {"failed", std::move(failed)}};
        AtomicFile::write(path(), QByteArray::fromStdString(json::toCompact(o)), QStringLiteral(".tmp"),
                          AtomicFile::Durability::replaceOnly);
    }

    // Whether the removal succeeded is not checked.
    static void remove() { QFile::remove(path()); }
};

} // namespace

LegacyMigration::LegacyMigration(LibCore *core)
    : m_core(core)
{
}

LibCore &LegacyMigration::core() const
{
    return *m_core;
}

SingboxConfig LegacyMigration::parseLegacyConfig(const QByteArray &yaml, QStringList *skipped)
{
    // Parse errors become Error with a "config.yaml: " prefix, and a root that is a list or scalar
    // rejects the whole file.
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
    // Each key on its own: one of an unexpected type costs only itself.
    auto read = [&](auto &&apply) {
        // Only Error is caught, so another exception type ends the whole parse. With skipped null,
        // the per-key messages are dropped.
        try {
            apply();
        } catch (const Error &e) {
            if (skipped)
                skipped->append(e.message() + QStringLiteral("; skipped"));
        }
    };
    read([&] {
        if (const auto mode = readString(root, "mode"))
            c.mode = modeFromName(*mode);
    });
    read([&] {
        if (const auto level = readString(root, "log-level"))
            c.logLevel = logLevelFromName(*level);
    });
    read([&] { c.mixedPort = readInt(root, "mixed-port"); });
    read([&] { c.allowLan = readBool(root, "allow-lan"); });
    read([&] { c.ipv6 = readBool(root, "ipv6"); });
    read([&] {
        // The predecessor wrote a switch here; real files of its kind hold the address itself
        // ("127.0.0.1:9090"), which means the controller is on at that address ("" means off).
        const std::optional<YAML::Node> n = present(root, "external-controller");
        if (n && n->IsScalar() && kindOf(*n) == ScalarKind::string) {
            const QString address = QString::fromStdString(n->Scalar()).trimmed();
            c.externalController = !address.isEmpty();
            if (!address.isEmpty())
                c.externalControllerAddr = address;
            return;
        }
        c.externalController = readBool(root, "external-controller");
    });
    // Runs after the previous key, so an explicit external-controller-addr overrides an address
    // taken from external-controller.
    read([&] {
        if (const auto address = readString(root, "external-controller-addr"))
            c.externalControllerAddr = address;
    });
    read([&] { c.portEnabled = readBool(root, "port-enabled"); });
    read([&] { c.systemProxy = readBool(root, "mixed-system-proxy"); });
    return c;
}

std::optional<SingboxConfig> LegacyMigration::loadLegacyConfig()
{
    try {
        QStringList skipped;
        // Keys skipped for a wrong type are logged as warnings but still yield a config; a read or
        // parse failure yields nullopt.
        SingboxConfig c = parseLegacyConfig(AtomicFile::read(Constants::homePath(kMarker)), &skipped);
        for (const QString &line : skipped)
            logMigrate(QStringLiteral("read legacy config.yaml: ") + line, LogLevel::warning);
        return c;
    } catch (const std::exception &e) {
        logMigrate(QStringLiteral("read legacy config.yaml failed: ") + errorText(e), LogLevel::warning);
        return std::nullopt;
    }
}

QCoro::Task<Profile> LegacyMigration::convertLocalFile(Conversion convert, QString directory, Profile profile)
{
    const QDir dir(directory);
    // Throws if the profile file is unreadable, and the caller counts that as this profile's
    // failure.
    const QByteArray yaml = AtomicFile::read(dir.filePath(profile.file));
    const QString converted = co_await convert(QString::fromUtf8(yaml));
    // The result goes to a new, unique name in the same directory, and the original file is left
    // for the caller to remove.
    const QString fileName = SubscriptionService::uniqueProfileFileName();
    const QString path = dir.filePath(fileName);
    AtomicFile::write(path, converted.toUtf8(), QStringLiteral(".tmp"), AtomicFile::Durability::replaceOnly);

    // Validation checks the file on disk by its path, so it must follow the write; a throw here
    // fails the profile.
    co_await SubscriptionService::validateConfigFile(core(), path);

    Profile p = profile;
    p.file = fileName;
    // Only file and time change; every other field of the profile is carried over.
    p.time = QDateTime::currentDateTime();
    co_return p;
}

QCoro::Task<QStringList> LegacyMigration::migrateLegacy()
{
    const QString marker = Constants::homePath(kMarker);
    // With no marker there is nothing pending: the list is empty and legacy-migration.json is not
    // touched.
    if (!QFile::exists(marker))
        co_return QStringList();
    QElapsedTimer clock;
    clock.start();
    bool keepMarker = false;
    QStringList notMigrated;
    MigrationRecord record = MigrationRecord::load();

    // Core settings, saved exactly as read; once per content of config.yaml, so that a later start
    // (kept pending by a profile that failed) does not put back settings the user has changed since.
    const QByteArray configText = [&] {
        // An unreadable config.yaml gives empty bytes; its print is still recorded in the else
        // branch below, so it is not retried until the content changes.
        try {
            return AtomicFile::read(marker);
        } catch (const std::exception &) {
            return QByteArray();
        }
    }();
    const QString configPrint = fingerprint(configText);
    if (record.config == configPrint) {
        logMigrate(QStringLiteral("migrate core config: config.yaml unchanged since the last start, not read again"));
    } else if (const std::optional<SingboxConfig> legacy = loadLegacyConfig()) {
        try {
            CoreConfigStorage::save(*legacy);
            logMigrate(QStringLiteral("migrate core config: config.yaml → config.json"));
            // The print is recorded only after a successful save, so a failed save keeps the old
            // print and the next start tries again.
            record.config = configPrint;
        } catch (const std::exception &e) {
            logMigrate(QStringLiteral("migrate core config failed: ") + errorText(e), LogLevel::warning);
            keepMarker = true;
        }
    } else {
        logMigrate(QStringLiteral("migrate core config: config.yaml parse returned null"), LogLevel::warning);
        // A file that cannot be parsed is also marked as read, so it is not parsed again until its
        // content changes, and the marker stays so that this record survives.
        record.config = configPrint;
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
        const Conversion convert = [lib](QString text) -> QCoro::Task<QString> {
            // The predecessor's profiles live in this home: their rule files there may be read.
            const ConvertedProfile result = co_await lib->convertProfile(std::move(text), true);
            co_return result.json;
        };
        QList<Profile> list;
        QSet<QString> stillYaml;
        std::optional<QString> selected = stored.selectedFile;
        QHash<QString, MigrationRecord::Failure> failures;
        for (const Profile &p : stored.profiles) {
            if (!isYamlFile(p.file)) {
                list.append(p);
                continue;
            }
            ++yamlCount;
            const QString oldPath = QDir(directory).filePath(p.file);
            // A listed YAML file missing from disk stays in the list unchanged; it counts toward
            // yamlCount but is neither converted nor failed, and does not keep the marker.
            if (!QFile::exists(oldPath)) {
                list.append(p);
                continue;
            }
            // An unreadable file throws into the outer catch, which abandons the whole profile
            // pass without saving the settings.
            const QString print = fingerprint(AtomicFile::read(oldPath));
            if (const auto it = record.failures.constFind(p.file);
                it != record.failures.constEnd() && it->print == print) {
                // Failed before with exactly this content, and the user was told then.
                logMigrate(QStringLiteral("legacy profile not converted again (unchanged since it failed): ") + p.file);
                // Copied into the new map so that it survives the replacement below; failures of
                // profiles no longer listed, or now converted, are dropped.
                failures.insert(p.file, *it);
                list.append(p);
                stillYaml.insert(p.file);
                ++failed;
                keepMarker = true;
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
                const QString reason = errorText(failure);
                logMigrate(QStringLiteral("legacy profile migration failed: ") + p.file + QStringLiteral(": ") + reason,
                           LogLevel::warning);
                failures.insert(p.file, {print, reason});
                // Example line: "Work (old.yaml): <reason>". Only failures from this run are
                // listed, not those skipped as unchanged.
                notMigrated.append(QStringLiteral("%1 (%2): %3").arg(p.name, p.file, reason));
                list.append(p);
                stillYaml.insert(p.file);
                ++failed;
                keepMarker = true;
                continue;
            }
            // The old file is removed only after conversion and validation succeeded; the result
            // of the removal is not checked.
            QFile::remove(oldPath);
            // The selection names files: it moves with the converted profile instead of falling
            // back to the first profile at the next start.
            if (selected == p.file)
                selected = fresh.file;
            list.append(fresh);
            ++converted;
        }
        record.failures = failures;
        // A profile that is still YAML cannot be activated: the selection moves to the first one
        // that can (or to none), instead of failing at every activation.
        bool selectionMoved = false;
        // Example: with "b.yaml" selected and failed, and list [b.yaml, c.json], the selection
        // becomes c.json; if every entry is still YAML, it becomes none.
        if (selected && stillYaml.contains(*selected)) {
            std::optional<QString> usable;
            for (const Profile &p : list) {
                if (!isYamlFile(p.file)) {
                    usable = p.file;
                    break;
                }
            }
            logMigrate(QStringLiteral("selected profile %1 is not converted; selected instead: %2")
                           .arg(*selected, usable.value_or(QStringLiteral("none"))));
            selected = usable;
            selectionMoved = true;
        }
        // Settings are rewritten only on a real change; failed or skipped profiles alone leave
        // them as they were.
        if (converted > 0 || selectionMoved) {
            AppStoredConfig updated = stored.copyWith(list);
            updated.selectedFile = selected;
            AppSettingsStorage::save(updated.toJson());
        }
    } catch (...) {
        settingsFailure = std::current_exception();
    }
    if (settingsFailure) {
        logMigrate(QStringLiteral("migrate profiles failed: ") + errorText(settingsFailure), LogLevel::warning);
        // Any exception in the profile pass, including one from loading or saving the app
        // settings, keeps the marker for the next start.
        keepMarker = true;
    }

    logMigrate(QStringLiteral("migrate profiles: %1 yaml, %2 converted, %3 failed in %4ms, marker %5")
                   .arg(yamlCount)
                   .arg(converted)
                   .arg(failed)
                   .arg(clock.elapsed())
                   .arg(keepMarker ? QStringLiteral("kept") : QStringLiteral("deleted")));

    // The marker and the record go together, so the next start returns at once.
    if (!keepMarker) {
        QFile f(marker);
        if (!f.remove())
            logMigrate(QStringLiteral("delete legacy config.yaml marker failed: ") + f.errorString(),
                       LogLevel::warning);
        MigrationRecord::remove();
    } else {
        try {
            // The record is saved only while the marker stays; if this save fails, the next start
            // simply redoes what it would have skipped.
            record.save();
        } catch (const std::exception &e) {
            logMigrate(QStringLiteral("save legacy-migration.json failed: ") + errorText(e), LogLevel::warning);
        }
    }
    co_return notMigrated;
}

} // namespace norvane
