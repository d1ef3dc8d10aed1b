#pragma once
// Qt's own texts (standard buttons, context menus of edits) in the language
// of the interface: "ch" loads Qt's Simplified Chinese catalogue; any other
// language leaves Qt's built-in English.

#include <string>

// Replaces the catalogue installed before. Needs the application object;
// without one, or without the catalogue on the machine, Qt stays in English.
void InstallQtTranslations(const std::string& language);
