#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include <QString>

// Failures travel as exceptions carrying a message; the boundary that catches one logs its text and,
// where the user must know, shows a translated message. `what()` is the error's text form.
namespace norvane {

class Error : public std::runtime_error
{
public:
    explicit Error(const QString &message)
        : std::runtime_error(message.toStdString())
    {
    }
    explicit Error(const std::string &message)
        : std::runtime_error(message)
    {
    }
    ~Error() override = default;
    Error(const Error &) = default;
    Error &operator=(const Error &) = default;
    // The message alone, without any name of the class that carries it: what a person may read.
    [[nodiscard]] virtual QString message() const { return QString::fromUtf8(what()); }
};

// An operation called in a state where it cannot run ("Not connected", "Connection closed", ...).
class StateError : public Error
{
public:
    using Error::Error;
};

// A value of the wrong JSON type or shape where a record or result was decoded.
class TypeError : public Error
{
public:
    using Error::Error;
};

// Something waited longer than its limit.
class TimeoutError : public Error
{
public:
    TimeoutError(const QString &message, std::chrono::milliseconds limit)
        : Error(message)
        , m_limit(limit)
    {
    }
    [[nodiscard]] std::chrono::milliseconds limit() const { return m_limit; }

private:
    std::chrono::milliseconds m_limit;
};

// A file or socket operation of the system failed.
class IoError : public Error
{
public:
    using Error::Error;
};

// The text form of any caught exception, for log lines and messages: the error's message, never
// the name of an internal class.
QString errorText(const std::exception &e);
QString errorText(std::exception_ptr e);

// The class name of a caught exception without its namespace ("HttpError", "TimeoutError", ...),
// for failure log lines; "unknown" for anything that is not a std::exception.
QString errorTypeName(std::exception_ptr e);

} // namespace norvane
