// Headers that nearly every test includes, parsed once per build.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroTask>

#include <boost/json.hpp>
#include <gtest/gtest.h>
