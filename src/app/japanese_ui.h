#pragma once
// The program speaks Japanese whatever the desktop's language: Qt's own
// dialogs, buttons and context menus too.

class QCoreApplication;

namespace kelvadrin {

// Loads Qt's Japanese translations (Debian's qt6-translations-l10n) into the
// application and makes Japanese the default locale. Call once at start, after
// the application object exists. False when the translations are missing; the
// standard dialogs then stay in English.
bool install_japanese_translations(QCoreApplication& application);

}  // namespace kelvadrin
