/*
 * Turns caught exceptions into readable text or a bare class name for log lines.
 */
#include "util/errors.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace norvane {

QString errorText(const std::exception &e)
{
    // An Error speaks through its virtual message(), which a subclass may override; anything else
    // gives what() read as UTF-8.
    if (const auto *error = dynamic_cast<const Error *>(&e))
        return error->message();
    return QString::fromUtf8(e.what());
}

QString errorText(std::exception_ptr e)
{
    if (!e)
        return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &ex) {
        return errorText(ex);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString errorTypeName(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &ex) {
        int status = 0;
        std::unique_ptr<char, void (*)(void *)> demangled(
            abi::__cxa_demangle(typeid(ex).name(), nullptr, nullptr, &status), std::free);
        QString n = QString::fromLatin1(status == 0 && demangled ? demangled.get() : typeid(ex).name());
        const qsizetype colon = n.lastIndexOf(QStringLiteral("::"));
        // Keeps what follows the last "::", so norvane::TimeoutError gives TimeoutError.
        return colon >= 0 ? n.mid(colon + 2) : n;
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

} // namespace norvane
