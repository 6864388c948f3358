#include "util/errors.h"

namespace norvane {

QString errorText(const std::exception &e)
{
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

} // namespace norvane
