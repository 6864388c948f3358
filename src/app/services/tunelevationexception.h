#pragma once

#include <QString>

#include "i18n/tr.h"
#include "util/errors.h"

// TUN could not be enabled because the privileged core could not be installed or started. The
// message is shown to the user as it is; what() keeps the exception's name for the log.
namespace norvane {

class TunElevationException : public Error
{
public:
    explicit TunElevationException(const QString &message)
        : Error(QStringLiteral("TunElevationException: ") + message)
        , m_message(message)
    {
    }
    [[nodiscard]] QString message() const override { return m_message; }

private:
    QString m_message;
};

// What a dialog shows for a failed switch: a TunElevationException's own message (already in the
// user's language, without the exception's name), anything else as a person reads it.
inline QString switchFailureText(const std::exception &e)
{
    if (const auto *tun = dynamic_cast<const TunElevationException *>(&e))
        return tun->message();
    return userErrorText(e);
}

} // namespace norvane
