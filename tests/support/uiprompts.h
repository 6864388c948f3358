#pragma once

#include <QCoreApplication>

#include "ui/dialogs.h"
#include "ui/messagebar.h"
#include "ui/router.h"
#include "ui/uiprompts.h"
#include "ui/windowmanager.h"

// The services' prompts over the process's dialogs, message bar, router and window, as the app wires
// them; tests answer the dialogs through a presenter attached to Dialogs.
namespace testing_support {

// The dialogs the prompts show errors and questions with; a test attaches its presenter here.
inline norvane::Dialogs &windowDialogs()
{
    static auto *dialogs = new norvane::Dialogs(QCoreApplication::instance());
    return *dialogs;
}

// The message bar the prompts post notices to; a test attaches its presenter here.
inline norvane::MessageBar &windowMessages()
{
    static auto *messages = new norvane::MessageBar(QCoreApplication::instance());
    return *messages;
}

inline norvane::UiPrompts &windowPrompts()
{
    // A window manager and a router of the tests' own, with no window loaded, as before a view loads.
    static auto *window = new norvane::WindowManager(QCoreApplication::instance());
    static auto *router = new norvane::Router(QCoreApplication::instance());
    static norvane::UiPrompts prompts(windowDialogs(), windowMessages(), *router, *window);
    return prompts;
}

} // namespace testing_support
