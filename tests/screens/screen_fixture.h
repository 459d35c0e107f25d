/*
 * Each test gets its own empty in-memory preference store, registered as the application's
 * "PreferenceStore" before a window is built. `settle` pumps the event loop for a while so that
 * queued work can finish. `loginParts` finds the LoginScreen under a root window, and then its
 * child widgets by object name.
 */
#pragma once

// Shared set-up for the page tests: an in-memory preference store, no page transitions,
// and helpers to find the login screen's parts inside a root window.

#include "main.h"
#include "screens/login/login_screen.h"
#include "screens/navigation/navigator.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QTest>
#include <memory>
#include <plugins/memory_preference_store.h>
#include <plugins/plugin_registry.h>

inline std::shared_ptr<MemoryPreferenceStore> freshPreferences()
{
    auto prefs = std::make_shared<MemoryPreferenceStore>();
    // The store is also returned, so a test can seed or read the same store that it registered.
    PluginRegistry::instance().registerPlugin<PreferenceStore>(QStringLiteral("PreferenceStore"),
                                                               prefs);
    return prefs;
}

// Lets queued work (preference reads, replies) run.
inline void settle(int ms = 50)
{
    // QTest::qWait keeps processing events while it waits, so queued signals and replies are
    // delivered, which a plain sleep would not do.
    QTest::qWait(ms);
}

struct LoginParts {
    LoginScreen* screen = nullptr;
    QLineEdit* user = nullptr;
    QLineEdit* pass = nullptr;
    QAbstractButton* button = nullptr;
    QAbstractButton* registerTab = nullptr;
    QAbstractButton* loginTab = nullptr;
    QAbstractButton* remember = nullptr;
    QAbstractButton* eye = nullptr;
};

inline LoginParts loginParts(QWidget* root)
{
    LoginParts p;
    p.screen = root->findChild<LoginScreen*>();
    // When no LoginScreen is found, every pointer stays null, which is why tests check `screen`
    // first.
    if (!p.screen)
        return p;
    // The lookups go by object name, so a renamed widget shows up here as a null pointer rather
    // than as an error.
    p.user = p.screen->findChild<QLineEdit*>(QStringLiteral("userField"));
    p.pass = p.screen->findChild<QLineEdit*>(QStringLiteral("passField"));
    p.button = p.screen->findChild<QAbstractButton*>(QStringLiteral("mainButton"));
    p.registerTab = p.screen->findChild<QAbstractButton*>(QStringLiteral("registerTab"));
    p.loginTab = p.screen->findChild<QAbstractButton*>(QStringLiteral("loginTab"));
    p.remember = p.screen->findChild<QAbstractButton*>(QStringLiteral("rememberBox"));
    p.eye = p.screen->findChild<QAbstractButton*>(QStringLiteral("eyeButton"));
    return p;
}
