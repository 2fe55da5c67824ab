/*
 * Loads the application icon from an SVG in Qt's resource system.
 */
#include "app_icon.h"

namespace kelvadrin {

QIcon application_icon() { return QIcon(":/kelvadrin/kelvadrin.svg"); }

}  // namespace kelvadrin
